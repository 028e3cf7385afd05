#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages needed to build, run and test the updater.
set -euo pipefail

packages=(build-essential cmake pkg-config qt6-base-dev qt6-svg-dev libqt6svg6-dev
          libhidapi-dev qcoro-qt6-dev fonts-dejavu-core)
if [[ "${1:-}" == "--test" ]]; then
    # the end-to-end test and the screenshots drive the real window under Xvfb
    packages+=(xvfb xauth xdotool imagemagick)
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
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
