#!/usr/bin/env bash
# Builds the e2ee decryption benchmark in Release and runs it; arguments go to
# the benchmark (--size-mib N, --chunk-kib N, --runs N). BUILD_DIR chooses the
# build directory (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/bench}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target e2ee_decrypt_bench
"$BUILD_DIR/bench/e2ee_decrypt_bench" "$@"
