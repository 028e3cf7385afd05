# Shared helpers for driving the real program under Xvfb with the simulated DORV preloaded.
# Source this file; it defines functions only.

# start_xvfb [WIDTHxHEIGHT]: starts a private X server (1280x1024 unless told) on a free display,
# or on $DORV_TEST_DISPLAY when set, and exports DISPLAY. Sets XVFB_PID.
start_xvfb() {
    local fd_file size=${1:-1280x1024}
    fd_file=$(mktemp)
    # -noreset: without it the server resets when its last client (the readiness probe below)
    # leaves, and a program that connects during that reset finds no display
    if [[ -n "${DORV_TEST_DISPLAY:-}" ]]; then
        # a display number of the caller's own (several sessions share the machine)
        echo "${DORV_TEST_DISPLAY#:}" >"$fd_file"
        Xvfb ":${DORV_TEST_DISPLAY#:}" -screen 0 "${size}x24" -nolisten tcp -noreset \
            >/dev/null 2>&1 &
    else
        Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$fd_file" \
            >/dev/null 2>&1 &
    fi
    XVFB_PID=$!
    # A loaded machine (a sanitised build, a virtual machine without acceleration) can take many
    # seconds to bring the server up: wait for its display number, then for its first answer,
    # so that the program never starts against a display that is not there yet.
    for _ in $(seq 600); do
        [[ -s "$fd_file" ]] && break
        sleep 0.1
    done
    export DISPLAY=":$(tr -dc 0-9 <"$fd_file")"
    rm -f "$fd_file"
    for _ in $(seq 300); do
        timeout 10 xwininfo -root >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "the X server on $DISPLAY never answered" >&2
    return 1
}

# start_updater BINARY PRELOAD [VAR=VALUE...]: starts the program on simulated devices.
# Sets UPDATER_PID; the exit status lands in $UPDATER_STATUS_FILE.
start_updater() {
    local binary=$1 preload=$2 sanitizer
    shift 2
    # a sanitised build needs its runtime loaded before anything else
    sanitizer=$(ldd "$binary" 2>/dev/null | awk '/libasan/ && !found { print $3; found = 1 }')
    if [[ -n "$sanitizer" ]]; then
        preload="$sanitizer:$preload"
        export LSAN_OPTIONS="suppressions=$(dirname "${BASH_SOURCE[0]}")/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
    fi
    UPDATER_STATUS_FILE=$(mktemp)
    (
        # the caller may run under set -e: a non-zero status must still be recorded
        status=0
        env "$@" LD_PRELOAD="$preload" XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}" \
            "$binary" >/dev/null 2>&1 || status=$?
        echo "$status" >"$UPDATER_STATUS_FILE"
    ) &
    UPDATER_PID=$!
}

# window_geometry: prints "W H X Y" of the program's top-level window, or nothing.
window_geometry() {
    timeout 10 xwininfo -root -children 2>/dev/null |
        sed -n 's/.*"DOVR Update": ("dorv-updater" "DOVR Update")  \([0-9]*\)x\([0-9]*\)+\([0-9-]*\)+\([0-9-]*\).*/\1 \2 \3 \4/p' |
        head -n 1
}

# wait_for_window_size W H [SECONDS]: waits until the window has that size.
wait_for_window_size() {
    local want="$1 $2" deadline=$((SECONDS + ${3:-20})) geometry
    # by the clock, not by a count of looks: one look can take a second on a slow machine
    while ((SECONDS < deadline)); do
        geometry=$(window_geometry)
        [[ "${geometry% * *}" == "$want" ]] && return 0
        sleep 0.1
    done
    echo "window never reached ${1}x${2} (last: ${geometry:-none})" >&2
    return 1
}

# click_from_bottom_right DX DY: clicks DX pixels left of the window's right edge and DY above
# its bottom edge, with the pointer held down briefly like a person's click.
click_from_bottom_right() {
    local w h x y
    read -r w h x y <<<"$(window_geometry)"
    xdotool mousemove $((x + w - $1)) $((y + h - $2))
    sleep 0.3
    xdotool mousedown 1
    sleep 0.1
    xdotool mouseup 1
}

# press_keys KEYS...: types keys (xdotool names, e.g. Tab, ctrl+shift+d) into the program's
# window, one after another.
press_keys() {
    local window
    window=$(xwininfo -root -children | awk '/"DOVR Update": \("dorv-updater"/ { print $1; exit }')
    xdotool windowfocus --sync "$window" 2>/dev/null || true
    for key in "$@"; do
        xdotool key --window "$window" "$key"
        sleep 0.15
    done
}

# point_at DX DY: moves the pointer to DX, DY from the window's top-left corner.
point_at() {
    local w h x y
    read -r w h x y <<<"$(window_geometry)"
    xdotool mousemove $((x + $1)) $((y + $2))
}

# screenshot FILE: saves the program's window.
screenshot() {
    local w h x y
    read -r w h x y <<<"$(window_geometry)"
    import -window root -crop "${w}x${h}+${x}+${y}" +repage "$1"
}

stop_session() {
    [[ -n "${UPDATER_PID:-}" ]] && kill "$UPDATER_PID" 2>/dev/null
    [[ -n "${XVFB_PID:-}" ]] && kill "$XVFB_PID" 2>/dev/null
    wait 2>/dev/null || true
}
