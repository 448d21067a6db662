# The guest side of the lab's control channel, shared by both guest images:
# the busybox initramfs puts this text into its /init, the systemd image
# runs it from the unit lab-control.service. POSIX sh (busybox sh or dash);
# needs base64, timeout and wc (busybox applets or coreutils).
#
# Control protocol (one line per message, fields separated by blanks):
#   host -> guest  RUN <id> <seconds> <base64 of a shell script>
#   guest -> host  OUT <id> <n>   followed by n bytes of combined output
#                  END <id> <exit status>
# A command runs under "timeout -s KILL <seconds>" (status 137 when killed).

# Prints the device of the virtio port "lab.control" (waits up to 10 s for
# it to appear); fails when there is none.
lab_find_port() {
  tries=0
  while [ $tries -lt 100 ]; do
    for p in /sys/class/virtio-ports/*; do
      if [ "$(cat "$p/name" 2>/dev/null)" = "lab.control" ] && [ -e "/dev/$(basename "$p")" ]; then
        echo "/dev/$(basename "$p")"
        return 0
      fi
    done
    tries=$((tries + 1))
    sleep 0.1
  done
  echo "lab: no control port" >&2
  ls -l /sys/class/virtio-ports/ /dev/vport* >&2 2>&1
  return 1
}

# Serves the host's commands on the port for ever. Scratch files go to
# $LAB_SCRATCH (default /tmp).
lab_serve() {
  scratch=${LAB_SCRATCH:-/tmp}
  echo "lab: ready on $1"
  exec 3<>"$1"
  while :; do
    if ! read -r verb id secs b64 <&3; then
      sleep 0.1  # host not connected: reads see end of file
      continue
    fi
    [ "$verb" = RUN ] || continue
    echo "$b64" | base64 -d >"$scratch/lab.cmd"
    timeout -s KILL "$secs" sh "$scratch/lab.cmd" </dev/null >"$scratch/lab.out" 2>&1
    rc=$?
    echo "OUT $id $(wc -c <"$scratch/lab.out")" >&3
    cat "$scratch/lab.out" >&3
    echo "END $id $rc" >&3
  done
}
