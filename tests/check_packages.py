"""Makes the release packages of one build with CPack and checks what each holds.

Linux: a .deb and a .tar.gz with bin/avi-relabel, its manual page, its desktop entry, and
the copyright file (the licence) and changelog in share/doc/avi-relabel.
Windows: a .zip with avi-relabel.exe, README.md and LICENSE. The program taken out of each
package is run once without file names and must print its usage text.
"""

import argparse
import glob
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

# The Windows program writes code page 850 into a pipe, the Linux one UTF-8.
USAGE_START = "Ändert den FOURCC-Code von DivX auf XVID ab."

options = None


def make_packages(out_dir):
    subprocess.run(["cpack", "-B", out_dir], cwd=options.build_dir, check=True,
                   stdout=subprocess.DEVNULL)
    packages = {}
    for name in os.listdir(out_dir):
        path = os.path.join(out_dir, name)
        if os.path.isfile(path):
            packages[".tar.gz" if name.endswith(".tar.gz") else os.path.splitext(name)[1]] = path
    return packages


class PackageCase(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.packages = make_packages(os.path.join(self.dir.name, "out"))
        self.unpacked = os.path.join(self.dir.name, "unpacked")

    def assert_runs(self, program):
        out = subprocess.run(options.runner + [program], stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=120).stdout
        encoding = "cp850" if options.runner else "utf-8"
        self.assertTrue(out.startswith(USAGE_START.encode(encoding)), out)

    def test_packages(self):
        if options.runner:  # the Windows build
            self.assertEqual(sorted(self.packages), [".zip"])
            with zipfile.ZipFile(self.packages[".zip"]) as z:
                names = [n.split("/", 1)[1] for n in z.namelist() if not n.endswith("/")]
                self.assertEqual(sorted(names), ["LICENSE", "README.md", "avi-relabel.exe"])
                z.extractall(self.unpacked)
                for name in ("README.md", "LICENSE"):
                    packed = [n for n in z.namelist() if n.endswith("/" + name)][0]
                    with open(os.path.join(options.source_dir, name), "rb") as f:
                        self.assertEqual(z.read(packed), f.read())
            self.assert_runs(glob.glob(os.path.join(self.unpacked, "*", "avi-relabel.exe"))[0])
            return

        self.assertEqual(sorted(self.packages), [".deb", ".tar.gz"])
        wanted = ["bin/avi-relabel", "share/applications/avi-relabel.desktop",
                  "share/doc/avi-relabel/changelog.gz", "share/doc/avi-relabel/copyright",
                  "share/man/man1/avi-relabel.1.gz"]
        with tarfile.open(self.packages[".tar.gz"]) as t:
            names = [n.split("/", 1)[1] for n in t.getnames() if t.getmember(n).isfile()]
            self.assertEqual(sorted(names), wanted)
        listing = subprocess.run(["dpkg-deb", "--contents", self.packages[".deb"]],
                                 check=True, capture_output=True, text=True).stdout
        files = sorted(line.split()[-1].lstrip("./") for line in listing.splitlines()
                       if not line.startswith("d"))
        self.assertEqual(files, ["usr/" + w for w in wanted])
        subprocess.run(["dpkg-deb", "--extract", self.packages[".deb"], self.unpacked], check=True)
        self.assert_runs(os.path.join(self.unpacked, "usr/bin/avi-relabel"))
        with open(os.path.join(self.unpacked, "usr/share/doc/avi-relabel/copyright")) as f:
            copyright_file = f.read()
        self.assertIn("License: Expat\n MIT License\n .\n Copyright (c) 2026", copyright_file)
        page = subprocess.run(["man", "-l", os.path.join(self.unpacked, "usr/share/man/man1/avi-relabel.1.gz")],
                              capture_output=True, text=True, env=dict(os.environ, MANWIDTH="80"))
        for heading in ("NAME", "DESCRIPTION", "OUTPUT", "EXIT STATUS"):
            self.assertIn(heading, page.stdout)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--runner", action="append", default=[])
    options, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
