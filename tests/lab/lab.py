#!/usr/bin/python3
"""The guest lab: boots the host's own kernel under QEMU (TCG) with a busybox
initramfs, or with a Debian userland that runs systemd as init (--image
systemd, see sysimage.py), and runs commands in it.

  lab.py start  --session DIR [--image busybox|systemd] [--manifest FILE] [--put GUEST=HOST]...
                [--daemon CMD]...
  lab.py exec   --session DIR [--timeout S] [--log NAME] -- PROGRAM ARGS...
  lab.py shell  --session DIR [--timeout S] -- 'shell text'
  lab.py shell  --session DIR [--timeout S] --file SCRIPT
  lab.py host   --session DIR [--timeout S] -- HOST_PROGRAM ARGS...
  lab.py stop   --session DIR
  lab.py serve  --session DIR [--image ...] [--manifest FILE] [--put ...] [--daemon CMD]...
  lab.py image  --session DIR --image systemd

A session is one boot; its directory keeps the initramfs, the guest console
(console.log), the output of every command (logs/NAME.log) and the QEMU
process id. The guest's virtio serial port "kubeproxy.agent.channel.20" has
its host end at the Unix socket named in DIR/serial.path. Every boot has a
lifetime after which QEMU is killed from both sides; stop kills it at once.
Both images answer the same control channel (control.sh) on the port
"lab.control"; the systemd image runs it as the unit lab-control.service.
"""

import argparse
import base64
import os
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import initramfs  # noqa: E402
import sysimage  # noqa: E402

SERIAL_NAME = "kubeproxy.agent.channel.20"
BOOT_TIMEOUT = 180       # seconds until the guest answers its first command
SYSTEMD_BOOT_TIMEOUT = 420  # the same, systemd image (a whole system starts)
DEFAULT_LIFETIME = 1800  # seconds a boot may live at most
SERVE_LIFETIME = 86400   # the same for a guest served for manual use


def session_file(args, name):
    return os.path.join(args.session, name)


def read_text(path, default=""):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return default


def socket_dir(session):
    """Unix socket paths are limited to 107 bytes; long build paths get a
    short directory under /tmp instead."""
    if len(os.path.join(session, "control.sock")) < 100:
        return session
    return tempfile.mkdtemp(prefix="balsa-lab-")


def qemu_alive(session):
    pid = read_text(os.path.join(session, "qemu.pid"))
    if not pid.isdigit():
        return None
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            cmdline = f.read()
    except OSError:
        return None
    # Only a QEMU of this very session counts (process ids are reused).
    marker = os.path.join(session, "console.log").encode()
    return int(pid) if b"qemu-system" in cmdline and marker in cmdline else None


def kill_qemu(session):
    pid = qemu_alive(session)
    if pid is None:
        return
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return
    for _ in range(100):
        if qemu_alive(session) is None:
            return
        time.sleep(0.05)


def guest_files(args):
    files = {}
    if args.manifest:
        with open(args.manifest) as f:
            for line in f:
                line = line.strip()
                if line:
                    host = line
                    files["/lab/bin/" + os.path.basename(host)] = host
    for item in args.put or []:
        guest, _, host = item.partition("=")
        if not host:
            host, guest = guest, "/lab/bin/" + os.path.basename(guest)
        files[guest] = host
    # A program that is not built is left out (its scenario then fails on its
    # own) rather than failing every scenario of the boot.
    for guest, host in list(files.items()):
        if not os.path.exists(host):
            sys.stderr.write("lab: warning: %s is not built; left out of the guest\n" % host)
            del files[guest]
    return files


def daemon_lines(daemons):
    lines = []
    for i, cmd in enumerate(daemons or []):
        # As init would: detached, output on the console, no controlling input.
        lines.append('echo "lab: starting daemon %d: %s"' % (i, cmd.replace('"', "'")))
        lines.append("( %s ) </dev/null >/dev/console 2>&1 &" % cmd)
    return "\n".join(lines)


def spawn_watchdog(session, pid, lifetime):
    """A detached process that kills QEMU when the boot outlives its lifetime."""
    if os.fork() != 0:
        return
    os.setsid()
    if os.fork() != 0:
        os._exit(0)
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    deadline = time.monotonic() + lifetime
    while time.monotonic() < deadline:
        if qemu_alive(session) != pid:
            os._exit(0)
        time.sleep(1)
    kill_qemu(session)
    os._exit(0)


def start(args):
    os.makedirs(args.session, exist_ok=True)
    kill_qemu(args.session)  # a boot left over from an aborted run
    os.makedirs(session_file(args, "logs"), exist_ok=True)
    kver, vmlinuz = initramfs.find_kernel()
    append = "console=ttyS0 panic=-1 oops=panic loglevel=4 rdinit=/init"
    initrd = session_file(args, "initramfs.cpio")
    disk = []
    if args.image == "systemd":
        if args.daemon:
            raise SystemExit("lab: --daemon is for the busybox image; the systemd image starts units")
        t0 = time.monotonic()
        image = sysimage.ensure(kver)
        print("lab: systemd image %s (%.1f s)" % (image, time.monotonic() - t0))
        sysimage.build_stage1(initrd, kver, guest_files(args))
        # snapshot=on: the guest's writes go to a temporary overlay, the
        # cached image stays as built (and may serve several boots at once).
        disk = ["-drive", "file=%s,format=raw,if=virtio,snapshot=on" % os.path.join(image, "root.img")]
        append += " lab.lifetime=%d" % args.lifetime
    else:
        here = os.path.dirname(os.path.abspath(__file__))
        init = open(os.path.join(here, "init.sh")).read()
        init = (init.replace("@LIFETIME@", str(args.lifetime)).replace("@DAEMONS@", daemon_lines(args.daemon))
                .replace("@CONTROL@", open(os.path.join(here, "control.sh")).read()))
        initramfs.build(initrd, kver, init, guest_files(args))

    sdir = socket_dir(args.session)
    serial = os.path.join(sdir, "serial.sock")
    control = os.path.join(sdir, "control.sock")
    for p in (serial, control):
        if os.path.exists(p):
            os.unlink(p)
    console = session_file(args, "console.log")
    cmd = [
        "qemu-system-x86_64", "-accel", "tcg", "-cpu", "max", "-m", "1024", "-smp", "1",
        "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
        "-kernel", vmlinuz, "-initrd", initrd, "-append", append,
        "-chardev", "file,id=con,path=" + console, "-serial", "chardev:con",
        "-device", "virtio-serial-pci",
        "-chardev", "socket,id=ch0,path=%s,server=on,wait=off" % serial,
        "-device", "virtserialport,chardev=ch0,name=" + SERIAL_NAME,
        "-chardev", "socket,id=ctl,path=%s,server=on,wait=off" % control,
        "-device", "virtserialport,chardev=ctl,name=lab.control",
    ] + disk
    with open(session_file(args, "qemu.log"), "w") as qlog:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=qlog, stderr=qlog,
                                start_new_session=True)
    with open(session_file(args, "qemu.pid"), "w") as f:
        f.write(str(proc.pid))
    for name, value in (("serial.path", serial), ("control.path", control), ("kernel", kver),
                        ("image", args.image)):
        with open(session_file(args, name), "w") as f:
            f.write(value + "\n")
    spawn_watchdog(args.session, proc.pid, args.lifetime + 30)

    t0 = time.monotonic()
    boot_timeout = SYSTEMD_BOOT_TIMEOUT if args.image == "systemd" else BOOT_TIMEOUT
    rc, out = run_in_guest(args.session, "true", 30, boot_timeout, proc)
    if rc != 0:
        kill_qemu(args.session)
        sys.stderr.write("lab: guest did not come up (%s); console: %s\n%s\nqemu: %s\n" %
                         (out.strip(), console, tail(console), tail(session_file(args, "qemu.log"))))
        return 1
    print("lab: guest %s up in %.1f s; serial port socket %s" % (kver, time.monotonic() - t0, serial))
    if args.image == "systemd":
        return wait_system_running(args, proc, t0)
    return 0


def wait_system_running(args, proc, t0):
    """Waits until systemd has finished starting the system. A unit that
    failed is named (the scenarios decide whether it matters)."""
    rc, out = run_in_guest(args.session, "systemctl is-system-running --wait; systemctl --failed --no-legend",
                           SYSTEMD_BOOT_TIMEOUT, SYSTEMD_BOOT_TIMEOUT + 30, proc)
    state = out.split("\n", 1)[0].strip()
    if rc < 0 or state not in ("running", "degraded"):
        kill_qemu(args.session)
        sys.stderr.write("lab: systemd did not finish starting the system (%s)\nconsole:\n%s\n" %
                         (out.strip(), tail(session_file(args, "console.log"))))
        return 1
    print("lab: system %s in %.1f s after QEMU started" % (state, time.monotonic() - t0))
    if state != "running":
        print("lab: failed units:\n" + out.split("\n", 1)[1])
    return 0


def image(args):
    """Builds the systemd image into the cache (when it is not there yet)."""
    if args.image != "systemd":
        raise SystemExit("lab: image needs --image systemd (the busybox image is built at every start)")
    kver, _ = initramfs.find_kernel()
    t0 = time.monotonic()
    path = sysimage.ensure(kver, sys.stdout)
    print("lab: systemd image %s for kernel %s ready in %.1f s" % (path, kver, time.monotonic() - t0))
    return 0


def tail(path, n=60):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-n:])
    except OSError:
        return ""


def qemu_gone(session, proc):
    """Why QEMU is not running, or None while it runs."""
    if proc is not None:
        rc = proc.poll()
        return None if rc is None else "QEMU exited with status %d" % rc
    return None if qemu_alive(session) is not None else "QEMU is not running"


def connect(session, deadline, proc=None):
    path = read_text(os.path.join(session, "control.path"))
    while True:
        gone = qemu_gone(session, proc)
        if gone:
            return None, gone
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        try:
            s.connect(path)
            return s, ""
        except OSError as e:
            s.close()
            if time.monotonic() > deadline:
                return None, "cannot connect to %s: %s" % (path, e)
            time.sleep(0.1)


def run_in_guest(session, script, secs, wait, proc=None):
    """Runs shell text in the guest. Returns (status, output); status is
    negative when the guest could not be reached or did not answer."""
    deadline = time.monotonic() + wait
    s, err = connect(session, deadline, proc)
    if s is None:
        return -1, err
    cid = "%d%d" % (os.getpid(), int(time.monotonic() * 1000))
    line = "RUN %s %d %s\n" % (cid, secs, base64.b64encode(script.encode()).decode())
    buf = b""
    out = b""
    try:
        s.sendall(line.encode())
        while True:
            gone = qemu_gone(session, proc)
            if gone:
                return -1, gone
            left = deadline - time.monotonic()
            if left <= 0:
                return -1, "no answer from the guest in time"
            s.settimeout(min(left, 1.0))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                return -1, "control connection closed"
            buf += chunk
            while True:
                nl = buf.find(b"\n")
                if nl < 0:
                    break
                fields = buf[:nl].split()
                if len(fields) == 3 and fields[0] == b"OUT" and fields[1].decode() == cid:
                    n = int(fields[2])
                    if len(buf) < nl + 1 + n:
                        break  # wait for the whole output
                    out = buf[nl + 1:nl + 1 + n]
                    buf = buf[nl + 1 + n:]
                    continue
                buf = buf[nl + 1:]
                if len(fields) == 3 and fields[0] == b"END" and fields[1].decode() == cid:
                    return int(fields[2]), out.decode(errors="replace")
    finally:
        s.close()


def exec_cmd(args):
    if not args.command and not args.file:
        raise SystemExit("lab: exec needs a command")
    if args.file:
        with open(args.file) as f:
            script = f.read()
    elif args.shell:
        script = args.command[0]
    else:
        script = shlex.join(args.command)
    rc, out = run_in_guest(args.session, script, args.timeout, args.timeout + 30)
    if args.log:
        with open(os.path.join(args.session, "logs", args.log + ".log"), "w") as f:
            f.write("$ %s\n%s\n[status %d]\n" % (script, out, rc))
    sys.stdout.write(out)
    if rc < 0:
        sys.stderr.write("lab: %s\nlab: guest console %s (last lines):\n%s\n" %
                         (out, os.path.join(args.session, "console.log"),
                          tail(os.path.join(args.session, "console.log"), 30)))
        return 2
    if rc == 137:
        sys.stderr.write("lab: guest command killed after %d s\n" % args.timeout)
    return rc


def stop(args):
    kill_qemu(args.session)
    sdir = os.path.dirname(read_text(session_file(args, "control.path")))
    if sdir.startswith(os.path.join(tempfile.gettempdir(), "balsa-lab-")):
        for name in ("serial.sock", "control.sock"):
            try:
                os.unlink(os.path.join(sdir, name))
            except OSError:
                pass
        try:
            os.rmdir(sdir)
        except OSError:
            pass
    return 0


def host(args):
    """Runs a host-side scenario program against the running guest."""
    if not args.command:
        raise SystemExit("lab: host needs a command")
    if qemu_alive(args.session) is None:
        sys.stderr.write("lab: the guest is not running (run the lab.boot test first)\n")
        return 2
    env = dict(os.environ)
    env["LAB_SESSION"] = args.session
    env["LAB_SERIAL_SOCKET"] = read_text(session_file(args, "serial.path"))
    env["LAB_EXEC"] = "%s %s exec --session %s" % (
        sys.executable, os.path.abspath(__file__), shlex.quote(args.session))
    proc = subprocess.Popen(args.command, env=env, start_new_session=True)
    try:
        rc = proc.wait(timeout=args.timeout)
    except subprocess.TimeoutExpired:
        sys.stderr.write("lab: host program killed after %d s\n" % args.timeout)
        rc = 124
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)  # the program and whatever it left behind
        except ProcessLookupError:
            pass
        proc.wait()
    if rc != 0:
        sys.stderr.write("lab: guest console %s (last lines):\n%s\n" %
                         (session_file(args, "console.log"), tail(session_file(args, "console.log"), 30)))
    return rc


def serve(args):
    rc = start(args)
    if rc != 0:
        return rc
    print("lab: serial port socket: %s" % read_text(session_file(args, "serial.path")))
    print("lab: guest console: %s; press Ctrl-C to stop" % session_file(args, "console.log"))
    sys.stdout.flush()
    stopping = []
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    try:
        while not stopping and qemu_alive(args.session) is not None:
            time.sleep(0.5)
    finally:
        stop(args)
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("mode", choices=["start", "exec", "shell", "host", "stop", "serve", "image"])
    p.add_argument("--session", required=True, help="session directory")
    p.add_argument("--image", choices=["busybox", "systemd"], default="busybox",
                   help="start/serve: the guest's userland (default busybox)")
    p.add_argument("--manifest", help="file listing host programs, one a line, put in /lab/bin")
    p.add_argument("--put", action="append", help="GUEST_PATH=HOST_PATH (or HOST_PATH for /lab/bin)")
    p.add_argument("--daemon", action="append", help="command started in the background at boot")
    p.add_argument("--lifetime", type=int, help="seconds a boot lives at most (default %d; serve: %d)" %
                   (DEFAULT_LIFETIME, SERVE_LIFETIME))
    p.add_argument("--timeout", type=int, default=120, help="seconds a guest command may run")
    p.add_argument("--file", help="shell: run this script file in the guest")
    p.add_argument("--log", help="save the command's output as logs/NAME.log")
    argv = sys.argv[1:]
    command = []
    if "--" in argv:
        i = argv.index("--")
        argv, command = argv[:i], argv[i + 1:]
    args = p.parse_args(argv)
    args.command = command
    args.session = os.path.abspath(args.session)
    args.shell = args.mode == "shell"
    if args.lifetime is None:
        args.lifetime = SERVE_LIFETIME if args.mode == "serve" else DEFAULT_LIFETIME
    return {"start": start, "exec": exec_cmd, "shell": exec_cmd, "host": host, "stop": stop,
            "serve": serve, "image": image}[args.mode](args)


if __name__ == "__main__":
    sys.exit(main())
