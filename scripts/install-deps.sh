#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages needed to build and run the updater; with --test also
# every tool that a test or the screenshot script calls. Real package names only, so that
# dpkg-query can tell that each one is there and nothing is fetched when all are.
#   scripts/install-deps.sh          build and run
#   scripts/install-deps.sh --test   build, run and test
set -euo pipefail

packages=(build-essential cmake pkg-config qt6-base-dev qt6-svg-dev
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
    # busybox initramfs; on Debian it boots Debian's own kernel, elsewhere it is skipped
    packages+=(qemu-system-x86 busybox-static)
    if [[ "$(. /etc/os-release && echo "$ID")" == debian ]]; then
        packages+=(linux-image-amd64)
    fi
    # the fuzz targets are built with clang and linked with libFuzzer and clang's sanitizer
    # runtimes, which clang only recommends (the sanitiser build with g++ needs nothing more)
    packages+=(clang libclang-rt-14-dev)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if ((${#missing[@]} == 0)); then
    exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
    sudo_cmd=(sudo)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
