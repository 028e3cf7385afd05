#!/usr/bin/env bash
# Builds the Debian package from this build tree and checks what it holds and what it needs:
# exactly the expected files, a runnable program, a desktop file whose program and icon are in
# the package, and a Depends line that names the package of every library the program links and
# the SVG plugins the icons need.
#   check_deb.sh CPACK BUILD_DIR APP_ID VERSION
set -euo pipefail
cpack=$1 build=$2 app_id=$3 version=$4
for tool in dpkg-deb dpkg-shlibdeps dpkg-architecture file objdump; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool not found: run scripts/install-deps.sh --test"
        exit 77
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if ! "$cpack" -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    fail "cpack could not build the package"
fi
debs=("$work"/out/*.deb)
((${#debs[@]} == 1)) || fail "expected one package, got: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "$deb")"

[[ "$(dpkg-deb -f "$deb" Package)" == dorv-updater ]] || fail "package name"
[[ "$(dpkg-deb -f "$deb" Version)" == "$version" ]] || fail "version $(dpkg-deb -f "$deb" Version)"

# every regular file, and nothing else (no test program, no simulator)
expected="./usr/bin/dorv-flash
./usr/bin/dorv-updater
./usr/lib/udev/rules.d/60-dorv.rules
./usr/share/applications/$app_id.desktop
./usr/share/doc/dorv-updater/copyright
./usr/share/icons/hicolor/scalable/apps/$app_id.svg
./usr/share/metainfo/$app_id.metainfo.xml"
dpkg-deb -c "$deb" >"$work/contents"
actual=$(awk '$1 ~ /^-/ { print $6 }' "$work/contents" | sort)
if [[ "$actual" != "$expected" ]]; then
    diff <(echo "$expected") <(echo "$actual") || true
    fail "the files in the package differ from the expected ones (< expected, > packaged)"
fi
for program in dorv-updater dorv-flash; do
    grep -q "^-rwxr-xr-x .* ./usr/bin/$program\$" "$work/contents" || fail "$program not executable"
done
grep -q '^-rw-r--r-- .* ./usr/lib/udev/rules.d/60-dorv.rules$' "$work/contents" ||
    fail "udev rule permissions"

# the packaged program runs and answers without a display
dpkg-deb -x "$deb" "$work/root"
first_line=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM= \
    "$work/root/usr/bin/dorv-updater" --version | head -n 1)
[[ "$first_line" == "dorv-updater $version" ]] || fail "--version of the packaged program: $first_line"
first_line=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM= \
    "$work/root/usr/bin/dorv-flash" --version | head -n 1)
[[ "$first_line" == "dorv-flash $version" ]] || fail "--version of the packaged dorv-flash: $first_line"

# the launcher starts the packaged program and finds the packaged icon
desktop="$work/root/usr/share/applications/$app_id.desktop"
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
icon=$(sed -n 's/^Icon=//p' "$desktop")
[[ -x "$work/root/usr/bin/${exec_line%% *}" ]] || fail "Exec=$exec_line is not in /usr/bin"
[[ -f "$work/root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ]] || fail "Icon=$icon missing"

# Depends: the SVG plugins, and the package of every library the program links
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
has_dependency() { # PACKAGE: named by an entry of Depends, with or without a version
    local entry entries
    IFS=',' read -ra entries <<<"$depends"
    for entry in "${entries[@]}"; do
        entry=${entry# }
        [[ "${entry%% *}" == "$1" ]] && return 0
    done
    return 1
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
svg_owner=$(dpkg -S "*/$multiarch/qt6/plugins/iconengines/libqsvgicon.so" 2>/dev/null | head -n 1 | cut -d: -f1)
[[ -n "$svg_owner" ]] || fail "no installed package holds the SVG icon plugin"
has_dependency "$svg_owner" || fail "$svg_owner (the SVG icon plugin) is not a dependency"
for soname in $(objdump -p "$work/root/usr/bin/dorv-updater" "$work/root/usr/bin/dorv-flash" |
    awk '$1 == "NEEDED" { print $2 }' | sort -u); do
    owner=$(dpkg -S "*/$multiarch/$soname" 2>/dev/null | head -n 1 | cut -d: -f1)
    [[ -n "$owner" ]] || fail "no installed package holds $soname"
    has_dependency "$owner" || fail "$soname comes from $owner, which is not a dependency"
done
echo "ok"
