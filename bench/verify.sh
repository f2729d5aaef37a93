#!/usr/bin/env bash
# Builds the rebuild benchmark in Release and times the library check from
# a cold page cache over folders of 400 files of 4 MiB and 20,000 files of
# 64 KiB, beside the machine's limit for it measured in the same run: the
# slower of SHA-256 on all processors and a cold sequential read of the
# same files. BUILD_DIR chooses the build directory (default build/bench),
# BENCH_DIR the scratch folder (default build/bench-scratch/verify, removed
# afterwards), RUNS the runs per figure (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/bench}
BENCH_DIR=${BENCH_DIR:-build/bench-scratch/verify}
RUNS=${RUNS:-3}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target rebuild_bench
mkdir -p "$BENCH_DIR"
trap 'rm -rf "$BENCH_DIR"' EXIT
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for case in "400 4194304" "20000 65536"; do
  read -r files size <<<"$case"
  "$BUILD_DIR/bench/rebuild_bench" --dir "$BENCH_DIR" --files "$files" --size "$size" --runs "$RUNS" --verify 1 "$@"
done
