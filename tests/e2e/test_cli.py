"""avi-relabel on Linux, run as a user runs it: exact output, exit status, every byte of every file.

Usage: test_cli.py --binary build/avi-relabel [unittest options]
"""

import concurrent.futures
import configparser
import fcntl
import os
import pty
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from common_cases import CommonCases  # noqa: F401 (its cases run here too)
from fault_cases import FaultCases, mount_faulty_fs  # noqa: F401 (its cases run here too)
from harness import (CHANGED, NOT_DIVX, OPEN_FAILED, PROMPT, WRITE_FAILED, ProgramCase, Terminal,
                     avi_bytes, file_size_limit, main, relabelled)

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

    def test_a_file_size_limit_with_its_signal_at_the_default_is_a_refused_write(self):
        # The limit falls before the first field, and between the two.
        divx, other = avi_bytes(), avi_bytes(b"MJPG", b"MJPG")
        for limit in (100, 150):
            with self.subTest(limit=limit):
                self.ws.put("divx.avi", divx)
                self.ws.put("other.avi", other)
                self.ws.put("second.avi", divx)
                out, status = self.run_tool(
                    ["divx.avi", "other.avi", "missing.avi", "second.avi"],
                    preexec_fn=file_size_limit(limit, signal.SIG_DFL))
                self.assertEqual(out, self.program.screen(
                    (WRITE_FAILED, b"divx.avi"), (NOT_DIVX, b"other.avi"),
                    (OPEN_FAILED, b"missing.avi"), (WRITE_FAILED, b"second.avi")))
                self.assertEqual(status, 1)
                self.assert_files({b"divx.avi": divx, b"other.avi": other, b"second.avi": divx})

    def test_every_file_is_handled_when_the_reader_of_the_output_goes_away(self):
        names = ["%03d-%s.avi" % (i, "n" * 40) for i in range(400)]
        for name in names:
            self.ws.put(name, avi_bytes())
        expected = {os.fsencode(n): relabelled(avi_bytes()) for n in names}
        with self.subTest(reader="takes two lines, then closes"):
            # As `avi-relabel *.avi </dev/null | head -n 2`.
            proc = subprocess.Popen(self.program.command(names), cwd=self.ws.path,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            self.assertEqual(proc.stdout.readline(), self.program.text(CHANGED, os.fsencode(names[0])))
            proc.stdout.readline()
            proc.stdout.close()
            self.assertEqual(proc.wait(timeout=60), 0)
            self.assert_files(expected)
        with self.subTest(reader="gone before the start"):
            for name in names:
                self.ws.put(name, avi_bytes())
            read_end, write_end = os.pipe()
            os.close(read_end)
            try:
                _, status = self.run_tool(names, stdout=write_end)
            finally:
                os.close(write_end)
            self.assertEqual(status, 0)
            self.assert_files(expected)

    def test_a_leased_file_is_waited_for_and_a_fifo_or_device_beside_it_is_not(self):
        # A helper holds a read lease on the file, as a file server does for another
        # machine, and lets go when told to; the program's open breaks the lease.
        self.ws.put("leased.avi", avi_bytes())
        self.ws.put("after.avi", avi_bytes())
        fifo = self.fifo_holding("pipe.avi", avi_bytes())
        holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, "leased.avi"],
                                  cwd=self.ws.path, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.stdin.close)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), b"leased\n")
        master, proc = self.run_on_terminal([b"pipe.avi", b"/dev/zero", b"leased.avi",
                                             b"after.avi"])
        refused = (self.program.text(OPEN_FAILED, b"pipe.avi") +
                   self.program.text(OPEN_FAILED, b"/dev/zero")).replace(b"\n", b"\r\n")
        self.assertEqual(read_until(master, refused, timeout=30), refused)
        # The kernel tells the holder that its lease is wanted; the program waits.
        self.assertEqual(holder.stdout.readline(), b"break\n")
        time.sleep(0.5)
        self.assertIsNone(proc.poll(), "did not wait for the lease")
        self.assertEqual(os.read(master, 65536) if select.select([master], [], [], 0)[0] else b"",
                         b"")
        holder.stdin.write(b"let go\n")
        holder.stdin.flush()
        rest = self.program.screen((CHANGED, b"leased.avi"), (CHANGED, b"after.avi")
                                   ).replace(b"\n", b"\r\n")
        self.assertEqual(read_until(master, rest, timeout=30), rest)
        os.write(master, b"\n")
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assertEqual(holder.wait(timeout=30), 0)
        self.assert_files({b"leased.avi": relabelled(avi_bytes()),
                           b"after.avi": relabelled(avi_bytes())})
        self.assert_fifo_holds(fifo, avi_bytes())

    def test_ctrl_c_ends_a_run_waiting_for_a_full_pipe_or_for_a_key(self):
        # No signal is held outside a rewrite: neither while the output waits for a
        # reader that does not read, nor while the prompt waits for Enter.
        names = ["%03d-%s.avi" % (i, "n" * 200) for i in range(400)]  # more than a pipe holds
        for name in names:
            self.ws.put(name, avi_bytes())
        full = subprocess.Popen(self.program.command(names), cwd=self.ws.path,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(full.stdout.close)
        self.addCleanup(full.kill)
        self.ws.put("key.avi", avi_bytes())
        master, waiting = self.run_on_terminal([b"key.avi"])
        screen = self.program.screen((CHANGED, b"key.avi")).replace(b"\n", b"\r\n")
        self.assertEqual(read_until(master, screen, timeout=30), screen)
        time.sleep(1)
        for proc, waits_for in ((full, "a full pipe"), (waiting, "a key")):
            self.assertIsNone(proc.poll(), "ended before the signal")
            proc.send_signal(signal.SIGINT)
            try:
                self.assertEqual(proc.wait(timeout=10), -signal.SIGINT)
            except subprocess.TimeoutExpired:
                self.fail("SIGINT did not end a run waiting for %s" % waits_for)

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


# Holds a read lease on the file named by its argument and says "leased"; says "break"
# when the kernel asks for the lease back, and lets go once a line arrives on its input.
LEASE_HOLDER = """
import fcntl, os, signal, sys
broken = []
signal.signal(signal.SIGIO, lambda *_: broken.append(True))
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
print("leased", flush=True)
while not broken:
    signal.pause()
print("break", flush=True)
sys.stdin.readline()
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
"""


class InterruptionCases(ProgramCase):
    """A signal at any moment of a run leaves every file as it was or relabelled at both
    fields, never between. strace delivers the signal at the chosen system call."""

    # The batch, in order: (name, content or None).
    BATCH = [("one.avi", avi_bytes(b"DIVX", b"DX50")), ("other.avi", avi_bytes(b"MJPG", b"MJPG")),
             ("missing.avi", None), ("two.avi", avi_bytes(b"DX50", b"DIVX"))]

    def batch_folder(self):
        folder = tempfile.mkdtemp(dir=self.ws.path)
        for name, content in self.BATCH:
            if content is not None:
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(content)
        return folder

    def run_batch(self, folder, strace_options):
        """Runs the program on the batch in folder under strace with strace_options,
        without input, the output on a terminal so that each line is out as soon as it is
        complete, with no core file and (under the sanitizers) no leak check, which does
        not work under strace. Returns the output and the status."""
        def no_core():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        master, slave = pty.openpty()
        try:
            proc = subprocess.Popen(
                ["strace", "-qq"] + strace_options +
                self.program.command([n for n, _ in self.BATCH]),
                cwd=folder, stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.DEVNULL,
                preexec_fn=no_core, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
            os.close(slave)
            status = proc.wait(timeout=60)
            out = b""
            while select.select([master], [], [], 0)[0]:
                try:
                    data = os.read(master, 65536)
                except OSError:  # the terminal's other end has gone
                    break
                if not data:
                    break
                out += data
        finally:
            os.close(master)
        return out.replace(b"\r\n", b"\n"), status

    def system_calls(self):
        """The name of every system call a run on the batch makes, in order."""
        folder = self.batch_folder()
        log = os.path.join(self.ws.path, "strace.log")
        _, status = self.run_batch(folder, ["-o", log])
        self.assertEqual(status, 0)
        with open(log) as f:
            return re.findall(r"^(\w+)\(", f.read(), re.M)

    def interrupted_run(self, call, count, sig):
        """Runs the batch with sig delivered at the count-th call named call. Returns the
        folder, the output and the status."""
        folder = self.batch_folder()
        out, status = self.run_batch(folder, ["-o", "/dev/null", "-e",
                                              "inject=%s:signal=%s:when=%d"
                                              % (call, sig.name, count)])
        return folder, out, status

    def check_interrupted_run(self, call, count, sig, folder, out, status):
        if call != "exit_group":  # a signal at the very end comes after the run
            self.assertIn(status, (-sig, 128 + sig), "the run was not ended by the signal")
        reported = {line.rsplit(b" wurde ge", 1)[0] for line in out.split(b"\n")
                    if b" wurde ge\xc3\xa4ndert." in line}
        unreported_change = False
        for name, content, divx in self.files_of_batch():
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
            changed = divx and data == relabelled(content)
            self.assertTrue(changed or data == content, "%s is half-relabelled" % name)
            if os.fsencode(name) in reported:
                self.assertTrue(changed, "%s is reported changed but is not" % name)
            elif changed:
                # Only the file the signal came at may be changed and not reported.
                self.assertFalse(unreported_change, "a file after the signal was changed")
                unreported_change = True
        # A second run finishes the batch.
        _, status = self.program.run([os.fsencode(n) for n, _ in self.BATCH], cwd=folder)
        self.assertEqual(status, 0)
        for name, content, divx in self.files_of_batch():
            with open(os.path.join(folder, name), "rb") as f:
                self.assertTrue(f.read() == (relabelled(content) if divx else content), name)
        shutil.rmtree(folder)

    def files_of_batch(self):
        """(name, content, whether it is DivX) of each file of the batch that exists."""
        return [(name, content, content[112:116] in (b"DIVX", b"DX50"))
                for name, content in self.BATCH if content is not None]

    def test_a_signal_at_any_system_call_leaves_no_file_half_relabelled(self):
        # The first call, execve, is strace starting the program.
        calls = self.system_calls()
        self.assertEqual(calls[0], "execve")
        self.assertEqual(calls.count("pwrite64"), 4)
        runs = []  # (call, how many of that name so far, signal)
        for i, call in enumerate(calls):
            if i == 0:
                continue
            runs.append((call, calls[:i + 1].count(call), signal.SIGINT))
            if call in ("pwrite64", "write"):
                for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
                    runs.append((call, calls[:i + 1].count(call), sig))
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            results = pool.map(lambda run: run + self.interrupted_run(*run), runs)
            for call, count, sig, folder, out, status in results:
                with self.subTest(call=call, count=count, signal=sig.name):
                    self.check_interrupted_run(call, count, sig, folder, out, status)

    def test_ctrl_c_during_a_slow_rewrite_waits_for_both_codes(self):
        # The first code's write takes two seconds on this file system; SIGINT comes
        # meanwhile, and the second code is still written before the program ends.
        divx = avi_bytes()
        mount = mount_faulty_fs(self, "slow-write",
                                {"before.avi": divx, "fail.avi": divx, "next.avi": divx})
        proc = subprocess.Popen(self.program.command([b"before.avi", b"fail.avi", b"next.avi"]),
                                cwd=mount.path, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL)
        self.addCleanup(proc.kill)
        self.assertTrue(mount.wait_for_slow_write(), "the slow write did not begin")
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=30), -signal.SIGINT)
        held = mount.unmount()
        self.assertTrue(held[b"before.avi"] == relabelled(divx))
        self.assertTrue(held[b"fail.avi"] == relabelled(divx), "fail.avi is half-relabelled")
        self.assertTrue(held[b"next.avi"] == divx, "a file after the signal was touched")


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
