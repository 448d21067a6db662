#!/usr/bin/python3
"""Host-side lab scenario: an echo through the guest's virtio serial port.

Connects to the host end first (while nobody is connected the guest end
reads end-of-file), then starts `cat` on the guest end of port "kubeproxy.agent.channel.20" copying
what it reads back to the port, sends bytes into the host end (the Unix
socket in LAB_SERIAL_SOCKET) and expects them back unchanged.
"""

import os
import shlex
import socket
import subprocess
import sys
import time

GUEST_ECHO = r'''
for p in /sys/class/virtio-ports/*; do
  [ "$(cat $p/name)" = kubeproxy.agent.channel.20 ] && port=/dev/$(basename $p)
done
( exec 4<>"$port"; exec cat <&4 >&4 ) >/dev/null 2>&1 &
echo $! >/tmp/serial_echo.pid
'''
GUEST_STOP = "kill $(cat /tmp/serial_echo.pid) 2>/dev/null; rm -f /tmp/serial_echo.pid; true"


def guest(script):
    cmd = shlex.split(os.environ["LAB_EXEC"]) + ["--timeout", "30", "--"] + ["sh", "-c", script]
    return subprocess.run(cmd, timeout=90).returncode


def main():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.environ["LAB_SERIAL_SOCKET"])
    s.settimeout(1.0)
    if guest(GUEST_ECHO) != 0:
        print("could not start the guest echo")
        return 1
    try:
        payload = bytes(range(256)) * 64  # 16 KiB, every byte value
        got = b""
        deadline = time.monotonic() + 60
        sent = 0
        while len(got) < len(payload) and time.monotonic() < deadline:
            if sent < len(payload):
                sent += s.send(payload[sent:sent + 4096])
            try:
                got += s.recv(65536)
            except socket.timeout:
                pass
        s.close()
        if got != payload:
            print("echo mismatch: sent %d bytes, got %d back" % (len(payload), len(got)))
            return 1
        print("echoed %d bytes through the serial port" % len(got))
        return 0
    finally:
        guest(GUEST_STOP)


if __name__ == "__main__":
    sys.exit(main())
