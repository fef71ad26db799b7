"""avi-relabel on Linux, run as a user runs it: exact output, exit status, every byte of every file.

Usage: test_cli.py --binary build/avi-relabel [unittest options]
"""

import os
import pty
import resource
import select
import signal
import socket
import subprocess
import time

from common_cases import CommonCases
from harness import (CHANGED, NOT_DIVX, OPEN_FAILED, WRITE_FAILED, ProgramCase, avi_bytes, main,
                     relabelled)


def unprivileged():
    """A prefix that runs a command as a user who may not write a read-only file."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]


def file_size_limit(limit):
    """A child set-up in which the kernel refuses writes at or past limit bytes (EFBIG)."""
    def set_limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return set_limit


def closed_descriptors(fds):
    """A child set-up that starts the program with the descriptors fds closed."""
    def close():
        for fd in fds:
            os.close(fd)
    return close


def read_until(fd, wanted, timeout):
    """Reads from fd until the bytes read end with wanted or timeout seconds pass."""
    seen = b""
    deadline = time.monotonic() + timeout
    while not seen.endswith(wanted) and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                seen += os.read(fd, 65536)
            except OSError:
                break
    return seen


class PosixCases(ProgramCase):

    def test_names_with_any_bytes_are_printed_whole(self):
        self.ws.put("a.avi", avi_bytes())
        self.check_names([
            (b"caf\xe9 \xc3\xa9 \x8e.avi", avi_bytes(), CHANGED),  # no code page conversion
            (b"/no-such-folder/x.avi", None, OPEN_FAILED),
            (b"n" * 100000, None, OPEN_FAILED),
        ])

    def test_read_only_file_is_refused_and_the_run_goes_on(self):
        os.chmod(self.ws.path, 0o755)
        self.ws.put("read-only.avi", avi_bytes(), mode=0o444)
        self.ws.put("writable.avi", avi_bytes(), mode=0o666)
        out, status = self.run_tool(["read-only.avi", "writable.avi"], prefix=unprivileged())
        self.assertEqual(out, self.program.screen((OPEN_FAILED, b"read-only.avi"),
                                                  (CHANGED, b"writable.avi")))
        self.assertEqual(status, 0)
        self.assert_files({b"read-only.avi": avi_bytes(),
                           b"writable.avi": relabelled(avi_bytes())})

    def test_fifo_devices_and_sockets_are_refused_at_once_and_left_alone(self):
        fifo = self.ws.join("pipe.avi")
        os.mkfifo(fifo)
        held = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
        self.addCleanup(os.close, held)
        os.write(held, avi_bytes())
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(self.ws.join("socket.avi"))
        names = [b"pipe.avi", b"/dev/null", b"/dev/zero", b"socket.avi"]
        out, status = self.run_tool(names, timeout=20)
        self.assertEqual(out, self.program.screen(*[(OPEN_FAILED, n) for n in names]))
        self.assertEqual(status, 0)
        # The pipe holds what was put in, no byte less and none more.
        self.assertEqual(os.read(held, 65536), avi_bytes())
        with self.assertRaises(BlockingIOError):
            os.read(held, 1)

    def test_failed_rewrite_is_reported_undone_and_ends_with_status_1(self):
        # (file-size limit, message for the DivX file, exit status)
        cases = [(0, WRITE_FAILED, 1), (100, WRITE_FAILED, 1), (114, WRITE_FAILED, 1),
                 (150, WRITE_FAILED, 1), (190, WRITE_FAILED, 1), (192, CHANGED, 0)]
        divx, other = avi_bytes(), avi_bytes(b"XVID", b"XVID")
        for limit, message, expected_status in cases:
            with self.subTest(limit=limit):
                self.ws.put("divx.avi", divx)
                self.ws.put("other.avi", other)
                out, status = self.run_tool(["divx.avi", "other.avi", "missing.avi"],
                                            preexec_fn=file_size_limit(limit))
                self.assertEqual(out, self.program.screen((message, b"divx.avi"),
                                                          (NOT_DIVX, b"other.avi"),
                                                          (OPEN_FAILED, b"missing.avi")))
                self.assertEqual(status, expected_status)
                self.assert_files({b"divx.avi": relabelled(divx) if message == CHANGED else divx,
                                   b"other.avi": other})

    def test_closed_standard_streams_never_reach_a_file(self):
        # Long names, so that the lines fill any output buffer while files are open.
        names = ["%02d-%s.avi" % (i, "n" * 200) for i in range(40)]
        for closed in ((1,), (0, 1, 2)):
            with self.subTest(closed=closed):
                expected = {}
                for i, name in enumerate(names):
                    data = avi_bytes() if i % 2 else avi_bytes(b"MJPG", b"MJPG")
                    self.ws.put(name, data)
                    expected[os.fsencode(name)] = relabelled(data) if i % 2 else data
                _, status = self.run_tool(names, stdin=None, stdout=None,
                                          preexec_fn=closed_descriptors(closed))
                self.assertEqual(status, 0)
                self.assert_files(expected)

    def test_on_a_terminal_the_prompt_shows_before_the_wait_and_only_a_line_end_ends_it(self):
        self.ws.put("divx.avi", avi_bytes())
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        proc = subprocess.Popen(self.program.command([b"divx.avi"]), cwd=self.ws.path,
                                stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
        self.addCleanup(proc.kill)
        os.close(slave)
        # The terminal shows each line end as CR LF.
        screen = self.program.screen((CHANGED, b"divx.avi")).replace(b"\n", b"\r\n")
        self.assertEqual(read_until(master, screen, timeout=30), screen)
        self.assertIsNone(proc.poll(), "ended before any input")
        os.write(master, b"typed, no line end yet")
        time.sleep(0.5)
        self.assertIsNone(proc.poll(), "ended before the line was ended")
        os.write(master, b"\n")
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assert_files({b"divx.avi": relabelled(avi_bytes())})


if __name__ == "__main__":
    main()
