#!/usr/bin/env bash
# Runs atspi_screens.py in a D-Bus session of its own, so that the accessibility bus it starts
# is private to this test. Usage: run_atspi_screens.sh PROGRAM SIMULATOR_PRELOAD. Exit 77
# (skipped) only where the accessibility bus cannot run at all.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

python=/usr/bin/python3 # the distribution's, which has pyatspi
missing=()
command -v dbus-run-session >/dev/null || missing+=("dbus-run-session (dbus-daemon)")
command -v Xvfb >/dev/null || missing+=("Xvfb (xvfb)")
command -v xdotool >/dev/null || missing+=("xdotool")
[[ -x $python ]] && "$python" -c 'import pyatspi' 2>/dev/null || missing+=("pyatspi (python3-pyatspi)")
launcher=
for candidate in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher \
    /usr/lib/*/at-spi2-core/at-spi-bus-launcher; do
    [[ -x $candidate ]] && launcher=$candidate && break
done
[[ -n $launcher ]] || missing+=("at-spi-bus-launcher (at-spi2-core)")
if ((${#missing[@]})); then
    echo "SKIP: the accessibility bus cannot run here; missing: ${missing[*]}"
    exit 77
fi
preload=$2
# a sanitised build needs its runtime loaded before the simulator (read ldd's whole output first)
sanitizer=$(ldd "$1" 2>/dev/null | awk '/libasan/ && !found { print $3; found = 1 }')
if [[ -n "$sanitizer" ]]; then
    preload="$sanitizer:$preload"
    export LSAN_OPTIONS="suppressions=$here/../e2e/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
fi
# the accessibility bus puts its socket under XDG_RUNTIME_DIR (else ~/.cache): a directory of
# this run's own, so that another session's bus cannot take its place or remove it
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
XDG_RUNTIME_DIR=$runtime dbus-run-session -- "$python" "$here/atspi_screens.py" "$1" "$preload"
