#!/bin/busybox sh
# The guest's first process, from the initramfs that run_guest.sh builds: loads the modules,
# makes the host's root (shared read-only over 9p) the root of the scenario with fresh /proc,
# /sys, /dev, /tmp and /run, mounts the writable work directory at its own path, runs the
# scenario there and powers the machine off. The status lands in $RK_OUT/status.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
if grep -qw rk_probe /proc/cmdline; then
    echo "probe: powering off"
    poweroff -f
fi
set -a
. /rk.env
set +a

stop() {
    sync
    poweroff -f
}

for module in $(cat /modules/order); do
    insmod "/modules/$module" || { echo "cannot load $module"; stop; }
done

mkdir -p /lower /root
if ! mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose hostroot /root; then
    echo "cannot mount the host's root"
    stop
fi
# a second view of the same tree, for directories that the fresh /tmp and /run would hide
mount --bind /root /lower
mount -t proc proc /root/proc
mount -t sysfs sysfs /root/sys
mount -t devtmpfs devtmpfs /root/dev
mkdir -p /root/dev/pts /root/dev/shm
mount -t devpts devpts /root/dev/pts
mount -t tmpfs -o mode=1777 tmpfs /root/dev/shm
mount -t tmpfs -o mode=1777 tmpfs /root/tmp
mount -t tmpfs -o mode=0755 tmpfs /root/run
for keep in $RK_KEEP; do
    case $keep in
    /tmp/* | /run/*)
        mkdir -p "/root$keep"
        mount --bind "/lower$keep" "/root$keep"
        ;;
    esac
done
mkdir -p "/root$RK_OUT" 2>/dev/null
if ! mount -t 9p -o trans=virtio,version=9p2000.L out "/root$RK_OUT"; then
    echo "cannot mount the work directory"
    stop
fi

# seconds since the kernel started, and what the machine runs on
hypervisor=$(dmesg | grep -o 'Hypervisor detected: .*' | head -n 1)
echo "kernel up for $(cut -d ' ' -f 1 /proc/uptime) s, ${hypervisor:-no hypervisor (TCG)}" >"/root$RK_OUT/booted.tmp"
mv "/root$RK_OUT/booted.tmp" "/root$RK_OUT/booted"

chroot /root /usr/bin/env PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/tmp/home \
    LANG=C.UTF-8 /bin/bash "$RK_SCRIPT" "$RK_SCENARIO" >"/root$RK_OUT/scenario.log" 2>&1 </dev/null
echo $? >"/root$RK_OUT/status"
stop
