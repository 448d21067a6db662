"""Builds the lab guest's initramfs: busybox, iproute2's ip, ipvsadm, the
shared libraries of every dynamic program, the kernel modules the daemons
need (with their dependency closure) and the project's programs.

Everything is taken from the host: the newest installed kernel that has its
modules, /bin/busybox (busybox-static), /usr/sbin/ip, /usr/sbin/ipvsadm.
"""

import os
import re
import stat
import subprocess

# Modules loaded at boot, in this order. crc32c_generic goes first: ip_vs
# needs a crc32c implementation when it starts and busybox cannot load one
# on demand. dummy gets numdummies=0 so it does not create dummy0 itself.
BOOT_MODULES = [
    ("crc32c_generic", ""),
    ("virtio_pci", ""),
    ("virtio_console", ""),
    ("dummy", "numdummies=0"),
    ("veth", ""),
    ("vsock", ""),
    ("vsock_loopback", ""),
    ("ip_vs", ""),
    ("ip_vs_rr", ""), ("ip_vs_wrr", ""), ("ip_vs_lc", ""), ("ip_vs_wlc", ""),
    ("ip_vs_lblc", ""), ("ip_vs_lblcr", ""), ("ip_vs_dh", ""), ("ip_vs_sh", ""),
    ("ip_vs_sed", ""), ("ip_vs_nq", ""), ("ip_vs_fo", ""), ("ip_vs_ovf", ""),
    ("ip_vs_mh", ""),
]

HOST_PROGRAMS = {"/sbin/ip": "/usr/sbin/ip", "/sbin/ipvsadm": "/usr/sbin/ipvsadm"}


def _version_key(v):
    return [int(x) if x.isdigit() else x for x in re.split(r"(\d+)", v)]


def find_kernel():
    """(version, vmlinuz path) of the newest kernel with installed modules."""
    found = []
    for name in os.listdir("/boot"):
        if not name.startswith("vmlinuz-"):
            continue
        ver = name[len("vmlinuz-"):]
        if os.path.isdir(os.path.join("/lib/modules", ver, "kernel")):
            found.append(ver)
    if not found:
        raise RuntimeError("no kernel in /boot with modules in /lib/modules (install linux-image-amd64)")
    ver = max(found, key=_version_key)
    return ver, os.path.join("/boot", "vmlinuz-" + ver)


def module_closure(kver, modules=None):
    """[(module path, params)] in load order, without repeats, for the given
    [(name, params)] (BOOT_MODULES when none are given)."""
    seen, order = set(), []
    for name, params in BOOT_MODULES if modules is None else modules:
        out = subprocess.run(["modprobe", "-S", kver, "--show-depends", name],
                             check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) < 2 or parts[0] != "insmod":
                continue  # "builtin NAME": nothing to load
            path = parts[1]
            if path in seen:
                continue
            seen.add(path)
            base = os.path.basename(path).split(".ko")[0].replace("-", "_")
            order.append((path, params if base == name else ""))
    return order


def shared_libs(path):
    """The files the dynamic loader needs for an ELF program (empty if static)."""
    out = subprocess.run(["ldd", path], capture_output=True, text=True)
    libs = []
    for line in out.stdout.splitlines():
        m = re.search(r"(/\S+)", line.split("=>")[-1])
        if m and os.path.exists(m.group(1)):
            libs.append(m.group(1))
    return libs


class Cpio:
    """A newc archive written as it is built."""

    def __init__(self, path):
        self.f = open(path, "wb")
        self.ino = 1
        self.dirs = set()

    def _entry(self, name, mode, data=b"", rdev=(0, 0)):
        name_b = name.lstrip("/").encode() + b"\0"
        hdr = "070701" + "".join("%08X" % v for v in [
            self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_b), 0])
        self.ino += 1
        self.f.write(hdr.encode() + name_b)
        self.f.write(b"\0" * ((4 - (110 + len(name_b)) % 4) % 4))
        self.f.write(data)
        self.f.write(b"\0" * ((4 - len(data) % 4) % 4))

    def mkdir(self, path):
        path = path.rstrip("/")
        if not path or path in self.dirs:
            return
        self.mkdir(os.path.dirname(path))
        self.dirs.add(path)
        self._entry(path, stat.S_IFDIR | 0o755)

    def file(self, path, data, mode=0o755):
        self.mkdir(os.path.dirname(path))
        self._entry(path, stat.S_IFREG | mode, data)

    def copy(self, path, src, mode=0o755):
        with open(src, "rb") as f:
            self.file(path, f.read(), mode)

    def symlink(self, path, target):
        self.mkdir(os.path.dirname(path))
        self._entry(path, stat.S_IFLNK | 0o777, target.encode())

    def chardev(self, path, major, minor):
        self.mkdir(os.path.dirname(path))
        self._entry(path, stat.S_IFCHR | 0o600, b"", (major, minor))

    def close(self):
        self._entry("TRAILER!!!", 0)
        self.f.close()


def build(out_path, kver, init_script, programs):
    """Writes the archive. programs maps guest path -> host path."""
    cpio = Cpio(out_path)
    for d in ["/proc", "/sys", "/dev", "/tmp", "/run", "/etc", "/root", "/usr/bin", "/usr/sbin", "/lab/bin"]:
        cpio.mkdir(d)
    cpio.chardev("/dev/console", 5, 1)
    cpio.chardev("/dev/null", 1, 3)
    cpio.file("/init", init_script.encode())
    cpio.file("/etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n", 0o644)
    cpio.file("/etc/group", b"root:x:0:\n", 0o644)

    cpio.copy("/bin/busybox", "/bin/busybox")
    applets = subprocess.run(["/bin/busybox", "--list"], check=True, capture_output=True,
                             text=True).stdout.split()
    wanted = dict(HOST_PROGRAMS)
    wanted.update(programs)
    taken = {os.path.basename(p) for p in wanted}
    for a in applets:
        if a not in taken and a != "busybox":
            cpio.symlink("/bin/" + a, "busybox")
    # The kernel asks /sbin/modprobe for modules it wants on demand.
    cpio.symlink("/sbin/modprobe", "/bin/busybox")

    libs = set()
    for guest, host in sorted(wanted.items()):
        cpio.copy(guest, host)
        libs.update(shared_libs(host))
    for lib in sorted(libs):
        cpio.copy(lib, os.path.realpath(lib))

    mods = module_closure(kver)
    moddir = "/lib/modules/" + kver
    lines = []
    for path, params in mods:
        cpio.copy(path, path, 0o644)
        lines.append((path + " " + params).strip())
    cpio.file("/lab/modules.list", ("\n".join(lines) + "\n").encode(), 0o644)
    # A modules.dep limited to what is on board, for busybox modprobe.
    rel = {os.path.relpath(p, moddir) for p, _ in mods}
    with open(os.path.join(moddir, "modules.dep")) as f:
        dep = [line for line in f if line.split(":")[0] in rel]
    cpio.file(moddir + "/modules.dep", "".join(dep).encode(), 0o644)
    cpio.close()
