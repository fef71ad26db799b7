"""Cases on file systems that fail on purpose, for every build of avi-relabel.

A faulty_fs (tests/faulty_fs) is mounted in a temporary folder with one kind of
fault for the files whose names begin with "fail"; the program runs in that
folder, and afterwards the test reads what the file system itself holds.
"""

import os
import shutil
import subprocess
import tempfile
import time

from harness import (CHANGED, CHANGE_FAILED, FUSE, MOUNT_AS_ROOT, OPEN_FAILED, ProgramCase,
                     avi_bytes, needs, relabelled)


class FaultyMount:
    """One mounted faulty_fs holding files; unmount() returns what it holds then."""

    def __init__(self, faulty_fs, fault, files):
        self.folder = tempfile.mkdtemp(prefix="avi-relabel-fuse-")
        self.path = os.path.join(self.folder, "mount")
        start, self.held = os.path.join(self.folder, "start"), os.path.join(self.folder, "held")
        for folder in (self.path, start, self.held):
            os.mkdir(folder)
        for name, data in files.items():
            with open(os.path.join(start, name), "wb") as f:
                f.write(data)
        self.process = subprocess.Popen([faulty_fs, fault, start, self.held, self.path],
                                        stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.ismount(self.path):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.unmount()
                raise AssertionError("faulty_fs %s did not mount" % fault)
            time.sleep(0.05)

    def wait_for_slow_write(self, timeout=30):
        """Waits until a slow-write mount has begun its slow write; returns whether it has."""
        deadline = time.monotonic() + timeout
        marker = os.path.join(self.held, "writing")
        while not os.path.exists(marker) and time.monotonic() < deadline:
            time.sleep(0.02)
        return os.path.exists(marker)

    def let_slow_write_go(self, timeout=30):
        """Lets the slow write that a slow-write mount holds go on, and waits until it
        has; returns whether it has."""
        go = os.path.join(self.held, "go")
        with open(go, "w"):
            pass
        deadline = time.monotonic() + timeout
        while os.path.exists(go) and time.monotonic() < deadline:
            time.sleep(0.02)
        return not os.path.exists(go)

    def let_first_half_go(self, case):
        """Lets the first half of a slow-write mount's rewrite go and waits until its second
        half begins (a rewrite at byte 112 comes in two halves there)."""
        case.assertTrue(self.let_slow_write_go())
        case.assertTrue(self.wait_for_slow_write(), "the rest of the write did not begin")

    def unmount(self):
        """Unmounts and returns name (bytes) to content of every file held; once unmounted,
        again returns nothing."""
        if not os.path.isdir(self.folder):
            return {}
        if os.path.ismount(self.path):
            # A mount still busy (a program of a failed case) is detached at once and
            # goes when its last user does.
            if subprocess.run(["fusermount3", "-u", self.path]).returncode != 0:
                subprocess.run(["fusermount3", "-u", "-z", self.path], check=True)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        held = {}
        for entry in os.scandir(os.fsencode(self.held)):
            if entry.name in (b"writing", b"go"):
                continue
            with open(entry.path, "rb") as f:
                held[entry.name] = f.read()
        shutil.rmtree(self.folder, ignore_errors=True)
        return held


# The files of a slow rewrite interrupted on fail.avi, the second of three.
SLOW_REWRITE_FILES = ("before.avi", "fail.avi", "next.avi")


def mount_slow_rewrite(case):
    """A slow-write mount holding the three DivX files of SLOW_REWRITE_FILES."""
    return mount_faulty_fs(case, "slow-write", {name: avi_bytes() for name in SLOW_REWRITE_FILES})


def check_slow_rewrite_ended_after_fail(case, mount):
    """After an interruption during the slow rewrite of fail.avi: the file system holds
    before.avi and fail.avi relabelled whole, and next.avi untouched."""
    held = mount.unmount()
    case.assertTrue(held[b"before.avi"] == relabelled(avi_bytes()))
    case.assertTrue(held[b"fail.avi"] == relabelled(avi_bytes()), "fail.avi is half-relabelled")
    case.assertTrue(held[b"next.avi"] == avi_bytes(), "a file after the interruption was touched")


def mount_faulty_fs(case, fault, files):
    """A FaultyMount of the case's faulty_fs with fault, holding files (name to bytes);
    unmounted after the case, also when it fails."""
    case.assertTrue(case.faulty_fs, "no --faulty-fs given")
    mount = FaultyMount(case.faulty_fs, fault, files)
    case.addCleanup(mount.unmount)
    return mount


class FaultCases(ProgramCase):

    # Faults the Windows build cannot see, named by the test script that runs these cases.
    faults_not_seen = ()

    # (fault, message for fail.avi, whether fail.avi holds XVID afterwards, exit status)
    FAULTS = [
        ("short-write", CHANGED, True, 0),          # the rest of each write is written again
        ("short-then-eio", CHANGE_FAILED, False, 1),  # half written, the rest refused: put back
        ("eio-write", CHANGE_FAILED, False, 1),
        ("enospc-write", CHANGE_FAILED, False, 1),
        ("edquot-write", CHANGE_FAILED, False, 1),
        ("eio-read", CHANGE_FAILED, False, 1),      # the codes cannot be read: not known
        ("writeback-eio", CHANGE_FAILED, False, 1),  # refused only when the file is released
    ]

    @needs(FUSE)
    def test_faults_of_the_file_system_are_reported_and_the_next_file_handled(self):
        divx = avi_bytes()
        for fault, message, changed, expected_status in self.FAULTS:
            if fault in self.faults_not_seen:
                continue
            with self.subTest(fault=fault):
                mount = mount_faulty_fs(self, fault, {"fail.avi": divx, "next.avi": divx})
                out, status = self.program.run([b"fail.avi", b"next.avi"], cwd=mount.path)
                held = mount.unmount()
                self.assertEqual(out, self.program.screen((message, b"fail.avi"),
                                                          (CHANGED, b"next.avi")))
                self.assertEqual(status, expected_status)
                self.assertEqual(sorted(held), [b"fail.avi", b"next.avi"])
                self.assertTrue(held[b"fail.avi"] == (relabelled(divx) if changed else divx))
                self.assertTrue(held[b"next.avi"] == relabelled(divx))

    @needs(MOUNT_AS_ROOT)
    def test_read_only_mount_refuses_the_open(self):
        # A read-only bind mount of the workspace over itself, in a mount namespace
        # of the run's own, so that nothing outside sees it.
        self.ws.put("divx.avi", avi_bytes())
        self.ws.put("other.avi", avi_bytes(b"MJPG", b"MJPG"))
        script = ('mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && cd "$1" || exit 125\n'
                  'shift; "$@"; status=$?; %s; exit $status' % self.program.isolated_end)
        prefix = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script,
                  "sh", self.ws.path]
        out, status = self.program.run([b"divx.avi", b"other.avi", b"missing.avi"],
                                       cwd=self.ws.path, prefix=prefix,
                                       env=self.program.isolated_env(self))
        # Nothing on a read-only medium opens for reading and writing, DivX or not.
        self.assertEqual(out, self.program.screen((OPEN_FAILED, b"divx.avi"),
                                                  (OPEN_FAILED, b"other.avi"),
                                                  (OPEN_FAILED, b"missing.avi")))
        self.assertEqual(status, 0)
        self.assert_files({b"divx.avi": avi_bytes(), b"other.avi": avi_bytes(b"MJPG", b"MJPG")})
