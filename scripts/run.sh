#!/usr/bin/env bash
# Installs what the updater needs, builds it (and nothing else) and starts it.
#   scripts/run.sh              talk to real DORV devices
#   scripts/run.sh --simulated  attach one simulated DORV instead of real hardware
set -euo pipefail
cd "$(dirname "$0")/.."
simulated=0
for arg in "$@"; do
    case "$arg" in
        --simulated) simulated=1 ;;
        -h|--help) sed -n '2,4p' "$0"; exit 0 ;;
        *) echo "unknown option: $arg" >&2; exit 2 ;;
    esac
done
bash scripts/install-deps.sh
targets=(dorv-updater)
((simulated)) && targets+=(hidsim_preload)
cmake --preset default >/dev/null
cmake --build --preset default --parallel "$(nproc)" --target "${targets[@]}"
if ((simulated)); then
    export LD_PRELOAD="$PWD/build/tools/hidsim/libhidsim-preload.so${LD_PRELOAD:+:$LD_PRELOAD}"
    export DORV_SIM_DEVICES="${DORV_SIM_DEVICES:-1}"
fi
exec ./build/src/dorv-updater
