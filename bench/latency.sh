#!/usr/bin/env bash
# Latency of the duplicate check and of status with 100,000 indexed files,
# over loopback keep-alive connections, beside the same SQLite queries run
# in-process and an HTTP round trip to nginx. Builds the engine in Release
# first.
#
#   bash bench/latency.sh [--rows N] [--requests N] [--max-seconds S]
#
# BUILD_DIR chooses the build directory (default build/bench); BENCH_DIR the
# parent of the scratch folder (default /var/tmp). Everything started here
# listens on 127.0.0.1 only and is stopped by its PID; the scratch folder is
# removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/build-engine.sh

WORK=$(mktemp -d "${BENCH_DIR:-/var/tmp}/tidewell-latency-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
/usr/bin/python3 -B bench/latency_bench.py --engine "$BUILD_DIR/bench-bin/quaybox" --work "$WORK" "$@"
