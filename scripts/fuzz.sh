#!/usr/bin/env bash
# Builds the fuzz targets as libFuzzer programs (preset `fuzz`: clang++ with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 30), starting from the seeds in
# fuzz/corpus/<target>. New inputs are kept in build-fuzz/corpus/<target>; an input that crashes,
# leaks or hangs is written to build-fuzz/findings/ and makes the script fail.
#   scripts/fuzz.sh [SECONDS]
# The sanitizers' "function" check is left out: clang 14 cannot compile it for coroutines.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
targets=(image config reply)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --parallel "$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p build-fuzz/findings
failed=()
for target in "${targets[@]}"; do
    corpus=build-fuzz/corpus/$target
    mkdir -p "$corpus"
    echo "== fuzz_$target for ${seconds}s"
    if ! QT_QPA_PLATFORM=offscreen "build-fuzz/fuzz/fuzz_$target" \
        -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="build-fuzz/findings/$target-" "$corpus" "fuzz/corpus/$target"; then
        failed+=("$target")
    fi
done
if ((${#failed[@]} > 0)); then
    echo "findings in: ${failed[*]} (inputs in build-fuzz/findings/)" >&2
    exit 1
fi
echo "no findings"
