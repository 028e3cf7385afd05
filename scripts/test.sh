#!/usr/bin/env bash
# Installs what the tests need, then
#  1. builds the default preset and runs every test through CTest,
#  2. builds the sanitiser preset (asan: AddressSanitizer and UndefinedBehaviorSanitizer) and runs
#     the whole suite again under it, the end-to-end test included,
#  3. builds the fuzz targets with libFuzzer and runs each for 30 seconds (scripts/fuzz.sh).
# Arguments are passed to both CTest runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
bash scripts/build.sh
ctest --preset default --parallel "$(nproc)" "$@"

cmake --preset asan >/dev/null
cmake --build --preset asan --parallel "$(nproc)"
ctest --preset asan --parallel "$(nproc)" "$@"

bash scripts/fuzz.sh 30
