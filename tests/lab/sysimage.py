"""The lab's second guest image: a minimal Debian userland with systemd as
init, built from Debian packages (debootstrap --variant=minbase plus the
packages in image/packages.txt) into an ext4 disk image, and the small
first-stage initramfs that mounts it and hands over to systemd.

The image is built once and cached outside the source tree, in
${BALSA_LAB_CACHE:-${XDG_CACHE_HOME:-~/.cache}/balsa-lab}/systemd-<key>/,
where the key hashes everything the image is made of: the package list,
this script, the image's own files (image/, control.sh), the kernel's
modules chosen for the guest, the kernel version, the release and the
mirror. debootstrap's result is cached as well (base-<key>.tar, the key
a hash of its command line), so a change to the image's own files costs
seconds, not a new debootstrap. Every build happens in a temporary
directory next to the entry and is renamed into place only when it is
complete, so an interrupted build never leaves an entry that looks valid;
builders of the same key take turns (a lock file).

Needs root (debootstrap's chroot), debootstrap, e2fsprogs (mkfs.ext4 -d)
and kmod (depmod); the packages come from the host's Debian mirror (the
one its apt sources name for its release).
"""

import ctypes
import fcntl
import glob
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import initramfs  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
IMAGE_SRC = os.path.join(HERE, "image")
# Files whose text is part of the image (or decides how it is built).
KEY_FILES = [os.path.abspath(__file__), os.path.join(HERE, "control.sh"),
             os.path.join(IMAGE_SRC, "packages.txt"), os.path.join(IMAGE_SRC, "lab-control"),
             os.path.join(IMAGE_SRC, "lab-control.service")]
# The first stage needs the disk and its file system; ext4 asks for crc32c
# when it mounts, which busybox cannot load on demand.
STAGE1_MODULES = [("crc32c_generic", ""), ("virtio_pci", ""), ("virtio_blk", ""), ("ext4", "")]
# Loaded at boot: what the lab itself needs (the ports, vsock loopback).
# The daemons' modules (ip_vs and its schedulers, dummy, veth: the busybox
# list's closure) are on the disk with a depmod index but not loaded, and
# have no options set: balsard's modprobe or the kernel's on-demand loading
# brings them in, as on a stock guest, so a unit that forbids loading
# modules shows here.
BOOT_MODULES = ["virtio_console", "vsock", "vsock_loopback"]
# Timers and gettys of a full system that only take the guest's CPU.
# (ipvsadm.service: the package's script that saves and restores tables.)
MASKED_UNITS = ["apt-daily.timer", "apt-daily-upgrade.timer", "dpkg-db-backup.timer",
                "e2scrub_all.timer", "e2scrub_reap.service", "fstrim.timer", "ipvsadm.service",
                "getty@.service", "serial-getty@.service", "getty-static.service"]
FALLBACK_MIRROR = "http://deb.debian.org/debian"
STALE_DAYS = 14  # entries unused this long are removed when another is built


def cache_root():
    if os.environ.get("BALSA_LAB_CACHE"):
        return os.environ["BALSA_LAB_CACHE"]
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "balsa-lab")


def packages():
    with open(os.path.join(IMAGE_SRC, "packages.txt")) as f:
        return [w for line in f for w in line.split("#")[0].split()]


def image_key(kver):
    h = hashlib.sha256()
    h.update(("kernel %s\nmodules %r\n" % (kver, initramfs.BOOT_MODULES)).encode())
    h.update(" ".join(_debootstrap_cmd("ROOT")).encode())
    for path in KEY_FILES:
        with open(path, "rb") as f:
            h.update(b"%s %d\n" % (os.path.basename(path).encode(), os.fstat(f.fileno()).st_size))
            h.update(f.read())
    return h.hexdigest()[:16]


def release_codename():
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    raise RuntimeError("no VERSION_CODENAME in /etc/os-release")


def debian_mirror(codename, paths=None):
    """The URI of the host's apt source for its release's main archive
    (one-line and deb822 formats; paths: the apt source files, the host's
    by default), else Debian's own mirror."""
    if paths is None:
        paths = sorted(glob.glob("/etc/apt/sources.list") + glob.glob("/etc/apt/sources.list.d/*"))
    entries = []  # (uris, suites)
    for path in paths:
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        if path.endswith(".sources"):
            for stanza in re.split(r"\n\s*\n", text):
                fields = {}
                for line in stanza.splitlines():
                    if line.startswith("#") or ":" not in line:
                        continue
                    k, v = line.split(":", 1)
                    fields[k.strip().lower()] = v.split()
                if "deb" in fields.get("types", []):
                    entries.append((fields.get("uris", []), fields.get("suites", [])))
        elif path.endswith(".list"):
            for line in text.splitlines():
                words = re.sub(r"\[[^]]*\]", " ", line.split("#")[0]).split()
                if len(words) >= 3 and words[0] == "deb":
                    entries.append(([words[1]], [words[2]]))
    for uris, suites in entries:
        if codename in suites:
            for uri in uris:
                if uri.startswith(("http://", "https://")) and uri.rstrip("/").endswith("/debian"):
                    return uri
    return FALLBACK_MIRROR


def _debootstrap_cmd(root):
    codename = release_codename()
    return ["debootstrap", "--variant=minbase", "--components=main",
            "--include=" + ",".join(packages()), codename, root, debian_mirror(codename)]


def _locked(path):
    """An open lock file, held until closed; waits while another process holds it."""
    lock = open(path, "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def _mounts_under(path):
    path = os.path.realpath(path)
    found = []
    with open("/proc/self/mounts") as f:
        for line in f:
            mnt = line.split()[1].replace("\\040", " ")
            if mnt == path or mnt.startswith(path + "/"):
                found.append(mnt)
    return found


def _remove_tree(path):
    """Removes a (partial) build directory, unmounting whatever debootstrap
    left mounted in it first, so rm never walks into the host's /proc or /dev."""
    for mnt in sorted(_mounts_under(path), key=len, reverse=True):
        subprocess.run(["umount", "-l", mnt], stderr=subprocess.DEVNULL)
    if _mounts_under(path):
        raise RuntimeError("cannot unmount what is mounted under %s" % path)
    shutil.rmtree(path, ignore_errors=True)


def _die_with_parent():
    # PR_SET_PDEATHSIG: a build killed (a CTest time-out) takes its
    # debootstrap with it instead of leaving it writing into a directory
    # that the next build removes.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)


def _run(cmd, log, **kw):
    log.write("$ %s\n" % " ".join(cmd))
    log.flush()
    subprocess.run(cmd, check=True, stdout=log, stderr=subprocess.STDOUT, preexec_fn=_die_with_parent, **kw)


def _symlink(target, link):
    os.makedirs(os.path.dirname(link), exist_ok=True)
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(target, link)


def _write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def _install_modules(root, kver, log):
    """The modules the daemons and the lab need, with their dependencies and
    a depmod index for kmod's modprobe (and the kernel's on-demand loading);
    the lab's own loaded at boot by systemd-modules-load."""
    moddir = "/lib/modules/" + kver
    for path, _ in initramfs.module_closure(kver):
        dest = root + path
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy2(path, dest)
    for name in ("modules.order", "modules.builtin", "modules.builtin.modinfo"):
        if os.path.exists(os.path.join(moddir, name)):
            shutil.copy2(os.path.join(moddir, name), root + moddir + "/" + name)
    _run(["depmod", "-b", root, kver], log)
    _write(root + "/etc/modules-load.d/lab.conf",
           "# The lab's own kernel modules (the daemons load theirs).\n" +
           "".join(name + "\n" for name in BOOT_MODULES))


def _customise(root, kver, log):
    _write(root + "/etc/hostname", "lab\n")
    _write(root + "/etc/hosts", "127.0.0.1 localhost\n127.0.1.1 lab\n")
    # Empty: systemd makes a transient machine id at every boot.
    _write(root + "/etc/machine-id", "", 0o444)
    _symlink("/lib/systemd/system/multi-user.target", root + "/etc/systemd/system/default.target")
    for unit in MASKED_UNITS:
        _symlink("/dev/null", root + "/etc/systemd/system/" + unit)
    _write(root + "/etc/systemd/journald.conf.d/lab.conf", "[Journal]\nStorage=volatile\n")
    # The control channel.
    lib = root + "/usr/local/lib/lab/"
    os.makedirs(lib, exist_ok=True)
    shutil.copy(os.path.join(HERE, "control.sh"), lib + "control.sh")
    shutil.copy(os.path.join(IMAGE_SRC, "lab-control"), lib + "lab-control")
    os.chmod(lib + "lab-control", 0o755)
    shutil.copy(os.path.join(IMAGE_SRC, "lab-control.service"), root + "/etc/systemd/system/")
    _symlink("../lab-control.service", root + "/etc/systemd/system/multi-user.target.wants/lab-control.service")
    os.makedirs(root + "/lab", exist_ok=True)
    _install_modules(root, kver, log)
    for pattern in ("/var/cache/apt/archives/*.deb", "/var/cache/apt/*.bin", "/var/lib/apt/lists/*_*"):
        for f in glob.glob(root + pattern):
            os.unlink(f)


def _tree_bytes(root):
    out = subprocess.run(["du", "-sxb", root], check=True, capture_output=True, text=True).stdout
    return int(out.split()[0])


def _base(cache, log):
    """debootstrap's tree as a tar file in the cache, made when missing."""
    key = hashlib.sha256(" ".join(_debootstrap_cmd("ROOT")).encode()).hexdigest()[:16]
    tar = os.path.join(cache, "base-%s.tar" % key)
    with _locked(tar + ".lock"):
        if not os.path.exists(tar):
            tmp = tempfile.mkdtemp(prefix=".base-%s.tmp-" % key, dir=cache)
            try:
                root = os.path.join(tmp, "root")
                _run(_debootstrap_cmd(root), log)
                if _mounts_under(root):
                    raise RuntimeError("debootstrap left mounts under %s" % root)
                _run(["tar", "-C", root, "--numeric-owner", "--xattrs", "--xattrs-include=*",
                      "-cf", os.path.join(tmp, "base.tar"), "."], log)
                os.rename(os.path.join(tmp, "base.tar"), tar)
            finally:
                _remove_tree(tmp)
        os.utime(tar)  # in use: not pruned
    return tar


def _build(tmp, kver, log):
    root = os.path.join(tmp, "root")
    os.makedirs(root)
    cache = os.path.dirname(tmp)
    t0 = time.monotonic()
    base = _base(cache, log)
    _run(["tar", "-C", root, "--numeric-owner", "--xattrs", "--xattrs-include=*", "-xpf", base], log)
    t1 = time.monotonic()
    _customise(root, kver, log)
    if _mounts_under(root):
        raise RuntimeError("debootstrap left mounts under %s" % root)
    # Room for the scenarios' packages, logs and scratch files.
    size_kib = (_tree_bytes(root) * 5 // 4 + 512 * 1024 * 1024) // 1024
    _run(["mkfs.ext4", "-q", "-F", "-L", "lab-root", "-d", root,
          os.path.join(tmp, "root.img"), "%dk" % size_kib], log)
    t2 = time.monotonic()
    _remove_tree(root)
    _write(os.path.join(tmp, "image.txt"),
           "kernel %s\ndebootstrap %s\nbase %s: %.0f s; image %.0f s\n" %
           (kver, " ".join(_debootstrap_cmd("ROOT")), os.path.basename(base), t1 - t0, t2 - t1))


def _prune(cache, keep):
    """Removes images and bases unused for STALE_DAYS, and partial builds
    of this key (its lock is held) and of bases nobody is building."""
    now = time.time()
    for entry in glob.glob(os.path.join(cache, "systemd-*")) + glob.glob(os.path.join(cache, "base-*.tar")):
        if os.path.basename(entry) == keep or entry.endswith((".lock", ".log")):
            continue
        used = os.path.join(entry, "used")
        try:
            age = now - os.path.getmtime(used if os.path.exists(used) else entry)
        except OSError:
            continue
        if age > STALE_DAYS * 86400:
            if os.path.isdir(entry):
                _remove_tree(entry)
            else:
                os.unlink(entry)
            for extra in (".lock", ".build.log"):
                if os.path.exists(entry + extra):
                    os.unlink(entry + extra)
    for partial in glob.glob(os.path.join(cache, ".%s.tmp-*" % keep)):
        _remove_tree(partial)
    for partial in glob.glob(os.path.join(cache, ".base-*.tmp-*")):
        base = os.path.basename(partial)[1:].split(".tmp-")[0]
        with open(os.path.join(cache, base + ".tar.lock"), "w") as lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                continue  # being built now
            _remove_tree(partial)


def ensure(kver, out=sys.stderr):
    """The directory of the complete image for this kernel (root.img in it),
    built first when the cache has none."""
    cache = cache_root()
    os.makedirs(cache, exist_ok=True)
    name = "systemd-" + image_key(kver)
    final = os.path.join(cache, name)
    with _locked(os.path.join(cache, name + ".lock")):  # another builder of this key finishes first
        if not os.path.exists(os.path.join(final, "root.img")):
            if os.geteuid() != 0:
                raise RuntimeError("building the systemd image needs root (debootstrap)")
            _prune(cache, name)
            logpath = os.path.join(cache, name + ".build.log")
            out.write("lab: building the systemd image %s (log %s)\n" % (final, logpath))
            out.flush()
            t0 = time.monotonic()
            tmp = tempfile.mkdtemp(prefix=".%s.tmp-" % name, dir=cache)
            try:
                with open(logpath, "w") as log:
                    _build(tmp, kver, log)
                os.rename(tmp, final)
            except BaseException:
                _remove_tree(tmp)
                raise
            out.write("lab: systemd image built in %.0f s\n" % (time.monotonic() - t0))
        with open(os.path.join(final, "used"), "w"):
            pass
    return final


def build_stage1(out_path, kver, files):
    """The first-stage initramfs: busybox, the block and ext4 modules, and
    the session's files (guest path -> host path, every one under /lab/),
    which it copies onto the disk before systemd starts."""
    cpio = initramfs.Cpio(out_path)
    for d in ["/proc", "/sys", "/dev", "/newroot", "/lab"]:
        cpio.mkdir(d)
    cpio.chardev("/dev/console", 5, 1)
    cpio.chardev("/dev/null", 1, 3)
    with open(os.path.join(IMAGE_SRC, "stage1.sh"), "rb") as f:
        cpio.file("/init", f.read())
    cpio.copy("/bin/busybox", "/bin/busybox")
    applets = subprocess.run(["/bin/busybox", "--list"], check=True, capture_output=True,
                             text=True).stdout.split()
    for a in applets:
        if a != "busybox":
            cpio.symlink("/bin/" + a, "busybox")
    lines = []
    for path, params in initramfs.module_closure(kver, STAGE1_MODULES):
        cpio.copy(path, path, 0o644)
        lines.append((path + " " + params).strip())
    cpio.file("/lab-stage1/modules.list", ("\n".join(lines) + "\n").encode(), 0o644)
    for guest, host in sorted(files.items()):
        if not guest.startswith("/lab/"):
            raise RuntimeError("the systemd image takes files under /lab/ only, not %s" % guest)
        cpio.copy(guest, host, os.stat(host).st_mode & 0o777)
    cpio.close()


def main():
    """sysimage.py: builds (or finds) the cached image for the newest kernel
    and prints its directory."""
    kver, _ = initramfs.find_kernel()
    t0 = time.monotonic()
    path = ensure(kver)
    print("lab: systemd image %s ready in %.1f s" % (path, time.monotonic() - t0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
