#!/bin/busybox sh
# /init of the lab guest: mount, load modules, start requested daemons, then
# serve commands from the host on the virtio port "lab.control".
#
# The control channel's protocol is described in control.sh, whose text
# lab.py puts in place of @CONTROL@.
export PATH=/lab/bin:/sbin:/usr/sbin:/bin:/usr/bin
export LD_LIBRARY_PATH=/lib/x86_64-linux-gnu:/usr/lib/x86_64-linux-gnu
export HOME=/root
# The lab talks to the daemons over vsock loopback (CID 1), which they refuse unless told: outside the lab only the host may.
export BALSA_ALLOW_LOCAL_VSOCK=1

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
exec </dev/console >/dev/console 2>&1

echo "lab: kernel $(uname -r)"
while read -r mod params; do
  # A module the virtual CPU cannot drive (crc32c-intel without SSE4.2) may
  # refuse to load; its generic sibling covers for it.
  insmod "$mod" $params 2>/dev/null || echo "lab: insmod $mod failed (status $?)"
done </lab/modules.list
ip link set lo up
mdev -s 2>/dev/null

# Fixed guest-side limit on the whole boot, in case the host side is gone.
( sleep @LIFETIME@; echo "lab: guest lifetime over"; poweroff -f ) &

@CONTROL@
port=$(lab_find_port) || poweroff -f

@DAEMONS@

lab_serve "$port"
