"""avi-relabel on Linux, run as a user runs it: exact output, exit status, every byte of every file.

Usage: test_cli.py --binary build/avi-relabel [unittest options]
"""

import os
import pty
import select
import socket
import subprocess
import sys
import time

from common_cases import CommonCases  # noqa: F401 (its cases run here too)
from fault_cases import FaultCases  # noqa: F401 (its cases run here too)
from harness import CHANGED, OPEN_FAILED, ProgramCase, avi_bytes, main, relabelled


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
        self.check_names([
            (b"caf\xe9 \xc3\xa9 \x8e.avi", avi_bytes(), CHANGED),  # no code page conversion
            (b"/no-such-folder/x.avi", None, OPEN_FAILED),
            (b"n" * 100000, None, OPEN_FAILED),
        ])

    def test_fifo_devices_and_sockets_are_refused_at_once_and_left_alone(self):
        fifo = self.fifo_holding("pipe.avi", avi_bytes())
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(self.ws.join("socket.avi"))
        names = [b"pipe.avi", b"/dev/null", b"/dev/zero", b"socket.avi"]
        out, status = self.run_tool(names, timeout=20)
        self.assertEqual(out, self.program.screen(*[(OPEN_FAILED, n) for n in names]))
        self.assertEqual(status, 0)
        self.assert_fifo_holds(fifo, avi_bytes())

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
    sys.exit(0 if main() else 1)
