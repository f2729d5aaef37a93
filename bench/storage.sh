#!/usr/bin/env bash
# Builds the media store benchmark in Release and runs it; arguments go to
# the benchmark (--dir D, --size-mib N, --write-kib K, --runs N). BUILD_DIR
# chooses the build directory (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/bench}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target storage_bench
"$BUILD_DIR/bench/storage_bench" "$@"
