#!/usr/bin/env bash
# Cloud receiving speed and memory of the engine: one chunked task received
# from the fake relay over loopback by the once mode, beside the machine's
# download, decryption, SHA-256 and disk-write limits, all measured in this
# run. Builds the engine in Release first.
#
#   bash bench/cloud.sh [--runs N] [--size BYTES] [--chunk-size BYTES] [--big-size BYTES]
#   bash bench/cloud.sh --huge-list 20000000 [--runs N]   (only a pass's memory over a hostile task list)
#
# BUILD_DIR chooses the build directory (default build/bench); BENCH_DIR the
# parent of the scratch folder (default /var/tmp), which must be on the file
# system whose speed matters: the engine's HOME and target folder and dd's
# file go there. The plaintext and the relay's sealed objects go to /dev/shm
# when it has room, else into the scratch folder. The relay listens on
# 127.0.0.1 only, inside the driver's process; every engine run is a child
# that ends by itself. The scratch files are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/build-engine.sh

SIZE=1073741824
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  [ "${args[$i]}" = "--size" ] && SIZE=${args[$((i + 1))]}
done
WORK=$(mktemp -d "${BENCH_DIR:-/var/tmp}/tidewell-cloud-bench.XXXXXX")
SHM_DIR=/dev/shm
# The plaintext and one sealed object of the same size, with room to spare.
[ "$(df --output=avail -B1 /dev/shm 2>/dev/null | tail -1)" -gt $((SIZE * 3)) ] 2>/dev/null || SHM_DIR=$WORK
SRC=$(mktemp "$SHM_DIR/tidewell-cloud-src.XXXXXX")
RELAY_DIR=$(mktemp -d "$SHM_DIR/tidewell-cloud-relay.XXXXXX")
trap 'rm -rf "$WORK" "$SRC" "$RELAY_DIR"' EXIT
/usr/bin/python3 -B bench/cloud_bench.py --engine "$BUILD_DIR/bench-bin/quaybox" --work "$WORK" --src "$SRC" \
  --relay-dir "$RELAY_DIR" "$@"
