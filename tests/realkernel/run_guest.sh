#!/usr/bin/env bash
# Runs one scenario of scenarios.sh against the real Linux HID stack, with no root and no hardware
# on this machine: Debian's kernel boots in a QEMU virtual machine (KVM when /dev/kvm can be
# used, TCG otherwise) from a busybox initramfs that loads uhid, hid and hid_generic, mounts this
# machine's root read-only over 9p and runs the scenario in it, as root of the guest, with the
# programs and libraries installed here. The kernel is the one fetch_kernel.sh unpacked into
# KERNEL_DIR; this machine's own kernel and /boot are not used. The work directory is shared
# writable: the scenario leaves its logs, the flash dump and its status there.
#   run_guest.sh SCENARIO WORK_DIR KERNEL_DIR [NAME=VALUE...]
# NAME=VALUE pairs are handed to the scenario as environment variables (program paths).
# Exit status: 0 passed, 77 skipped (QEMU cannot run here, or no kernel to boot), else failed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scenario=$1 work=$2 kernel_dir=$3
shift 3

skip() {
    echo "SKIPPED: $*"
    exit 77
}

# the guest must find these paths where they are here
for path in "$here" "$work" "$@"; do
    [[ "$path" != *[[:space:]\']* ]] || { echo "paths with spaces or quotes are not supported: $path" >&2; exit 1; }
done

for tool in Xvfb xdotool xwininfo import; do
    command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps.sh --test installs it)"
done
qemu=$(command -v qemu-system-x86_64 || true)
[[ -n "$qemu" ]] || skip "qemu-system-x86_64 is not installed (scripts/install-deps.sh --test installs qemu-system-x86)"
busybox=$(command -v busybox || true)
[[ -n "$busybox" ]] && ! ldd "$busybox" >/dev/null 2>&1 ||
    skip "no static busybox for the guest's initramfs (scripts/install-deps.sh --test installs busybox-static)"

# the kernel that fetch_kernel.sh unpacked, with its modules
if [[ -s "$kernel_dir/unavailable" ]]; then
    skip "$(cat "$kernel_dir/unavailable")"
fi
kernel=$(cat "$kernel_dir/kernel" 2>/dev/null || true) modules=$(cat "$kernel_dir/modules" 2>/dev/null || true)
[[ -n "$kernel" && -r "$kernel" ]] || skip "no kernel was fetched into $kernel_dir (the test realkernel_kernel fetches it)"
grep -qE '/uhid\.ko(\.xz)?:' "$modules/modules.dep" 2>/dev/null || skip "the kernel $kernel has no uhid module"

if ! probe=$(echo quit | timeout 60 "$qemu" -machine none -accel tcg -nodefaults -display none \
    -monitor stdio 2>&1 >/dev/null); then
    skip "QEMU cannot run on this machine: ${probe:-it gave no reason}"
fi

rm -rf "$work"
mkdir -p "$work"/initramfs/{bin,modules,proc,sys,dev} "$work/out"
out=$work/out

# The modules the guest loads, each after those it needs (modules.dep lists a module's
# dependencies so that the last one is loaded first); built-in ones are left out.
declare -A taken=()
load_order=()
take_module() {
    local file=$1 line dependencies i
    [[ -z "${taken[$file]:-}" ]] || return 0
    taken[$file]=1
    line=$(grep -m1 "^$file:" "$modules/modules.dep")
    read -ra dependencies <<<"${line#*:}"
    for ((i = ${#dependencies[@]} - 1; i >= 0; i--)); do
        take_module "${dependencies[i]}"
    done
    load_order+=("$file")
}
for name in uhid hid_generic 9p 9pnet_virtio virtio_pci; do
    pattern="/${name//[-_]/[-_]}\\.ko(\\.xz)?"
    file=$(grep -m1 -oE "^[^:]*${pattern}:" "$modules/modules.dep" || true)
    if [[ -n "$file" ]]; then
        take_module "${file%:}"
    elif ! grep -qE "${pattern}\$" "$modules/modules.builtin"; then
        echo "kernel $kernel has no module $name" >&2
        exit 1
    fi
done
for file in "${load_order[@]}"; do
    base=$(basename "$file")
    case $base in
    *.ko.xz) "$busybox" xz -dc "$modules/$file" >"$work/initramfs/modules/${base%.xz}" ;;
    *) cp "$modules/$file" "$work/initramfs/modules/" ;;
    esac
    echo "${base%.xz}" >>"$work/initramfs/modules/order"
done

cp "$busybox" "$work/initramfs/bin/busybox"
cp "$here/guest_init.sh" "$work/initramfs/init"
chmod 0755 "$work/initramfs/init"
{
    quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
    echo "RK_SCENARIO=$(quote "$scenario")"
    echo "RK_SCRIPT=$(quote "$here/scenarios.sh")"
    echo "RK_OUT=$(quote "$out")"
    # directories the guest's fresh /tmp and /run would hide
    echo "RK_KEEP=$(quote "$(cd "$here/../.." && pwd) $(readlink -f "$work") $(for pair in "$@"; do dirname "$(readlink -f "${pair#*=}")"; done)")"
    for pair in "$@"; do
        echo "${pair%%=*}=$(quote "${pair#*=}")"
    done
    echo "OUT=$(quote "$out")"
} >"$work/initramfs/rk.env"
(cd "$work/initramfs" && find . | "$busybox" cpio -o -H newc -R 0:0 2>/dev/null) >"$work/initramfs.cpio"

# guest ACCEL CONSOLE_LOG [KERNEL ARGUMENTS...]: starts the virtual machine in the background.
guest() {
    local accel=$1 console=$2
    shift 2
    "$qemu" -machine q35 -accel "$accel" -cpu max -smp 2 -m 1024 \
        -nodefaults -no-user-config -display none -no-reboot \
        -chardev "file,id=console,path=$console" -serial chardev:console \
        -kernel "$kernel" -initrd "$work/initramfs.cpio" \
        -append "console=ttyS0 quiet panic=-1 $*" \
        -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
        -virtfs "local,path=$out,mount_tag=out,security_model=none,multidevs=remap" \
        2>>"$work/qemu.log" &
    qemu_pid=$!
}
qemu_pid=
trap '[[ -n "$qemu_pid" ]] && kill "$qemu_pid" 2>/dev/null; wait 2>/dev/null || true' EXIT

# KVM where it works. A /dev/kvm can be there and still hang a guest (nested virtualisation), so
# a first guest that only powers off decides; the verdict is kept for the other scenarios.
accel=tcg
verdict=$(dirname "$work")/kvm-verdict
if [[ -r /dev/kvm && -w /dev/kvm ]]; then
    if [[ ! -s "$verdict" ]]; then
        guest kvm "$work/kvm-probe.log" rk_probe
        deadline=$((SECONDS + 10)) # a working KVM powers off within a second or two
        while ((SECONDS < deadline)) && kill -0 "$qemu_pid" 2>/dev/null; do
            sleep 0.1
        done
        kill "$qemu_pid" 2>/dev/null || true
        wait "$qemu_pid" 2>/dev/null || true
        qemu_pid=
        if grep -q 'probe: powering off' "$work/kvm-probe.log"; then
            echo kvm >"$verdict"
        else
            echo "KVM did not boot a guest within 10 s here: TCG instead. $(tail -n 1 "$work/qemu.log" 2>/dev/null)"
            echo tcg >"$verdict"
        fi
    fi
    accel=$(cat "$verdict")
fi

started=$(date +%s%N)
guest "$accel" "$work/console.log"

seconds_since_start() {
    local now
    now=$(date +%s%N)
    printf '%d.%01d' $(((now - started) / 1000000000)) $(((now - started) / 100000000 % 10))
}

# A hung guest is stopped after 5 minutes (a run normally takes well under a minute).
booted=
deadline=$((SECONDS + 300))
while ((SECONDS < deadline)) && kill -0 "$qemu_pid" 2>/dev/null; do
    if [[ -z "$booted" && -f "$out/booted" ]]; then
        booted=$(seconds_since_start)
        echo "guest ready after ${booted} s: $accel, kernel $(basename "$kernel"), $(cat "$out/booted")"
    fi
    sleep 0.1
done
if kill "$qemu_pid" 2>/dev/null; then
    echo "the guest was still running after $(seconds_since_start) s: stopped" >&2
fi
wait "$qemu_pid" 2>/dev/null || true
qemu_pid=
echo "guest ran for $(seconds_since_start) s"

[[ -f "$out/scenario.log" ]] && cat "$out/scenario.log"
status=$(cat "$out/status" 2>/dev/null || true)
if [[ -z "$status" ]]; then
    echo "the guest did not finish the scenario; its console:" >&2
    tail -n 40 "$work/console.log" >&2 || true
    cat "$work/qemu.log" >&2 || true
    exit 1
fi
exit "$status"
