"""The requests avi-relabel makes of a share: on tests/share_fs, a file system that
counts every request the kernel sends it and keeps no attribute or entry in the
kernel's caches (as a share whose client caches nothing, where each is a round trip),
a run over films of each kind must make no more requests per file than the most a
correct tool needs: a DivX film 9, an XVID film 6, a file that ends before the first
code 2; and every film must come out right.

Usage: check_share_requests.py --binary PROGRAM --share-fs SHARE_FS [unittest options]
Needs FUSE (/dev/fuse and fusermount3) and root, for the mount.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
from harness import CHANGED, NOT_DIVX, Program, avi_bytes, relabelled  # noqa: E402

options = None
# Requests the kernel sends without the program waiting for their answer.
NOT_WAITED = {"RELEASE", "FORGET"}


def count_requests(binary, files, names):
    """Serves files ({name: bytes}) on share_fs, runs binary on names there; returns the
    program's output, the requests it waited for ({kind: count}) and what the share
    holds afterwards."""
    with tempfile.TemporaryDirectory(prefix="avi-relabel-share-") as folder:
        start, mount = os.path.join(folder, "start"), os.path.join(folder, "mount")
        counts = os.path.join(folder, "counts")
        os.mkdir(start)
        os.mkdir(mount)
        for name, data in files.items():
            with open(os.path.join(start, name), "wb") as f:
                f.write(data)
        server = subprocess.Popen([options.share_fs, "0", start, mount, counts],
                                  stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            while not os.path.ismount(mount):
                if server.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("share_fs did not mount")
                time.sleep(0.02)
            out, _ = Program(binary).run([n.encode() for n in names], cwd=mount)
        finally:
            subprocess.run(["fusermount3", "-u", mount])
            server.wait(timeout=60)
        with open(counts) as f:
            waited = {kind: int(n) for kind, n in (line.split() for line in f)
                      if kind not in NOT_WAITED}
        held = {}
        for name in files:
            with open(os.path.join(start, name), "rb") as f:
                held[name] = f.read()
        return out, waited, held


class ShareRequestsCase(unittest.TestCase):

    def test_requests_per_file_on_a_share_that_caches_nothing(self):
        program = Program(options.binary)
        kinds = [  # kind, bytes, the line, bytes afterwards, most requests per file
            ("divx", avi_bytes(), CHANGED, relabelled(avi_bytes()), 9),
            ("xvid", avi_bytes(b"XVID", b"XVID"), NOT_DIVX, avi_bytes(b"XVID", b"XVID"), 6),
            ("short", b"RIFF" * 25, NOT_DIVX, b"RIFF" * 25, 2),
        ]
        for kind, data, line, after, most in kinds:
            with self.subTest(kind=kind):
                files = {"%s-%02d.avi" % (kind, i): data for i in range(20)}
                names = sorted(files)
                # The difference of 20 files and 10 is what 10 more files cost.
                totals = []
                for count in (10, 20):
                    out, waited, held = count_requests(options.binary, files, names[:count])
                    self.assertEqual(out, program.screen(
                        *[(line, name.encode()) for name in names[:count]]))
                    self.assertEqual({n: held[n] for n in names[:count]},
                                     {n: after for n in names[:count]})
                    totals.append(waited)
                per_file = {k: (totals[1].get(k, 0) - totals[0].get(k, 0)) / 10
                            for k in set(totals[0]) | set(totals[1])}
                self.assertLessEqual(sum(per_file.values()), most, per_file)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--share-fs", required=True)
    options, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
