#!/usr/bin/env bash
# Screenshots of the update flow on a simulated DORV, written to screenshots/:
# update window, progress page, completion, failure and no-device pages, device list and
# configuration page.
# Builds the default preset first (or uses BUILD_DIR as it is); needs xvfb, xdotool and imagemagick (scripts/install-deps.sh --test).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
if [[ -z "${BUILD_DIR:-}" ]]; then
    bash scripts/install-deps.sh --test
    bash scripts/build.sh >/dev/null
fi
source tests/e2e/x11_session.sh
binary=$PWD/$build/src/dorv-updater
preload=$PWD/$build/tools/hidsim/libhidsim-preload.so
out=$PWD/screenshots
mkdir -p "$out"
trap stop_session EXIT

session() { # name of the run, then simulator variables
    stop_session
    start_xvfb
    start_updater "$binary" "$preload" "$@"
    wait_for_window_size 600 260
    sleep 1.5
}

# update window, then a slow write (2 ms per report each way) for the progress page
session DORV_SIM_DEVICES=1 DORV_SIM_LATENCY_US=2000
screenshot "$out/update_window.png"
click_from_bottom_right 42 26
sleep 2.5
screenshot "$out/progress_page.png"
sleep 5
screenshot "$out/completion_page.png"

# the device refuses the verify command
session DORV_SIM_DEVICES=1 DORV_SIM_FAULT=nack:0xC3:0
click_from_bottom_right 42 26
wait_for_window_size 550 180 20
sleep 0.5
screenshot "$out/failure_page.png"

# nothing attached
session DORV_SIM_DEVICES=0
click_from_bottom_right 42 26
wait_for_window_size 400 180 20
sleep 0.5
screenshot "$out/no_device_page.png"

# the maintenance screens, reached by their keyboard shortcuts: two devices listed
press_keys() {
    local window
    window=$(xwininfo -root -children | awk '/"DOVR Update": \("dorv-updater"/ { print $1; exit }')
    xdotool windowfocus --sync "$window" 2>/dev/null || true
    xdotool key --window "$window" "$1"
}
session DORV_SIM_DEVICES=2
press_keys ctrl+shift+d
wait_for_window_size 1200 800 20
sleep 1
screenshot "$out/device_list.png"

session DORV_SIM_DEVICES=1
press_keys ctrl+shift+c
sleep 1.5
screenshot "$out/configuration_page.png"

ls -1 "$out"
