#!/bin/busybox sh
# /init of the lab guest: mount, load modules, start requested daemons, then
# serve commands from the host on the virtio port "lab.control".
#
# Control protocol (one line per message, fields separated by blanks):
#   host -> guest  RUN <id> <seconds> <base64 of a shell script>
#   guest -> host  OUT <id> <n>   followed by n bytes of combined output
#                  END <id> <exit status>
# A command runs under "timeout -s KILL <seconds>" (status 137 when killed).
export PATH=/lab/bin:/sbin:/usr/sbin:/bin:/usr/bin
export LD_LIBRARY_PATH=/lib/x86_64-linux-gnu:/usr/lib/x86_64-linux-gnu
export HOME=/root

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

port=""
tries=0
while [ -z "$port" ] && [ $tries -lt 100 ]; do
  for p in /sys/class/virtio-ports/*; do
    [ "$(cat "$p/name" 2>/dev/null)" = "lab.control" ] && port=/dev/$(basename "$p")
  done
  [ -z "$port" ] && { tries=$((tries + 1)); sleep 0.1; }
done
if [ -z "$port" ] || [ ! -e "$port" ]; then
  echo "lab: no control port"; ls -l /sys/class/virtio-ports/ /dev/vport* 2>&1
  poweroff -f
fi

@DAEMONS@

echo "lab: ready on $port"
exec 3<>"$port"
while :; do
  if ! read -r verb id secs b64 <&3; then
    sleep 0.1  # host not connected: reads see end of file
    continue
  fi
  [ "$verb" = RUN ] || continue
  echo "$b64" | base64 -d >/tmp/lab.cmd
  timeout -s KILL "$secs" sh /tmp/lab.cmd </dev/null >/tmp/lab.out 2>&1
  rc=$?
  echo "OUT $id $(wc -c </tmp/lab.out)" >&3
  cat /tmp/lab.out >&3
  echo "END $id $rc" >&3
done
