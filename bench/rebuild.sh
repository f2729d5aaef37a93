#!/usr/bin/env bash
# Builds the index rebuild benchmark in Release and runs it over folders of
# 10,000 files of 256 KiB, 1,000 and 100,000 files of 1 KiB, and 2,500 files
# of 256 KiB (a second point for the cost per byte), each beside the
# machine's SHA-256 re-hash limit on all processors measured in the same run.
# BUILD_DIR chooses the build directory (default build/bench), BENCH_DIR the
# scratch folder (default build/bench-scratch/rebuild, removed afterwards),
# RUNS the runs per figure (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/bench}
BENCH_DIR=${BENCH_DIR:-build/bench-scratch/rebuild}
RUNS=${RUNS:-5}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target rebuild_bench
mkdir -p "$BENCH_DIR"
trap 'rm -rf "$BENCH_DIR"' EXIT
for case in "10000 262144" "2500 262144" "1000 1024" "100000 1024"; do
  read -r files size <<<"$case"
  "$BUILD_DIR/bench/rebuild_bench" --dir "$BENCH_DIR" --files "$files" --size "$size" --runs "$RUNS" "$@"
done
