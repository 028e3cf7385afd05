#!/usr/bin/env bash
# The scenarios run inside the virtual machine (run_guest.sh), as root of the guest, with the
# real hidapi, the real hidraw nodes (0600 root, there is no udev) and a DORV made by uhid-dorv.
#   scenarios.sh SCENARIO
# From the environment: OUT (the shared work directory: logs, flash dump), UPDATER, UHID_DORV,
# IMAGE (the built-in firmware image). A scenario is a function scenario_NAME below; another
# program comes in as one more NAME=path argument of its test (CMakeLists.txt beside this file).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/x11_session.sh"

mkdir -p "$HOME"
export XDG_RUNTIME_DIR=/tmp/runtime
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
dorv_log=$OUT/uhid-dorv.log
DORV_PID=
DORV_NODE=

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

cleanup() {
    stop_dorv
    stop_session
}
trap cleanup EXIT

# start_dorv [uhid-dorv options]: makes the DORV and waits for its hidraw node (DORV_NODE).
start_dorv() {
    "$UHID_DORV" "$@" 2>>"$dorv_log" &
    DORV_PID=$!
    wait_for_dorv 'node /dev/hidraw[0-9]* ready' 1 30
    DORV_NODE=$(grep -o 'node /dev/hidraw[0-9]*' "$dorv_log" | head -n 1 | cut -d ' ' -f 2)
}

# stop_dorv: removes the device; uhid-dorv then logs how many commands it saw.
stop_dorv() {
    if [[ -n "$DORV_PID" ]]; then
        kill "$DORV_PID" 2>/dev/null || true
        wait "$DORV_PID" 2>/dev/null || true
        DORV_PID=
    fi
}

# wait_for_dorv PATTERN [COUNT] [SECONDS]: waits until the device's log has COUNT (1) lines
# matching the extended regular expression PATTERN.
wait_for_dorv() {
    local pattern=$1 count=${2:-1} deadline=$((SECONDS + ${3:-60}))
    while ((SECONDS < deadline)); do
        (($(grep -cE "$pattern" "$dorv_log" 2>/dev/null || true) >= count)) && return 0
        sleep 0.1
    done
    fail "the device never logged '$pattern' $count time(s); its log:
$(cat "$dorv_log" 2>/dev/null)"
}

# device_ends_in MODE: removes the device and expects it to have been in MODE (application,
# bootloader or gone), having seen only well-formed output reports (65 bytes, report number 0).
device_ends_in() {
    stop_dorv
    grep -qE "stopped in $1 mode: [0-9]+ commands, 0 malformed reports" "$dorv_log" ||
        fail "the device did not end in $1 mode with well-formed reports only: $(tail -n 1 "$dorv_log")"
}

# dorv_logged PATTERN: whether the device's log has a line matching PATTERN.
dorv_logged() {
    grep -qE "$1" "$dorv_log"
}

# expect_flash_holds_image: the device's flash dump is the built-in image zero-filled to whole
# 5120-byte blocks, as the program writes it with its default block size.
expect_flash_holds_image() {
    local size padded=$OUT/image.padded
    size=$(stat -c %s "$IMAGE")
    cp "$IMAGE" "$padded"
    truncate -s $(((size + 5119) / 5120 * 5120)) "$padded"
    cmp "$OUT/flash.bin" "$padded" || fail "the flash differs from the image"
    echo "flash holds the $(stat -c %s "$padded")-byte image"
}

# start_program [--unprivileged] BINARY [VAR=VALUE...]: starts the program on the guest's X
# display, as root or as the unprivileged user nobody, its standard error in
# $OUT/<name>.stderr. Sets UPDATER_PID and UPDATER_STATUS_FILE like start_updater of the
# end-to-end helpers.
start_program() {
    local runner=(env) binary suppressions=$here/../e2e/lsan.supp
    if [[ "$1" == --unprivileged ]]; then
        shift
        # copies the user can surely reach, whatever the build directory's permissions, and a
        # home and runtime directory of its own
        local home=/tmp/unprivileged
        mkdir -p "$home/runtime"
        install -m 0755 "$1" "$home/"
        cp "$suppressions" "$home/"
        suppressions=$home/$(basename "$suppressions")
        chown -R nobody:nogroup "$home"
        chmod 0700 "$home/runtime"
        binary=$home/$(basename "$1")
        runner=(setpriv --reuid=nobody --regid=nogroup --clear-groups --
            env HOME="$home" XDG_RUNTIME_DIR="$home/runtime")
    else
        binary=$1
    fi
    shift
    # a sanitised build: leaks inside system libraries are not the program's (ldd's whole output
    # is read first: a reader that quits at the first match may kill ldd with SIGPIPE, which
    # pipefail turns into "no match")
    if [[ "$(ldd "$binary" 2>/dev/null)" == *libasan* ]]; then
        runner+=(LSAN_OPTIONS="suppressions=$suppressions")
    fi
    UPDATER_STATUS_FILE=$(mktemp)
    (
        # the caller may run under set -e: a non-zero status must still be recorded
        status=0
        "${runner[@]}" "$@" "$binary" >/dev/null 2>"$OUT/$(basename "$binary").stderr" || status=$?
        echo "$status" >"$UPDATER_STATUS_FILE"
    ) &
    UPDATER_PID=$!
}

# expect_window W H SECONDS WHAT: waits for the page of that size, with a screenshot either way.
expect_window() {
    if ! wait_for_window_size "$1" "$2" "$3"; then
        screenshot "$OUT/unexpected.png" 2>/dev/null || true
        fail "expected $4 (${1}x$2)"
    fi
    screenshot "$OUT/${4// /-}.png" 2>/dev/null || true
}

# press_until_exit DX DY [STATUS]: presses the button DX, DY from the window's bottom right until
# the program ends, and expects it to end with STATUS (0: the completion page; the failure page
# ends with 1).
press_until_exit() {
    local status expected=${3:-0} deadline=$((SECONDS + 60)) pressed
    while ((SECONDS < deadline)); do
        [[ -n "$(window_geometry)" ]] && click_from_bottom_right "$1" "$2"
        pressed=$SECONDS
        while ((SECONDS < pressed + 2)); do
            [[ -s "$UPDATER_STATUS_FILE" ]] && break 2
            sleep 0.1
        done
    done
    status=$(cat "$UPDATER_STATUS_FILE" 2>/dev/null || true)
    [[ "$status" == "$expected" ]] ||
        fail "the program did not end with status $expected (status: ${status:-still running})"
    UPDATER_PID=
}

# start_at_home_page [--unprivileged]: the program at its home page, with the DORV found (its
# version query answered)
start_at_home_page() {
    start_xvfb
    start_program "$@" "$UPDATER"
    expect_window 600 260 60 "update window"
    wait_for_dorv 'answered the version query' 1 60
}

press_start() {
    click_from_bottom_right 42 26 # "Start", the right-most footer button
}

# The whole update, as the end-to-end test drives it: Start, the jump into the bootloader, the
# write, the verify and the reset through re-created devices; the flash holds the image
# zero-filled to whole 5120-byte blocks, and the program ends with status 0 from the completion
# page's "Ok".
#   whole_update [--unprivileged] [uhid-dorv options]
whole_update() {
    local as=()
    if [[ "${1:-}" == --unprivileged ]]; then
        as=(--unprivileged)
        shift
    fi
    start_dorv --flash "$OUT/flash.bin" "$@"
    start_at_home_page "${as[@]}"
    press_start
    expect_window 500 200 30 "progress page"
    local deadline=$((SECONDS + 120))
    until dorv_logged '^\[.*\] reset$'; do
        if [[ "$(window_geometry | cut -d ' ' -f 1-2)" == "550 180" ]]; then
            screenshot "$OUT/failure-page.png" 2>/dev/null || true
            fail "the update ended on the failure page; the device's log:
$(cat "$dorv_log")"
        fi
        ((SECONDS < deadline)) || fail "the device was never reset; its log:
$(cat "$dorv_log")"
        sleep 0.2
    done
    # back in its application, the device is found again and asked for its version
    wait_for_dorv 'created in application mode' 2 30
    wait_for_dorv 'answered the version query' 2 30

    expect_flash_holds_image

    # the completion page keeps the progress page's size; only its "Ok" ends the program
    [[ "$(window_geometry | cut -d ' ' -f 1-2)" == "500 200" ]] || fail "not on the completion page"
    screenshot "$OUT/completion-page.png" 2>/dev/null || true
    press_until_exit 35 26
    device_ends_in application
}

scenario_update() {
    whole_update
    echo "update completed through the real HID stack"
}

# Nodes that appear before the user may open them, as when a udev rule gives access a moment
# after the kernel made the node: each node becomes everyone's 1.5 s after its device was made,
# later than the program, which looks for devices once a second, first tries it after the jump
# and after the reset. The whole update, as an unprivileged user, completes all the same.
scenario_late_access() {
    whole_update --unprivileged --grant-after 1500
    echo "update completed as an unprivileged user with nodes that became accessible late"
}

# A chunk that the bootloader refuses ends on the failure page; nothing after it is sent.
scenario_refused_chunk() {
    # with 64-byte frames a 5120-byte block takes 83 chunks: chunk 100 is in the second block
    start_dorv --fault nack:0xC1:100
    start_at_home_page
    press_start
    wait_for_dorv 'command 0xC1 refused' 1 120
    expect_window 550 180 30 "failure page"
    dorv_logged 'programmed 5120 bytes at offset 0$' || fail "the first block was not programmed"
    ! dorv_logged 'offset 5120$|\] (verify|reset)$' || fail "the write went on after the refused chunk"
    press_until_exit 275 26 1 # "Close", centred: a failed update ends with status 1
    device_ends_in bootloader # a failed write leaves the device in its bootloader
    echo "refused chunk ended on the failure page"
}

# A device that leaves for its bootloader and never comes back: the failure page, 10 seconds
# after Start.
scenario_never_returns() {
    start_dorv --fault neverreturns:0x02:0
    start_at_home_page
    press_start
    wait_for_dorv 'never coming back' 1 60
    expect_window 550 180 60 "failure page"
    ! dorv_logged 'created in bootloader mode' || fail "the device came back"
    press_until_exit 275 26 1 # "Close", centred: a failed update ends with status 1
    device_ends_in gone
    echo "a device that never came back ended on the failure page"
}

# No DORV at all (no hidraw node in the machine): the window shows no version and "Start" leads
# to the no-device page, whose "Ok" brings a new update window.
scenario_no_device() {
    [[ -z "$(ls /dev/hidraw* 2>/dev/null)" ]] || fail "the guest has hidraw nodes: $(ls /dev/hidraw*)"
    start_xvfb
    start_program "$UPDATER"
    expect_window 600 260 60 "update window"
    sleep 3 # a few device polls over an empty hidraw list
    kill -0 "$UPDATER_PID" || fail "the program ended"
    press_start
    expect_window 400 180 30 "no-device page"
    click_from_bottom_right 200 26 # "Ok", centred
    expect_window 600 260 30 "update window again"
    echo "no device: the no-device page, then the update window"
}

# Access denied for real: the program runs as an unprivileged user against the 0600 node, and
# its log on standard error names the node and the udev rule that would give access.
scenario_access_denied() {
    start_dorv
    [[ "$(stat -c '%a %u' "$DORV_NODE")" == "600 0" ]] ||
        fail "$DORV_NODE is not 0600 root: $(stat -c '%a %U' "$DORV_NODE")"
    start_program --unprivileged "$UPDATER" QT_QPA_PLATFORM=offscreen
    local stderr=$OUT/$(basename "$UPDATER").stderr deadline=$((SECONDS + 60))
    while ((SECONDS < deadline)); do
        grep -q '60-dorv.rules' "$stderr" && break
        kill -0 "$UPDATER_PID" 2>/dev/null || break
        sleep 0.1
    done
    ! dorv_logged '^\[.*\] opened' || fail "the unprivileged program opened the device"
    grep -qF "$DORV_NODE" "$stderr" && grep -q '60-dorv.rules' "$stderr" ||
        fail "the log on standard error does not name $DORV_NODE and 60-dorv.rules:
$(cat "$stderr")"
    echo "access denied: the log names $DORV_NODE and 60-dorv.rules"
}

# dorv-flash instead of the window, as a script on a bench runs it: no display, one command for
# the whole update (jump, write, verify, reset, the application's version read back), exit
# status 0, the flash holding the image and the device back in its application.
scenario_flash_update() {
    [[ -n "${DORV_FLASH:-}" ]] || fail "no DORV_FLASH=program given to this scenario"
    start_dorv --flash "$OUT/flash.bin"
    local runner=(env -u DISPLAY -u WAYLAND_DISPLAY) status=0
    # a sanitised build: leaks inside system libraries are not the program's
    if [[ "$(ldd "$DORV_FLASH" 2>/dev/null)" == *libasan* ]]; then
        runner+=(LSAN_OPTIONS="suppressions=$here/../e2e/lsan.supp")
    fi
    "${runner[@]}" timeout 180 "$DORV_FLASH" update --wait 30 \
        >"$OUT/dorv-flash.out" 2>"$OUT/dorv-flash.err" || status=$?
    cat "$OUT/dorv-flash.out" "$OUT/dorv-flash.err"
    ((status == 0)) || fail "dorv-flash ended with status $status; the device's log:
$(cat "$dorv_log")"
    grep -q '^1 updated, 0 up to date, 0 failed\.$' "$OUT/dorv-flash.out" ||
        fail "no summary of one updated device"
    # it waited for the application to come back and answer its version
    wait_for_dorv 'created in application mode' 2 5
    wait_for_dorv 'answered the version query' 2 5
    expect_flash_holds_image
    device_ends_in application
    echo "dorv-flash updated the device through the real HID stack"
}

# Two dorv-flash processes on the one DORV, as two terminals would run them: the first is held
# still once it writes (SIGSTOP), so that it keeps its claim for as long as the second runs. The
# second must leave the device alone (status 3, the first named as its holder); the first then
# completes and the flash holds the image. The claims' lock files go where a user's would when
# /run/lock is missing: $XDG_RUNTIME_DIR.
scenario_two_programs() {
    [[ -n "${DORV_FLASH:-}" ]] || fail "no DORV_FLASH=program given to this scenario"
    start_dorv --flash "$OUT/flash.bin"
    local runner=(env -u DISPLAY -u WAYLAND_DISPLAY) first second=0 deadline
    if [[ "$(ldd "$DORV_FLASH" 2>/dev/null)" == *libasan* ]]; then
        runner+=(LSAN_OPTIONS="suppressions=$here/../e2e/lsan.supp")
    fi
    "${runner[@]}" "$DORV_FLASH" update --json --wait 30 >"$OUT/first.out" 2>"$OUT/first.err" &
    first=$!
    deadline=$((SECONDS + 120))
    until grep -q '"event":"progress"' "$OUT/first.out"; do
        kill -0 "$first" 2>/dev/null || fail "the first dorv-flash ended before it wrote a block:
$(cat "$OUT/first.out" "$OUT/first.err")"
        ((SECONDS < deadline)) || fail "the first dorv-flash wrote no block within 120 s"
        sleep 0.05
    done
    kill -STOP "$first"
    "${runner[@]}" timeout 180 "$DORV_FLASH" update --json --wait 30 \
        >"$OUT/second.out" 2>"$OUT/second.err" || second=$?
    kill -CONT "$first"
    local status=0
    wait "$first" || status=$?
    cat "$OUT/first.out" "$OUT/second.out"
    ((second == 3)) || fail "the second dorv-flash ended with status $second, not 3 (busy)"
    grep -qF "\"message\":\"This DORV is being updated by dorv-flash (process $first).\"" \
        "$OUT/second.out" || fail "the second dorv-flash did not name the first as the holder"
    ((status == 0)) || fail "the first dorv-flash ended with status $status"
    expect_flash_holds_image
    device_ends_in application
    echo "the second dorv-flash left the DORV to the first, which updated it"
}

[[ $# -eq 1 ]] && declare -F "scenario_$1" >/dev/null || fail "no scenario '${1:-}'"
"scenario_$1"
