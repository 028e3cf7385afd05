#!/usr/bin/env bash
# Installs what the tests need, then
#  1. builds the `ci` preset (the default build with warnings as errors) and runs every test
#     through CTest, each real-kernel scenario included,
#  2. builds the `ci-asan` preset (AddressSanitizer and UndefinedBehaviorSanitizer, warnings as
#     errors) and runs the whole suite again under it, the end-to-end test included; of the
#     real-kernel scenarios, which each boot a virtual machine, only the whole update runs there,
#  3. builds the fuzz targets with libFuzzer and runs each for 30 seconds (scripts/fuzz.sh).
# Arguments are passed to both CTest runs. Each stage's time is printed as it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

stage_start=$SECONDS
stage() {
    local took=$((SECONDS - stage_start))
    echo "== stage $1: $((took / 60)) min $((took % 60)) s"
    stage_start=$SECONDS
}

bash scripts/install-deps.sh --test
stage install
bash scripts/build.sh ci
stage build
ctest --preset ci --parallel "$(nproc)" "$@"
stage tests

bash scripts/build.sh ci-asan
stage "asan build"
ctest --preset ci-asan --parallel "$(nproc)" "$@"
stage "asan tests"

bash scripts/fuzz.sh 30
stage fuzz
