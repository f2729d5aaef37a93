#!/usr/bin/env bash
# Upload speed and memory of the engine over loopback, beside nginx writing
# the same request body and the machine's SHA-256 and disk-write limits, all
# measured in this run. Builds the engine in Release first.
#
#   bash bench/upload.sh [--runs N] [--size BYTES] [--big-size BYTES] [--client auto|sim|curl]
#                         [--concurrent N] [--concurrent-size BYTES] [--memory-only]
#
# BUILD_DIR chooses the build directory (default build/bench); BENCH_DIR the
# parent of the scratch folder (default /var/tmp), which must be on the file
# system whose speed matters: the engine's target folder, nginx's body files
# and dd's file all go there. Everything started here listens on 127.0.0.1
# only and is stopped by its PID; the scratch folder is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/build-engine.sh

SIZE=1073741824
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  [ "${args[$i]}" = "--size" ] && SIZE=${args[$((i + 1))]}
done
WORK=$(mktemp -d "${BENCH_DIR:-/var/tmp}/tidewell-upload-bench.XXXXXX")
SRC_DIR=/dev/shm
[ "$(df --output=avail -B1 /dev/shm 2>/dev/null | tail -1)" -gt $((SIZE * 2)) ] 2>/dev/null || SRC_DIR=$WORK
SRC=$(mktemp "$SRC_DIR/tidewell-upload-src.XXXXXX")
trap 'rm -rf "$WORK" "$SRC"' EXIT
/usr/bin/python3 -B bench/upload_bench.py --engine "$BUILD_DIR/bench-bin/quaybox" --work "$WORK" --src "$SRC" \
  --size "$SIZE" "$@"
