#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages needed to build and run the updater; with --test also
# every tool that a test or the screenshot script calls. Real package names only, so that
# dpkg-query can tell that each one is there and nothing is fetched when all are; no name pinned
# to a version where an unversioned one exists. Where a name differs between releases, the entry
# is "first|second": the first that apt-cache offers is taken. A package that cannot be had is
# named, with why, and nothing is installed.
#   scripts/install-deps.sh          build and run
#   scripts/install-deps.sh --test   build, run and test
set -euo pipefail

packages=(build-essential cmake pkg-config qt6-base-dev qt6-svg-dev "qt6-svg-plugins|libqt6svg6"
          libhidapi-dev qcoro-qt6-dev fonts-dejavu-core)
if [[ "${1:-}" == "--test" ]]; then
    # the end-to-end test and the screenshots drive the real window under Xvfb:
    # xvfb-run needs xauth, xwininfo finds the window (x11-utils), xdotool clicks and types,
    # import (imagemagick) grabs the screen, python3 checks the flash dump and the configure-time
    # check of firmware images. The packaging tests validate the desktop file
    # (desktop-file-utils) and the metainfo (appstream), and build the .deb: dpkg-shlibdeps
    # (dpkg-dev) computes its dependencies from the binaries that file recognises.
    packages+=(xvfb xauth x11-utils xdotool imagemagick python3
               desktop-file-utils appstream dpkg-dev file)
    # the screens are read from the accessibility bus as a screen reader reads them, in a
    # private D-Bus session (dbus-run-session)
    packages+=(at-spi2-core python3-pyatspi dbus-daemon)
    # the real-kernel test boots a virtual machine (TCG needs no /dev/kvm) from a static
    # busybox initramfs; the kernel it boots is fetched into the build tree by the test itself
    # (apt-get download and dpkg-deb -x, tests/realkernel/fetch_kernel.sh), never installed
    packages+=(qemu-system-x86 busybox-static)
    # the fuzz targets are built with clang and linked with libFuzzer and clang's sanitizer
    # runtimes, which clang only recommends (the sanitiser build with g++ needs nothing more)
    packages+=(clang libclang-rt-dev)
fi

# "a|b": the first alternative that apt-cache knows (with a candidate to install) is taken.
# apt-cache answers from the package lists, which a fresh machine may not have yet.
candidate() {
    apt-cache policy "$1" 2>/dev/null | awk '$1 == "Candidate:" && $2 != "(none)" { found = 1 } END { exit !found }'
}
resolve() {
    local entry=$1 choice
    IFS='|' read -ra choices <<<"$entry"
    if ((${#choices[@]} == 1)); then
        echo "$entry"
        return
    fi
    for choice in "${choices[@]}"; do
        if dpkg-query -W -f='${Status}' "$choice" 2>/dev/null | grep -q "install ok installed"; then
            echo "$choice"
            return
        fi
    done
    for choice in "${choices[@]}"; do
        if candidate "$choice"; then
            echo "$choice"
            return
        fi
    done
    echo "$entry"
}

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
    sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

missing_of() {
    missing=()
    local entry package
    for entry in "${packages[@]}"; do
        package=$(resolve "$entry")
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
}
missing_of
if ((${#missing[@]} == 0)); then
    exit 0
fi
"${sudo_cmd[@]}" apt-get update -qq
missing_of # the alternatives again, now from fresh lists

unavailable=()
for package in "${missing[@]}"; do
    if [[ "$package" == *"|"* ]]; then
        unavailable+=("none of ${package//|/, } (each is needed under one of these names)")
    elif ! candidate "$package"; then
        unavailable+=("$package")
    fi
done
if ((${#unavailable[@]} > 0)); then
    echo "install-deps.sh: these packages cannot be found by apt here: ${unavailable[*]}." >&2
    echo "Check the apt sources (a Debian 12 or 13 system, or Ubuntu 24.04 or later, has them);" >&2
    echo "README lists the versions needed on other systems. Nothing was installed." >&2
    exit 1
fi
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
