#!/usr/bin/env bash
# End to end, as a user would: the real program under Xvfb with one simulated DORV preloaded.
# Clicks "Start" with the pointer, waits for the completion page, checks that the simulated
# flash holds the built-in image zero-filled to whole blocks, then clicks "Ok" and expects the
# program to end with status 0.
#   run_e2e.sh UPDATER_BINARY PRELOAD_LIBRARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/x11_session.sh"
binary=$1 preload=$2
image="$here/../../assets/data/MAINDATA"
work=$(mktemp -d)
trap 'stop_session; rm -rf "$work"' EXIT

start_xvfb
start_updater "$binary" "$preload" DORV_SIM_DEVICES=1 DORV_SIM_FLASH_DUMP="$work/flash.bin" \
    XDG_STATE_HOME="$work/state"

wait_for_window_size 600 260
sleep 3 # the first device poll and its version query, with room for a slow machine
click_from_bottom_right 42 26 # "Start", the right-most footer button

# the progress page is 500 x 200 and the completion page keeps that size; the failure page
# would be 550 x 180. The completion comes after the reset, which also dumps the flash.
wait_for_window_size 500 200 20
for _ in $(seq 300); do
    [[ -f "$work/flash.bin" ]] && cmp -s "$work/flash.bin" <(python3 - "$image" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
sys.stdout.buffer.write(data + bytes((5120 - len(data) % 5120) % 5120))
PY
) && break
    sleep 0.1
done
python3 - "$image" "$work/flash.bin" <<'PY'
import sys
image = open(sys.argv[1], "rb").read()
image += bytes((5120 - len(image) % 5120) % 5120)
flash = open(sys.argv[2], "rb").read()
if flash != image:
    sys.exit(f"flash differs from the image: {len(flash)} bytes against {len(image)}")
print(f"flash holds the {len(image)}-byte image")
PY

# The completion page keeps the progress page's 500 x 200 and is told from it by its "Ok": no
# other 500 x 200 page ends the program. Press where "Ok" sits until the program ends (a slow,
# sanitised build may still be on the progress page for a while).
status=
for _ in $(seq 60); do
    geometry=$(window_geometry)
    if [[ -n "$geometry" && "${geometry% * *}" != "500 200" ]]; then
        echo "left the progress page for a ${geometry% * *} page, not the completion page" >&2
        exit 1
    fi
    [[ -n "$geometry" ]] && click_from_bottom_right 35 26 # "Ok"
    for _ in $(seq 10); do
        [[ -s "$UPDATER_STATUS_FILE" ]] && break 2
        sleep 0.1
    done
done
for _ in $(seq 300); do # a sanitised build takes its time to end
    [[ -s "$UPDATER_STATUS_FILE" ]] && break
    sleep 0.1
done
status=$(cat "$UPDATER_STATUS_FILE" 2>/dev/null || true)
[[ "$status" == 0 ]] || { echo "program did not end with status 0 (status: ${status:-still running})" >&2; exit 1; }
UPDATER_PID=
# the update's log was kept in a file of its own, line by line as the console shows it
logs=("$work"/state/dorv-updater/update-*.log)
[[ ${#logs[@]} == 1 && -f "${logs[0]}" ]] || { echo "no update log in $work/state/dorv-updater" >&2; exit 1; }
grep -Eq '^\[[0-9]{2}:[0-9]{2}:[0-9]{2}\] \[0x2B73:0x005C:0xFFC0:0x0001\] Firmware write complete\.$' "${logs[0]}" ||
    { echo "the update log lacks the write's end:" >&2; cat "${logs[0]}" >&2; exit 1; }
echo "end-to-end update completed"
