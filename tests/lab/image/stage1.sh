#!/bin/busybox sh
# /init of the systemd image's first stage: load the block and file-system
# modules, mount the image's disk (/dev/vda), copy the session's files
# (/lab) onto it and hand over to systemd.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1

while read -r mod params; do
  insmod "$mod" $params 2>/dev/null || echo "lab: insmod $mod failed (status $?)"
done </lab-stage1/modules.list

tries=0
while [ ! -b /dev/vda ] && [ $tries -lt 100 ]; do
  tries=$((tries + 1))
  sleep 0.1
done
mkdir -p /newroot
if ! mount -t ext4 -o rw,noatime /dev/vda /newroot; then
  echo "lab: cannot mount the image's disk /dev/vda"
  ls -l /dev/vd* 2>&1
  poweroff -f
fi
# The session's programs and files (lab.py --put), as in the busybox image.
if [ -d /lab ]; then
  mkdir -p /newroot/lab
  cp -a /lab/. /newroot/lab/
fi
# systemd takes the mounted /dev, /proc and /sys as they are.
for fs in dev proc sys; do
  mount --move /$fs /newroot/$fs
done
exec switch_root /newroot /sbin/init
