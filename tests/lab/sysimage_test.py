#!/usr/bin/python3
"""The systemd image's cache (sysimage.py) without building an image: a
build that fails leaves no entry that looks valid and no temporary
directory; a complete one is found again without a rebuild; builders of
one key take turns; the mirror comes from either apt source format."""

import io
import os
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sysimage  # noqa: E402


class CacheTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        os.environ["BALSA_LAB_CACHE"] = self.dir.name
        self.real_build = sysimage._build
        self.builds = 0

    def tearDown(self):
        sysimage._build = self.real_build
        del os.environ["BALSA_LAB_CACHE"]
        self.dir.cleanup()

    def fake_build(self, fail_after_writing=False, pause=0.0):
        def build(tmp, kver, log):
            self.builds += 1
            with open(os.path.join(tmp, "root.img"), "w") as f:
                f.write("half an image")
            time.sleep(pause)
            if fail_after_writing:
                raise RuntimeError("debootstrap failed")
        sysimage._build = build

    def entries(self):
        return sorted(n for n in os.listdir(self.dir.name) if not n.endswith((".lock", ".log")))

    def test_failed_build_leaves_nothing_that_looks_valid(self):
        self.fake_build(fail_after_writing=True)
        with self.assertRaises(RuntimeError):
            sysimage.ensure("6.1.0-test", out=io.StringIO())
        self.assertEqual(self.entries(), [])  # no entry, no temporary directory
        # The next run builds again, and then keeps what it built.
        self.fake_build()
        path = sysimage.ensure("6.1.0-test", out=io.StringIO())
        self.assertTrue(os.path.isfile(os.path.join(path, "root.img")))
        self.assertEqual(self.entries(), [os.path.basename(path)])
        self.assertEqual(self.builds, 2)

    def test_complete_build_is_found_again(self):
        self.fake_build()
        first = sysimage.ensure("6.1.0-test", out=io.StringIO())
        second = sysimage.ensure("6.1.0-test", out=io.StringIO())
        self.assertEqual(first, second)
        self.assertEqual(self.builds, 1)
        # Another kernel is another image.
        third = sysimage.ensure("6.1.0-other", out=io.StringIO())
        self.assertNotEqual(first, third)
        self.assertEqual(self.builds, 2)

    def test_builders_of_one_key_take_turns(self):
        self.fake_build(pause=0.5)
        paths = []
        threads = [threading.Thread(target=lambda: paths.append(
            sysimage.ensure("6.1.0-test", out=io.StringIO()))) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(set(paths)), 1)
        self.assertEqual(self.builds, 1)

    def test_leftovers_of_a_killed_build_are_removed(self):
        key = "systemd-" + sysimage.image_key("6.1.0-test")
        os.makedirs(os.path.join(self.dir.name, ".%s.tmp-killed/root/etc" % key))
        os.makedirs(os.path.join(self.dir.name, ".base-0123456789abcdef.tmp-killed/root"))
        self.fake_build()
        path = sysimage.ensure("6.1.0-test", out=io.StringIO())
        self.assertEqual(self.entries(), [os.path.basename(path)])


class MirrorTest(unittest.TestCase):
    CASES = [
        # (file name, text, the mirror chosen for bookworm)
        ("debian.sources",
         "Types: deb\n# http://snapshot.debian.org/archive/debian/20250520T000000Z\n"
         "URIs: http://mirror.example/debian\nSuites: bookworm bookworm-updates\nComponents: main\n\n"
         "Types: deb\nURIs: http://security.example/debian-security\nSuites: bookworm-security\n",
         "http://mirror.example/debian"),
        ("sources.list",
         "deb [arch=amd64 signed-by=/k.gpg] https://other.example/debian bookworm main\n"
         "deb https://packages.cloud.google.com/apt cloud-sdk-bookworm main\n",
         "https://other.example/debian"),
        ("third.list", "deb https://deb.nodesource.com/node_20.x nodistro main\n",
         sysimage.FALLBACK_MIRROR),
        ("old.list", "deb http://archive.example/debian bullseye main\n", sysimage.FALLBACK_MIRROR),
    ]

    def test_mirror(self):
        with tempfile.TemporaryDirectory() as d:
            for name, text, want in self.CASES:
                path = os.path.join(d, name)
                with open(path, "w") as f:
                    f.write(text)
                with self.subTest(name=name):
                    self.assertEqual(sysimage.debian_mirror("bookworm", [path]), want)


if __name__ == "__main__":
    unittest.main()
