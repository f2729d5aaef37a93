#!/usr/bin/env bash
# Checks the independent sender (tools/e2ee_sender.py) against this library:
# the committed vectors must regenerate byte for byte, and freshly sealed
# random files (random keys, IDs, sizes, chunk sizes and envelope forms) must
# decrypt here. Usage: sender_check.sh SOURCE_DIR E2EE_TEST_BINARY
set -euo pipefail
src=$1
test_bin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 "$src/tools/e2ee_sender.py" vectors --out "$work/committed"
cmp "$work/committed/vectors.json" "$src/e2ee/testdata/vectors.json"

/usr/bin/python3 "$src/tools/e2ee_sender.py" vectors --random 24 --out "$work/random"
E2EE_VECTORS="$work/random/vectors.json" "$test_bin" --gtest_filter='Vectors.*' --gtest_brief=1
