#!/usr/bin/env bash
# Slow-connection attacks on the engine from another loopback address
# (slowhttptest in slowloris, slow-body and slow-read modes), with the owner's
# status polls from 127.0.0.1 timed throughout, wrk on /api/v1/status before
# and during each attack, the engine's memory and threads sampled, and its
# recovery after. The modes "many strangers" and "big pair bodies" are many
# addresses of 127.0.0.0/8 at once, with a paired phone checking files
# meanwhile (see slowhttp_bench.py). Builds the engine in Release first.
#
#   bash bench/slowhttp.sh [--connections N] [--seconds S] [--modes M1,M2,...]
#     modes: slowloris, slow body, slow read, many strangers, big pair bodies
#
# BUILD_DIR chooses the build directory (default build/bench); BENCH_DIR the
# parent of the scratch folder (default /var/tmp). Everything started here
# runs on 127.0.0.0/8 only and is stopped by its PID; the scratch folder is
# removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/build-engine.sh
gcc -shared -fPIC -O2 -Wall -Werror -o "$BUILD_DIR/bench-bin/bindsource.so" bench/bindsource.c -ldl

WORK=$(mktemp -d "${BENCH_DIR:-/var/tmp}/tidewell-slowhttp-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
/usr/bin/python3 -B bench/slowhttp_bench.py --engine "$BUILD_DIR/bench-bin/quaybox" \
  --bindsource "$BUILD_DIR/bench-bin/bindsource.so" --work "$WORK" "$@"
