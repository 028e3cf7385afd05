#!/usr/bin/env bash
# --version and --help of the real program: printed and exit status 0, without a display, so
# without opening a window (the toolkit would abort for want of a display).
#   check_command_line.sh PROGRAM VERSION IMAGE_VERSION
set -euo pipefail
program=$1 version=$2 image_version=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
run() { env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM= "$program" "$@"; }

for option in --version -v; do
    output=$(run "$option") || fail "$option ended with status $?"
    expected="dorv-updater $version
built-in firmware image $image_version"
    [[ "$output" == "$expected" ]] || fail "$option printed:
$output"
done

for option in --help -h; do
    output=$(run "$option") || fail "$option ended with status $?"
    for text in "Usage: dorv-updater" "-h, --help" "-v, --version" "Keyboard shortcuts"; do
        [[ "$output" == *"$text"* ]] || fail "$option does not mention \"$text\":
$output"
    done
done

# an option after ignored arguments still answers
output=$(run --unknown somefile --version) || fail "status $? after ignored arguments"
[[ "$output" == "dorv-updater $version"* ]] || fail "after ignored arguments: $output"
echo ok
