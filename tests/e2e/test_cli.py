"""avi-relabel on Linux, run as a user runs it: exact output, exit status, every byte of every file.

Usage: test_cli.py --binary build/avi-relabel [unittest options]
"""

import configparser
import os
import pty
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from common_cases import CommonCases  # noqa: F401 (its cases run here too)
from fault_cases import FaultCases  # noqa: F401 (its cases run here too)
from harness import (CHANGED, NOT_DIVX, OPEN_FAILED, PROMPT, ProgramCase, Terminal, avi_bytes, main,
                     relabelled)

DESKTOP_ENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dist",
                             "avi-relabel.desktop")


def exec_words(exec_line, files):
    """The command a file manager runs for files from a desktop entry's Exec line, by the
    freedesktop rules: words split at blanks, a word in double quotes kept whole with its
    backslash escapes undone, %F replaced by the files, one word each, %% by %."""
    words, word, quoted, escaped, started = [], "", False, False, False
    for c in exec_line:
        if escaped:
            word, escaped = word + c, False
        elif quoted and c == "\\":
            escaped = True
        elif c == '"':
            quoted, started = not quoted, True
        elif c == " " and not quoted:
            if started or word:
                words.append(word)
            word, started = "", False
        else:
            word += c
    if started or word:
        words.append(word)
    command = []
    for w in words:
        command.extend(files if w == "%F" else [w.replace("%%", "%")])
    return command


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

    # (name, content of a file of that name or None, message, the name as a terminal shows it)
    CONTROL_NAMES = [
        (b"clip.avi\x1b[2K\rclip.avi wurde ge\xc3\xa4ndert.", avi_bytes(b"MJPG", b"MJPG"), NOT_DIVX,
         b"clip.avi?[2K?clip.avi wurde ge\xc3\xa4ndert."),     # ESC, CR: a line rewritten
        (b"line\nbreak\x07.avi", avi_bytes(), CHANGED, b"line?break?.avi"),  # LF, BEL
        (b"del\x7f.avi", None, OPEN_FAILED, b"del?.avi"),
        (b"csi\xc2\x9b2J.avi", None, OPEN_FAILED, b"csi?2J.avi"),  # C1 control as UTF-8
        (b"csi\x9b2J.avi", None, OPEN_FAILED, b"csi?2J.avi"),      # ... and as a single byte
        (b"M\xc3\xa4dchen \xe9\xc2\xa0.avi", avi_bytes(), CHANGED,
         b"M\xc3\xa4dchen \xe9\xc2\xa0.avi"),  # letters, a Latin-1 byte, no-break space: as they are
    ]

    def run_on_terminal(self, args):
        """Starts the program on a terminal (a pty); returns the terminal's other end, to read
        the screen from and type into, and the process."""
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        proc = subprocess.Popen(self.program.command(args), cwd=self.ws.path,
                                stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
        self.addCleanup(proc.kill)
        os.close(slave)
        return master, proc

    def test_on_a_terminal_control_characters_of_names_show_as_question_marks(self):
        expected_files = {}
        for name, content, message, _ in self.CONTROL_NAMES:
            if content is not None:
                self.ws.put(name, content)
                expected_files[name] = relabelled(content) if message == CHANGED else content
        names = [name for name, _, _, _ in self.CONTROL_NAMES]
        # The terminal shows each line end as CR LF.
        screen = self.program.screen(*[(m, shown) for _, _, m, shown in self.CONTROL_NAMES]
                                     ).replace(b"\n", b"\r\n")
        master, proc = self.run_on_terminal(names)
        self.assertEqual(read_until(master, screen, timeout=30), screen)
        os.write(master, b"\n")
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assert_files(expected_files)
        # Into a pipe the names go out as they are; the files are relabelled already.
        out, status = self.run_tool(names)
        self.assertEqual(out, self.program.screen(
            *[(NOT_DIVX if m == CHANGED else m, name) for name, _, m, _ in self.CONTROL_NAMES]))
        self.assertEqual(status, 0)

    def test_on_a_terminal_the_prompt_shows_before_the_wait_and_only_a_line_end_ends_it(self):
        self.ws.put("divx.avi", avi_bytes())
        master, proc = self.run_on_terminal([b"divx.avi"])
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


class DesktopEntryCases(ProgramCase):

    def entry(self):
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str  # keys are case-sensitive
        parser.read(DESKTOP_ENTRY, encoding="utf-8")
        return parser["Desktop Entry"]

    def test_entry_is_valid_and_offered_for_avi_files_in_a_terminal(self):
        subprocess.run(["desktop-file-validate", DESKTOP_ENTRY], check=True)
        entry = self.entry()
        self.assertEqual(entry["Terminal"], "true")
        self.assertEqual(entry["NoDisplay"], "true")
        self.assertEqual(entry["MimeType"].rstrip(";").split(";"),
                         ["video/vnd.avi", "video/x-msvideo", "video/avi", "video/msvideo"])
        for key in ("Name", "Name[de]", "Comment", "Comment[de]"):
            self.assertTrue(entry.get(key), key)

    def test_files_opened_with_the_entry_are_relabelled_on_a_terminal_that_waits_for_enter(self):
        self.ws.put("movie one.avi", avi_bytes())
        self.ws.put("other.avi", avi_bytes(b"MJPG", b"MJPG"))
        # A file manager passes full paths; the program is found on PATH.
        files = [self.ws.join("movie one.avi"), self.ws.join("other.avi")]
        command = exec_words(self.entry()["Exec"], files)
        self.assertEqual(command[1:], files)
        folder = tempfile.mkdtemp(prefix="avi-relabel-path-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.symlink(self.program.binary, os.path.join(folder, command[0]))
        terminal = Terminal(self, ["env", "PATH=%s:%s" % (folder, os.environ["PATH"])] + command,
                            self.ws.path, width=250)
        expected = [files[0] + " wurde geändert.", files[1] + " ist kein DivX-Format.", PROMPT]
        self.assertEqual(terminal.wait_for_screen(expected), expected)
        time.sleep(0.5)
        self.assertIsNone(terminal.status(), "ended before Enter was pressed")
        self.assertEqual(terminal.press_enter_and_wait(), 0)
        self.assert_files({b"movie one.avi": relabelled(avi_bytes()),
                           b"other.avi": avi_bytes(b"MJPG", b"MJPG")})


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
