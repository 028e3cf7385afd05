#!/usr/bin/env bash
# Screenshots of every screen on simulated DORVs, written to screenshots/: the update window (with
# the close cross under the pointer and held down, and its close question), the progress page
# waiting for the device and writing, the completion, failure and no-device pages, the device
# list (also driven by keyboard through its update dialogs, and on 1366x768 and 1024x768
# displays with a long firmware path) and the configuration page (under the pointer, from the
# keyboard, a hexadecimal value typed in).
# Builds the default preset first (or uses BUILD_DIR as it is); needs xvfb, xdotool and
# imagemagick (scripts/install-deps.sh --test).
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
image=$PWD/assets/data/MAINDATA
out=$PWD/screenshots
work=$(mktemp -d)
mkdir -p "$out"
trap 'stop_session; rm -rf "$work"' EXIT

session() { # display size, then simulator variables
    local size=$1
    shift
    stop_session
    start_xvfb "$size"
    start_updater "$binary" "$preload" "$@"
    wait_for_window_size 600 260
    sleep 1.5
}
shot() { screenshot "$out/$1.png"; }

# --- the update flow: a slow write (2 ms per report each way), a device that takes 2.5 s to
# come back in its bootloader
session 1280x1024 DORV_SIM_DEVICES=1 DORV_SIM_LATENCY_US=2000 DORV_SIM_BOOTLOADER_DELAY_MS=2500
shot update_window # the keyboard's focus on "Start"
point_at 586 14    # the close cross
sleep 0.5
shot update_window_close_hover
xdotool mousedown 1
sleep 0.3
shot update_window_close_pressed
point_at 300 120 # away from the cross before the release: the press is given up
xdotool mouseup 1
click_from_bottom_right 14 246 # the cross, clicked
sleep 0.5
shot close_question
press_keys Tab
sleep 0.3
shot close_question_tab
press_keys Escape
sleep 0.5
press_keys Return # "Start", from the keyboard
sleep 1
shot progress_waiting # the device is on its way into its bootloader
sleep 3.5
shot progress_page
sleep 6
shot completion_page

# --- the device refuses the verify command
session 1280x1024 DORV_SIM_DEVICES=1 DORV_SIM_FAULT=nack:0xC3:0
click_from_bottom_right 42 26
wait_for_window_size 550 180 20
sleep 0.5
shot failure_page

# --- nothing attached
session 1280x1024 DORV_SIM_DEVICES=0
click_from_bottom_right 42 26
wait_for_window_size 400 180 20
sleep 0.5
shot no_device_page

# --- the device list, and an update from it by keyboard alone: two devices in their bootloader
session 1280x1024 DORV_SIM_DEVICES=2 DORV_SIM_BOOTLOADER=1 DORV_SIM_LATENCY_US=2000
press_keys ctrl+shift+d
wait_for_window_size 1200 800 20
sleep 1
shot device_list
press_keys Tab Tab Tab Tab # the app bar, then "Select Firmware File"
sleep 0.3
shot device_list_file_panel_focus
press_keys Tab Tab Tab # the first row's "update"
sleep 0.3
shot device_list_keyboard
press_keys Return
sleep 0.5
shot info_dialog
press_keys Return # "Start"
sleep 2
shot progress_dialog
sleep 8
shot completed_dialog
press_keys Escape # dismissed: no reboot
sleep 0.5
# into the console, and down to the dumps of the image's chunks: they wrap between bytes
press_keys Tab Tab Tab Tab Next Next Next Next Next Next Next Next
sleep 0.3
shot device_list_after_update

# --- an update from the device list that fails
session 1280x1024 DORV_SIM_DEVICES=1 DORV_SIM_BOOTLOADER=1 DORV_SIM_FAULT=nack:0xC3:0
press_keys ctrl+shift+d
wait_for_window_size 1200 800 20
sleep 1
press_keys Tab Tab Tab Tab Tab Tab Tab Return Return
sleep 8
shot failed_dialog

# --- small displays: the device list is cut down to the display, all of it on it; a firmware
# file with a long path is chosen through the file dialog
long_dir="$work/firmware/releases/2026/candidates for the service staff/dorv"
mkdir -p "$long_dir"
cp "$image" "$long_dir/dorv-firmware-1.07-final.bin"
for size in 1366x768 1024x768; do
    session "$size" DORV_SIM_DEVICES=2
    press_keys ctrl+shift+d
    sleep 2
    press_keys Tab Tab Tab Tab Return # "Select Firmware File"
    sleep 1.5
    xdotool type --delay 20 "$long_dir/dorv-firmware-1.07-final.bin"
    xdotool key Return
    sleep 1.5
    shot "device_list_$size"
done

# --- the configuration page
session 1280x1024 DORV_SIM_DEVICES=1
press_keys ctrl+shift+c
sleep 1.5
shot configuration_page
point_at 150 110 # over "Vendor ID"
sleep 0.5
shot configuration_hover
press_keys Tab Tab Tab Tab ctrl+a # app bar, then "Vendor ID"
for key in 0 x 2 B 7 3; do
    press_keys "$key"
done
sleep 0.5
shot configuration_keyboard

ls -1 "$out"
