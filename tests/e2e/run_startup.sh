#!/usr/bin/env bash
# Start-up, as launchers and harnesses start the program: COUNT launches (4 unless told) on one
# X server, one simulated DORV each. Every other launch has its standard error in a pipe whose
# reader is already gone (a closed terminal, a harness that stopped reading), the others keep it
# in a file. Each launch must show the window within LIMIT seconds (30 unless told) and still be
# running then; its standard error is printed when it does not.
#   run_startup.sh UPDATER_BINARY PRELOAD_LIBRARY [COUNT] [LIMIT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/x11_session.sh"
binary=$1 preload=$2 count=${3:-4} limit=${4:-30}
work=$(mktemp -d)
trap 'stop_session; rm -rf "$work"' EXIT

sanitizer=$(ldd "$binary" 2>/dev/null | awk '/libasan/ && !found { print $3; found = 1 }')
if [[ -n "$sanitizer" ]]; then
    preload="$sanitizer:$preload"
    export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
fi

start_xvfb
failures=0
for launch in $(seq "$count"); do
    err="$work/stderr.$launch"
    : >"$err"
    if ((launch % 2)); then
        # the reader ends at once; the program's first line to standard error meets no reader
        env DORV_SIM_DEVICES=1 LD_PRELOAD="$preload" XDG_RUNTIME_DIR="$work" \
            XDG_STATE_HOME="$work/state" "$binary" >/dev/null 2> >(exec head -c 0) &
    else
        env DORV_SIM_DEVICES=1 LD_PRELOAD="$preload" XDG_RUNTIME_DIR="$work" \
            XDG_STATE_HOME="$work/state" "$binary" >/dev/null 2>"$err" &
    fi
    UPDATER_PID=$!
    start=$SECONDS shown=
    while ((SECONDS - start < limit)); do
        kill -0 "$UPDATER_PID" 2>/dev/null || break
        if [[ -n "$(window_geometry)" ]]; then
            shown=yes
            break
        fi
        sleep 0.1
    done
    # the window is checked once more: the program must not have ended meanwhile
    if [[ -z "$shown" ]] || ! kill -0 "$UPDATER_PID" 2>/dev/null; then
        failures=$((failures + 1))
        status=running
        if ! kill -0 "$UPDATER_PID" 2>/dev/null; then
            wait "$UPDATER_PID" && status=0 || status=$?
        fi
        echo "launch $launch: no window within $limit s (program: $status)" >&2
        sed 's/^/    /' "$err" >&2
    fi
    kill "$UPDATER_PID" 2>/dev/null || true
    for _ in $(seq 100); do
        kill -0 "$UPDATER_PID" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$UPDATER_PID" 2>/dev/null || true
    wait "$UPDATER_PID" 2>/dev/null || true
    UPDATER_PID=
done
echo "$((count - failures)) of $count launches showed the window within $limit s"
((failures == 0))
