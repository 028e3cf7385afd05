#!/usr/bin/env bash
# Fetches a Debian kernel for the real-kernel scenarios into DEST, without installing it: the
# package of the kernel that linux-image-amd64 currently names is downloaded with
# `apt-get download` and unpacked with `dpkg-deb -x` (nothing under /boot changes, no initramfs is
# built), and the modules' dependency list is made with busybox's depmod. A kernel fetched before
# is kept. Where no kernel can be had, DEST/unavailable says why and the scenarios skip; this
# script itself always succeeds, so that it never fails the suite on a machine without apt.
#   fetch_kernel.sh DEST
# Result: DEST/kernel (the kernel's path) and DEST/modules (its modules directory), or
# DEST/unavailable.
set -uo pipefail
dest=$1
mkdir -p "$dest"

unavailable() {
    echo "$*" >"$dest/unavailable"
    echo "no kernel for the real-kernel scenarios: $*"
    exit 0
}

if [[ -s "$dest/kernel" && -r "$(cat "$dest/kernel")" && -s "$(cat "$dest/modules" 2>/dev/null)/modules.dep" ]]; then
    echo "kernel already fetched: $(cat "$dest/kernel")"
    exit 0
fi
rm -rf "$dest/root" "$dest/debs" "$dest/kernel" "$dest/modules" "$dest/unavailable"

for tool in apt-get apt-cache dpkg-deb; do
    command -v "$tool" >/dev/null || unavailable "$tool is not installed (the scenarios boot a Debian kernel)"
done
busybox=$(command -v busybox || true)
[[ -n "$busybox" ]] || unavailable "busybox is not installed (scripts/install-deps.sh --test installs busybox-static)"

# linux-image-amd64 only depends on the current versioned kernel package; newer releases split
# that package into parts (the image itself, its modules), which are its own linux-* dependencies.
depends_of() {
    apt-cache depends "$1" 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-/ { print $2 }'
}
image=$(depends_of linux-image-amd64 | grep -m1 '^linux-image-' || true)
[[ -n "$image" ]] || unavailable "apt-cache knows no linux-image-amd64 here (not a Debian system, or no package lists: apt-get update)"
packages=("$image")
for part in $(depends_of "$image"); do
    case $part in linux-image-* | linux-binary-* | linux-modules-*) packages+=("$part") ;; esac
done

mkdir -p "$dest/debs" "$dest/root"
if ! (cd "$dest/debs" && apt-get download -q "${packages[@]}") >"$dest/download.log" 2>&1; then
    unavailable "apt-get download ${packages[*]} failed: $(tail -n 1 "$dest/download.log")"
fi
for deb in "$dest"/debs/*.deb; do
    dpkg-deb -x "$deb" "$dest/root" || unavailable "dpkg-deb -x $(basename "$deb") failed"
done
rm -rf "$dest/debs"

# the modules directory and the kernel: /lib or /usr/lib, the kernel under /boot or beside its modules
modules=$(find "$dest/root" -maxdepth 4 -type d -path '*/lib/modules/*' -name '[0-9]*' | head -n 1)
[[ -n "$modules" ]] || unavailable "the package $image holds no modules"
release=$(basename "$modules")
kernel=
for candidate in "$dest/root/boot/vmlinuz-$release" "$modules/vmlinuz"; do
    [[ -r "$candidate" ]] && kernel=$candidate && break
done
[[ -n "$kernel" ]] || unavailable "the package $image holds no kernel for $release"

# depmod wants the modules under BASE/lib/modules
base=$dest/depmod
mkdir -p "$base/lib"
ln -sfn "$(dirname "$modules")" "$base/lib/modules"
"$busybox" depmod -b "$base" "$release" || unavailable "busybox depmod failed for $release"
[[ -s "$modules/modules.dep" ]] || unavailable "busybox depmod wrote no modules.dep for $release"

echo "$kernel" >"$dest/kernel"
echo "$modules" >"$dest/modules"
echo "kernel $release fetched: $kernel"
