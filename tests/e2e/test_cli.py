"""avi-relabel on Linux, run as a user runs it: exact output, exit status, every byte of every file.

Usage: test_cli.py --binary build/avi-relabel [unittest options]
"""

import concurrent.futures
import configparser
import copy
import ctypes
import fcntl
import itertools
import os
import platform
import pty
import re
import resource
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from common_cases import CommonCases  # noqa: F401 (its cases run here too)
from fault_cases import (FaultCases,  # noqa: F401 (its cases run here too)
                         SLOW_REWRITE_FILES, check_slow_rewrite_ended_after_fail, mount_faulty_fs,
                         mount_slow_rewrite)
from harness import (CHANGED, CHANGE_FAILED, FUSE, GDB, GLIB, HANDLER_OFFSET, MOUNT_AS_ROOT,
                     NOT_DIVX, OPEN_FAILED, PROMPT, PTY, ROOT, STRACE, TMUX, ProgramCase, Terminal,
                     WriteWatch, avi_bytes, end_process, file_size_limit, main, needs, read_line,
                     read_until, readme_command, relabelled, shown, unprivileged, wait_channel,
                     wait_for_channel)

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
# How long a run may take to end once its reader took the last byte: the two seconds
# a stalled reader is given, and room for a loaded machine, but less than twice them.
STALL_LIMIT_AND_ROOM = 3.5
# The launcher that refuses system calls as a sandbox does.
REFUSE_CALL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "refuse_call.py")
# The right-click actions the packages install, and the group of each that holds the command.
FILE_MANAGER_ACTIONS = {
    "Nemo": (os.path.join(SOURCE_DIR, "dist", "avi-relabel.nemo_action"), "Nemo Action"),
    "Dolphin": (os.path.join(SOURCE_DIR, "dist", "avi-relabel-servicemenu.desktop"),
                "Desktop Action relabel"),
}


def desktop_value(text):
    """A desktop file's string value as its raw text gives it, by the freedesktop rules:
    \\s a blank, \\n, \\t and \\r those controls, \\\\ one backslash."""
    return re.sub(r"\\([sntr\\])",
                  lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}[m.group(1)],
                  text)


def exec_words(exec_line, files):
    """The command a file manager runs for files from an action's Exec line, by the
    freedesktop rules: the value's escapes undone (desktop_value), words split at blanks,
    a word in double quotes kept whole with its backslash escapes undone, %F replaced by
    the files, one word each, %% by %."""
    exec_line = desktop_value(exec_line)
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


def opened_files(strace_log):
    """The names that a log of strace -e trace=%file shows opened, for reading or writing:
    an open with O_PATH only looks at what a name reaches, and opens nothing."""
    return [name for name, flags in
            re.findall(r'^open(?:at)?\((?:AT_FDCWD, )?"([^"]*)", ([A-Z_|]+)', strace_log, re.M)
            if "O_PATH" not in flags.split("|")]


def nemo_words(action, files):
    """The command Nemo runs for files from its action (a Nemo Action group), as Nemo 4.8
    and later build it for Terminal=true: each path's quotes escaped with a backslash, its
    blanks too where EscapeSpaces is true (always from Nemo 5.6 on, where no Quote is set),
    the paths joined by blanks in place of %F, and the line split into words by GLib's own
    g_shell_parse_argv."""
    paths = []
    for path in files:
        path = path.replace("'", "\\'").replace('"', '\\"')
        if action.get("EscapeSpaces") == "true":
            path = path.replace(" ", "\\ ")
        paths.append(path)
    return shell_parse_argv(action["Exec"].replace("%F", " ".join(paths)))


def shell_parse_argv(line):
    """The words of line as GLib's g_shell_parse_argv splits it."""
    glib = ctypes.CDLL("libglib-2.0.so.0")
    argc, argv = ctypes.c_int(), ctypes.POINTER(ctypes.c_char_p)()
    if not glib.g_shell_parse_argv(line.encode(), ctypes.byref(argc), ctypes.byref(argv), None):
        raise AssertionError("GLib cannot parse %r" % line)
    words = [argv[i].decode() for i in range(argc.value)]
    glib.g_strfreev(argv)
    return words


class PosixCases(ProgramCase):

    def test_names_with_any_bytes_are_printed_whole(self):
        self.check_names([
            (b"caf\xe9 \xc3\xa9 \x8e.avi", avi_bytes(), CHANGED),  # no code page conversion
            (b"/no-such-folder/x.avi", None, OPEN_FAILED),
            (b"n" * 100000, None, OPEN_FAILED),
        ])

    @needs(STRACE)
    def test_fifo_devices_and_sockets_are_refused_without_being_opened(self):
        fifo = self.fifo_holding("pipe.avi", avi_bytes())
        # A writer waits in its open of this FIFO for a reader: an open by the program
        # would let it go on, and its message would be lost with the program's close.
        writer = self.start_fifo_writer("waiting.avi")
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(self.ws.join("socket.avi"))
        names = [b"pipe.avi", b"waiting.avi", b"/dev/null", b"/dev/zero", b"/dev/tty",
                 b"socket.avi"]
        log = self.ws.join("strace.log")
        out, status = self.run_tool(names, timeout=20, env={"ASAN_OPTIONS": "detect_leaks=0"},
                                    prefix=["strace", "-qq", "-e", "trace=%file", "-o", log])
        self.assertEqual(out, self.program.screen(*[(OPEN_FAILED, n) for n in names]))
        self.assertEqual(status, 0)
        with open(log) as f:
            opened = opened_files(f.read())
        os.remove(log)
        self.assertFalse(set(opened) & {os.fsdecode(n) for n in names}, opened)
        self.assert_fifo_holds(fifo, avi_bytes())
        self.assert_fifo_writer_still_waits(writer, "waiting.avi")

    @needs(STRACE)
    def test_a_name_swapped_after_the_first_look_opens_neither_pipe_nor_device(self):
        self.check_name_swapped_after_the_first_look([])

    @needs(STRACE, MOUNT_AS_ROOT)
    def test_without_proc_root_opens_no_name_swapped_after_the_first_look_either(self):
        # No /proc (a tmpfs over it, in a mount namespace), as root: the file is opened
        # for reading through a handle of it too, not by its name.
        script = 'mount -t tmpfs none /proc || exit 125\nexec "$@"'
        self.check_name_swapped_after_the_first_look(
            ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh"])

    def check_name_swapped_after_the_first_look(self, prefix):
        """The program, run after prefix, stops right after the first system call that
        names the file; meanwhile the name is swapped for a FIFO that a writer waits at,
        or for a link to a device. The program still changes the file it first reached
        (kept here under a second name), and opens neither."""
        for swap in ("fifo", "device link"):
            with self.subTest(swap=swap):
                self.ws.remove()
                os.mkdir(self.ws.path)
                self.ws.put("film.avi", avi_bytes())
                os.link(self.ws.join("film.avi"), self.ws.join("kept.avi"))
                call, when = self.first_call_naming("film.avi")
                log = self.ws.join("strace.log")
                proc, tracee = self.start_stopped(
                    list(prefix) + ["strace", "-qq", "-y", "-e", "trace=%file", "-o", log, "-e",
                                    "inject=%s:signal=SIGSTOP:when=%d" % (call, when)]
                    + self.program.command([b"film.avi"]), log)
                os.remove(self.ws.join("film.avi"))
                writer = None
                if swap == "fifo":
                    writer = self.start_fifo_writer("film.avi")
                else:
                    os.symlink("/dev/ptmx", self.ws.join("film.avi"))
                os.kill(tracee, signal.SIGCONT)
                out, _ = proc.communicate(timeout=30)
                if not prefix:  # without /proc a test build's sanitizers fail at the end
                    self.assertEqual(proc.returncode, 0)
                with open(log) as f:
                    trace = f.read()
                # strace -y shows the file each descriptor stands for (where it has /proc).
                self.assertNotIn("ptmx>", trace, "the device was opened")
                # The name is opened once, for the look, which opens nothing behind it.
                self.assertEqual(re.findall(r'^open\w*\(.*"film\.avi", ([\w|]+)', trace, re.M),
                                 ["O_RDONLY|O_CLOEXEC|O_PATH"], trace)
                if writer is not None:
                    # An open of the FIFO would have woken the writer for good.
                    self.assert_fifo_writer_still_waits(writer, "film.avi")
                self.assertEqual(out, self.program.screen((CHANGED, b"film.avi")))
                with open(self.ws.join("kept.avi"), "rb") as f:
                    self.assertTrue(f.read() == relabelled(avi_bytes()), "the file is not changed")

    @needs(STRACE, MOUNT_AS_ROOT)
    def test_without_proc_root_opens_for_writing_only_the_file_it_read(self):
        # No /proc (a tmpfs over it, in a mount namespace), the program run as root, as
        # on a NAS box. strace stops it at its read of the codes; meanwhile the DivX
        # file and an XVID one swap names. The open for writing must reach the file
        # read, not the XVID one that the name now names.
        log = self.ws.join("strace.log")
        script = 'mount -t tmpfs none /proc || exit 125\nexec "$@"'
        def traced(*inject):
            return (["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script,
                     "sh", "strace", "-qq", "-e", "trace=openat,open_by_handle_at,pread64", "-o",
                     log] + list(inject) + self.program.command([b"film.avi"]))
        # Which pread64 reads the codes: the loader makes some before it.
        self.ws.put("film.avi", avi_bytes(b"XVID", b"XVID"))
        subprocess.run(traced(), cwd=self.ws.path, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30,
                       env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        with open(log) as f:
            reads = re.findall(r"^pread64\(\d+, .*, (\d+)\) = ", f.read(), re.M)
        os.remove(log)
        when = reads.index(str(HANDLER_OFFSET)) + 1
        self.ws.put("film.avi", avi_bytes())
        self.ws.put("other.avi", avi_bytes(b"XVID", b"XVID"))
        proc, tracee = self.start_stopped(
            traced("-e", "inject=pread64:signal=SIGSTOP:when=%d" % when), log)
        os.rename(self.ws.join("film.avi"), self.ws.join("swap.avi"))
        os.rename(self.ws.join("other.avi"), self.ws.join("film.avi"))
        os.rename(self.ws.join("swap.avi"), self.ws.join("other.avi"))
        os.kill(tracee, signal.SIGCONT)
        # The status is not looked at: the sanitizers of a test build read /proc.
        out, _ = proc.communicate(timeout=30)
        with open(log) as f:
            trace = f.read()
        os.remove(log)
        self.assertNotRegex(trace, r'openat\(AT_FDCWD, "film.avi", O_RDWR.*= \d', trace)
        self.assertEqual(out, self.program.screen((CHANGED, b"film.avi")), trace)
        self.assert_files({b"film.avi": avi_bytes(b"XVID", b"XVID"),
                           b"other.avi": relabelled(avi_bytes())})

    @needs(STRACE)
    def test_a_read_or_write_that_fails_with_eintr_before_any_byte_moved_is_made_again(self):
        # strace makes the read of the codes, or their write, fail once with EINTR, as a
        # signal no handler records (SIGALRM ignored at the start) or a debugger's stop
        # can: with no interruption come, the call is made again and the file changed.
        log = self.ws.join("strace.log")
        self.ws.put("film.avi", avi_bytes())
        self.run_tool(["film.avi"], prefix=["strace", "-qq", "-e", "trace=pread64", "-o", log],
                      env={"ASAN_OPTIONS": "detect_leaks=0"})
        with open(log) as f:
            reads = re.findall(r"^pread64\(\d+, .*, (\d+)\) = ", f.read(), re.M)
        os.remove(log)
        for call, when in (("pread64", reads.index(str(HANDLER_OFFSET)) + 1), ("pwrite64", 1)):
            with self.subTest(call=call):
                self.ws.put("film.avi", avi_bytes())
                out, status = self.run_tool(
                    ["film.avi"], prefix=["strace", "-qq", "-o", log, "-e", "trace=" + call,
                                          "-e", "inject=%s:error=EINTR:when=%d" % (call, when)],
                    env={"ASAN_OPTIONS": "detect_leaks=0"})
                with open(log) as f:
                    trace = f.read()
                os.remove(log)
                self.assertIn("EINTR (Interrupted system call) (INJECTED)", trace)
                self.assertEqual((out, status), (self.program.screen((CHANGED, b"film.avi")), 0))
                self.assert_files({b"film.avi": relabelled(avi_bytes())})

    @needs(STRACE)
    def test_a_file_shortened_between_the_read_and_the_write_comes_out_192_bytes_long(self):
        # As the manual pages say: strace stops the program just before its write of the
        # codes (after the call that holds the signals), and meanwhile another program
        # cuts the file to 150 bytes.
        log = self.ws.join("strace.log")
        trace = ["strace", "-qq", "-e", "trace=rt_sigprocmask,pwrite64", "-o", log]
        self.ws.put("film.avi", avi_bytes(length=1024))
        subprocess.run(trace + self.program.command([b"film.avi"]), cwd=self.ws.path,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=30,
                       env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        with open(log) as f:
            calls = re.findall(r"^(\w+)\(", f.read(), re.M)
        os.remove(log)
        when = calls[:calls.index("pwrite64")].count("rt_sigprocmask")
        self.ws.put("film.avi", avi_bytes(length=1024))
        proc, tracee = self.start_stopped(
            trace + ["-e", "inject=rt_sigprocmask:signal=SIGSTOP:when=%d" % when]
            + self.program.command([b"film.avi"]), log)
        os.truncate(self.ws.join("film.avi"), 150)
        os.kill(tracee, signal.SIGCONT)
        out, _ = proc.communicate(timeout=30)
        os.remove(log)
        self.assertEqual(out, self.program.screen((CHANGED, b"film.avi")))
        self.assert_files({b"film.avi": relabelled(avi_bytes(length=1024))[:192]})

    def first_call_naming(self, name):
        """The first system call of a run on name that names it: the call and how many of
        its kind the run has made by then, counting it."""
        log = self.ws.join("strace.log")
        self.run_tool([name], prefix=["strace", "-qq", "-e", "trace=%file", "-o", log],
                      env={"ASAN_OPTIONS": "detect_leaks=0"})
        with open(log) as f:
            calls = re.findall(r'^(\w+)\((.*)$', f.read(), re.M)
        os.remove(log)
        self.ws.put(name, avi_bytes())  # as it was before that run
        first = next(i for i, (call, rest) in enumerate(calls)
                     if call != "execve" and rest.startswith(('"%s"' % name, 'AT_FDCWD, "%s"' % name)))
        call = calls[first][0]
        return call, [c for c, _ in calls[:first + 1]].count(call)

    def start_stopped(self, command, log):
        """Starts command in the workspace (strace, writing log, running the program with
        a SIGSTOP injected); returns the process and the program's process id once the
        program is stopped. The process ends with the case."""
        proc = subprocess.Popen(command, cwd=self.ws.path, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE,
                                env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        self.addCleanup(end_process, proc)
        self.addCleanup(proc.stdout.close)
        return proc, self.stopped_child(proc.pid, log)

    def stopped_child(self, pid, log, timeout=30):
        """Waits until the program that strace (process pid, writing log) runs is stopped
        by SIGSTOP; returns its process id."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(log, "a+") as f:  # strace may not have made it yet
                f.seek(0)
                if "--- stopped by SIGSTOP ---" in f.read():
                    with open("/proc/%d/task/%d/children" % (pid, pid)) as children:
                        return int(children.read().split()[0])
            time.sleep(0.01)
        self.fail("the program did not stop")

    # (name, content of a file of that name or None, message, the name as a terminal shows it)
    CONTROL_NAMES = [
        (b"clip.avi\x1b[2K\rclip.avi wurde ge\xc3\xa4ndert.", avi_bytes(b"MJPG", b"MJPG"), NOT_DIVX,
         b"clip.avi?[2K?clip.avi wurde ge\xc3\xa4ndert."),     # ESC, CR: a line rewritten
        (b"line\nbreak\x07.avi", avi_bytes(), CHANGED, b"line?break?.avi"),  # LF, BEL
        (b"del\x7f.avi", None, OPEN_FAILED, b"del?.avi"),
        (b"csi\xc2\x9b2J.avi", None, OPEN_FAILED, b"csi?2J.avi"),  # C1 control as UTF-8
        (b"csi\x9b2J.avi", None, OPEN_FAILED, b"csi?2J.avi"),      # ... and as a single byte
        (b"c1-\xc2\x80-\xc2\x9f.avi", None, OPEN_FAILED, b"c1-?-?.avi"),  # the first and last C1
        # A surrogate (U+D800) is no letter of UTF-8: its bytes go out alone, and the
        # last of them, a lone C1 byte, as "?".
        (b"surrogate\xed\xa0\x80.avi", None, OPEN_FAILED, b"surrogate\xed\xa0?.avi"),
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
        self.addCleanup(end_process, proc)
        os.close(slave)
        return master, proc

    @needs(PTY)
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
                    (CHANGE_FAILED, b"divx.avi"), (NOT_DIVX, b"other.avi"),
                    (OPEN_FAILED, b"missing.avi"), (CHANGE_FAILED, b"second.avi")))
                self.assertEqual(status, 1)
                self.assert_files({b"divx.avi": divx, b"other.avi": other, b"second.avi": divx})

    def test_every_file_is_handled_when_the_reader_of_the_output_goes_away(self):
        names = self.put_divx_files(400, 40)
        expected = {os.fsencode(n): relabelled(avi_bytes()) for n in names}
        with self.subTest(reader="takes two lines, then closes"):
            # As `avi-relabel *.avi </dev/null | head -n 2`.
            proc = subprocess.Popen(self.program.command(names), cwd=self.ws.path,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, bufsize=0)
            self.addCleanup(end_process, proc)
            self.assertEqual(read_line(proc.stdout, "the first line"),
                             self.program.text(CHANGED, os.fsencode(names[0])))
            read_line(proc.stdout, "the second line")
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

    @needs(PTY)
    def test_a_leased_file_is_waited_for_and_a_fifo_or_device_beside_it_is_not(self):
        # A helper holds a read lease on the file, as a file server does for another
        # machine, and lets go when told to; the program's open breaks the lease.
        self.ws.put("leased.avi", avi_bytes())
        self.ws.put("after.avi", avi_bytes())
        fifo = self.fifo_holding("pipe.avi", avi_bytes())
        holder = start_lease_holder(self, "leased.avi")
        master, proc = self.run_on_terminal([b"pipe.avi", b"/dev/zero", b"leased.avi",
                                             b"after.avi"])
        refused = (self.program.text(OPEN_FAILED, b"pipe.avi") +
                   self.program.text(OPEN_FAILED, b"/dev/zero")).replace(b"\n", b"\r\n")
        self.assertEqual(read_until(master, refused, timeout=30), refused)
        # The kernel tells the holder that its lease is wanted; the program waits, in
        # short pauses between opens that do not wait, never in the kernel's own wait
        # for the lease (an open that waits there is not ended by a signal that came
        # just before it).
        self.assertEqual(read_line(holder.stdout, "the lease break"), b"break\n")
        deadline = time.monotonic() + 30
        while "nanosleep" not in wait_channel(proc.pid):
            self.assertNotIn("lease", wait_channel(proc.pid), "the open waits for the lease")
            self.assertIsNone(proc.poll(), "did not wait for the lease")
            self.assertLess(time.monotonic(), deadline, "the program does not pause between opens")
            time.sleep(0.001)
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

    @needs(PTY)
    def test_ctrl_c_ends_a_run_waiting_for_a_full_pipe_or_for_a_key(self):
        # No signal is held outside a rewrite: neither while the output waits for a
        # reader that does not read, nor while the prompt waits for Enter.
        names = self.put_divx_files(400, 200)  # more than a pipe holds
        full = subprocess.Popen(self.program.command(names), cwd=self.ws.path,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(full.stdout.close)
        self.addCleanup(end_process, full)
        self.ws.put("key.avi", avi_bytes())
        master, waiting = self.run_on_terminal([b"key.avi"])
        screen = self.program.screen((CHANGED, b"key.avi")).replace(b"\n", b"\r\n")
        self.assertEqual(read_until(master, screen, timeout=30), screen)
        self.assertTrue(wait_for_channel(full.pid, "pipe_write"), "the pipe did not fill")
        for proc, waits_for in ((full, "a full pipe"), (waiting, "a key")):
            self.assertIsNone(proc.poll(), "ended before the signal")
            proc.send_signal(signal.SIGINT)
            try:
                self.assertEqual(proc.wait(timeout=10), -signal.SIGINT)
            except subprocess.TimeoutExpired:
                self.fail("SIGINT did not end a run waiting for %s" % waits_for)

    @needs(PTY)
    def test_a_terminal_handed_down_non_blocking_still_waits_for_enter(self):
        # As a file manager's terminal may hand it down: the program's standard input
        # and output are one terminal set non-blocking.
        self.ws.put("divx.avi", avi_bytes())
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        os.set_blocking(slave, False)
        proc = subprocess.Popen(self.program.command([b"divx.avi"]), cwd=self.ws.path,
                                stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
        self.addCleanup(end_process, proc)
        os.close(slave)
        screen = self.program.screen((CHANGED, b"divx.avi")).replace(b"\n", b"\r\n")
        self.assertEqual(read_until(master, screen, timeout=30), screen)
        self.assertTrue(wait_for_channel(proc.pid, "poll"), "the program did not wait for input")
        os.write(master, b"\n")
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assert_files({b"divx.avi": relabelled(avi_bytes())})

    def test_a_changed_film_takes_the_time_of_the_change_and_touch_r_gives_it_back(self):
        # The README's words: the changed film's time is now, the other keeps its own,
        # and touch -r from a backup copy gives the old time back.
        old = 1000000000  # 2001
        os.mkdir(self.ws.join("backup"))
        for name, data in (("film.avi", avi_bytes()), ("other.avi", avi_bytes(b"XVID", b"XVID")),
                           ("backup/film.avi", avi_bytes())):
            self.ws.put(name, data)
            os.utime(self.ws.join(name), (old, old))
        started = time.time()
        out, status = self.run_tool(["film.avi", "other.avi"])
        self.assertEqual((out, status), (self.program.screen(
            (CHANGED, b"film.avi"), (NOT_DIVX, b"other.avi")), 0))
        self.assertGreaterEqual(os.stat(self.ws.join("film.avi")).st_mtime, started - 2)
        self.assertEqual(os.stat(self.ws.join("other.avi")).st_mtime, old)
        subprocess.run(["sh", "-c", "touch -r backup/film.avi film.avi"], cwd=self.ws.path,
                       check=True)
        self.assertEqual(os.stat(self.ws.join("film.avi")).st_mtime, old)

    def test_a_file_that_is_not_changed_is_never_opened_for_writing(self):
        # Another program holds a read lease on each file, which an open for writing
        # breaks (as it copies a file up on overlayfs and tells sync tools that the
        # file was written). Only the DivX file's lease is broken; a read-only file
        # that is not DivX is still refused as before.
        files = {"other.avi": avi_bytes(b"XVID", b"XVID"), "short.avi": avi_bytes(length=150),
                 "divx.avi": avi_bytes()}
        for name, data in files.items():
            self.ws.put(name, data)
        holders = {name: start_lease_holder(self, name) for name in files}
        proc = subprocess.Popen(self.program.command(list(files)), cwd=self.ws.path,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(end_process, proc)
        self.addCleanup(proc.stdout.close)
        # The first lease broken must be the DivX file's; any other is named at once.
        broken = select.select([h.stdout for h in holders.values()], [], [], 30)[0]
        self.assertTrue(broken, "no file was opened for writing")
        for name, holder in holders.items():
            if name != "divx.avi":
                self.assertNotIn(holder.stdout, broken, "%s was opened for writing" % name)
        self.assertEqual(read_line(holders["divx.avi"].stdout, "the lease break"), b"break\n")
        for name in ("other.avi", "short.avi"):
            self.assertFalse(select.select([holders[name].stdout], [], [], 0)[0],
                             "%s was opened for writing" % name)
        holders["divx.avi"].stdin.write(b"let go\n")
        holders["divx.avi"].stdin.flush()
        out, _ = proc.communicate(timeout=30)
        self.assertEqual(out, self.program.screen(
            (NOT_DIVX, b"other.avi"), (NOT_DIVX, b"short.avi"), (CHANGED, b"divx.avi")))
        self.assertEqual(proc.returncode, 0)
        self.ws.put("read-only.avi", avi_bytes(b"XVID", b"XVID"), mode=0o444)
        os.chmod(self.ws.path, 0o755)
        out, status = self.run_as_another_user(["read-only.avi"])
        self.assertEqual(out, self.program.screen((OPEN_FAILED, b"read-only.avi")))

    # The files of a sandbox's run, their lines for root and for another user.
    SANDBOX_FILES = [("divx.avi", avi_bytes(), 0o666, CHANGED, CHANGED),
                     ("other.avi", avi_bytes(b"XVID", b"XVID"), 0o666, NOT_DIVX, NOT_DIVX),
                     ("short.avi", avi_bytes(length=150), 0o666, NOT_DIVX, NOT_DIVX),
                     ("read-only.avi", avi_bytes(b"XVID", b"XVID"), 0o444, NOT_DIVX, OPEN_FAILED),
                     ("read-only-short.avi", avi_bytes(length=150), 0o444, NOT_DIVX, OPEN_FAILED)]

    def check_sandbox_runs(self, prefix=()):
        """Runs the program on SANDBOX_FILES with faccessat2 or statx refused as sandboxes do,
        after prefix, as this user and as another: the lines a plain machine gives, and no
        file but the DivX one opened for writing."""
        refuse_call = self.readable_copy(REFUSE_CALL)
        as_root = os.geteuid() == 0
        programs = {"this user": (self.program, []), "another user": self.another_users_program()}
        # faccessat2 is 439 on every processor; statx, refused by the oldest profiles
        # too, has the host's number (qemu-user asks the host's call). Some refuse statx
        # with EACCES, which a file may give too.
        refusals = ("EPERM", "EINVAL", "ENOSYS")
        calls = [("faccessat2", "439", refusals)] + (
            [("statx", "332", refusals + ("EACCES",))] if platform.machine() == "x86_64" else [])
        for call, number, error in [(c, n, e) for c, n, errors in calls for e in errors]:
            for user, (program, users) in programs.items():
                with self.subTest(call=call, error=error, user=user):
                    self.ws.remove()
                    os.mkdir(self.ws.path)
                    os.chmod(self.ws.path, 0o777)
                    for name, data, mode, _, _ in self.SANDBOX_FILES:
                        self.ws.put(name, data, mode=mode)
                    watch = WriteWatch(self.ws.path)
                    self.addCleanup(watch.close)
                    launcher = [sys.executable, refuse_call, error, number]
                    out, status = program.run(
                        [os.fsencode(n) for n, _, _, _, _ in self.SANDBOX_FILES],
                        cwd=self.ws.path, prefix=list(prefix) + users + launcher,
                        env=program.unprivileged_env())
                    root_lines = as_root and user == "this user"
                    self.assertEqual(out, self.program.screen(
                        *[(root if root_lines else other, os.fsencode(n))
                          for n, _, _, root, other in self.SANDBOX_FILES]))
                    # The status only where /proc is the system's: under one of the run's
                    # own, a test build's sanitizers cannot read their options and fail at
                    # the end (see test_a_proc_that_cannot_be_used_is_done_without).
                    if not prefix:
                        self.assertEqual(status, 0)
                    self.assertEqual(watch.written(), {b"divx.avi"},
                                     "a file that is not DivX was opened for writing")
                    self.assert_files({os.fsencode(n): relabelled(d) if n == "divx.avi" else d
                                       for n, d, _, _, _ in self.SANDBOX_FILES})

    def test_a_sandbox_that_refuses_faccessat2_or_statx_gets_the_plain_machines_lines(self):
        self.check_sandbox_runs()

    @needs(MOUNT_AS_ROOT)
    def test_a_sandbox_that_refuses_faccessat2_or_statx_without_proc_gets_the_same_lines(self):
        script = 'mount -t tmpfs none /proc || exit 125\nshift; exec "$@"'
        self.check_sandbox_runs(["unshare", "--mount", "--propagation", "private", "--", "sh",
                                 "-c", script, "sh", self.ws.path])

    def test_a_log_holds_every_line_after_two_signals_where_a_sandbox_refuses_statx(self):
        # The 32-bit C library makes its fstat through statx too, so the program must
        # tell a log file from a pipe without it: SIGTERM and SIGINT come at once (the
        # program is stopped meanwhile), and a log, unlike a pipe, is not given up.
        calls = {"x86_64": "332", "aarch64": "291", "riscv64": "291"}  # statx, on the host
        refuse_call = self.readable_copy(REFUSE_CALL)
        names = self.put_divx_files(3000, 20)
        log_path = self.ws.join("relabel.log")
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(
                self.program.command(names, [sys.executable, refuse_call, "EPERM",
                                             calls[platform.machine()]]),
                cwd=self.ws.path, stdin=subprocess.DEVNULL, stdout=log)
            self.addCleanup(end_process, proc)
            self.wait_until_under_way(names)
            os.kill(proc.pid, signal.SIGSTOP)
            os.kill(proc.pid, signal.SIGTERM)
            os.kill(proc.pid, signal.SIGINT)
            os.kill(proc.pid, signal.SIGCONT)
            status = proc.wait(timeout=60)
        with open(log_path, "rb") as f:
            out = f.read()
        os.remove(log_path)
        self.assertIn(status, (-signal.SIGTERM, -signal.SIGINT))
        self.assert_log_names_the_changed_files(names, out)

    @needs(ROOT)
    def test_under_qemu_user_a_sandbox_without_faccessat2_leaves_the_mode_to_decide(self):
        # qemu-user makes the older access check the program falls back to as faccessat2 on
        # the host, which the sandbox refuses too (EPERM), so there the file's mode
        # decides, as the manual pages say; on the plain machine the older call answers.
        # (case, prefix after the user's, line on the plain machine, line under qemu-user)
        # The access control list user::rw- user:65534:rw- group::r-- mask::rw- other::r--.
        acl = struct.pack("<I", 2) + b"".join(
            struct.pack("<HHI", tag, allowed, who) for tag, allowed, who in
            ((0x01, 6, 0xFFFFFFFF), (0x02, 6, 65534), (0x04, 4, 0xFFFFFFFF),
             (0x10, 6, 0xFFFFFFFF), (0x20, 4, 0xFFFFFFFF)))
        cases = [("an ACL lets the user write", [], NOT_DIVX, OPEN_FAILED),
                 ("root of a user namespace", ["unshare", "--user", "--map-root-user", "--"],
                  OPEN_FAILED, NOT_DIVX)]
        under_qemu = any("qemu" in os.path.basename(word) for word in self.program.runner)
        program, users = self.another_users_program()
        refuse_call = self.readable_copy(REFUSE_CALL)
        os.chmod(self.ws.path, 0o755)
        for case, namespace, plain, qemu in cases:
            with self.subTest(case=case):
                path = self.ws.put("root.avi", avi_bytes(b"XVID", b"XVID"), mode=0o644)
                if case.startswith("an ACL"):
                    os.setxattr(path, "system.posix_acl_access", acl)
                # The system's Python: one under a home folder may be closed to the
                # namespace's root, whose owner there is nobody.
                python = ("/usr/bin/python3" if os.path.exists("/usr/bin/python3")
                          else sys.executable)
                out, status = program.run([b"root.avi"], cwd=self.ws.path, prefix=users +
                                          namespace + [python, refuse_call, "EPERM", "439"])
                self.assertEqual(out, self.program.screen((qemu if under_qemu else plain,
                                                           b"root.avi")))
                self.assertEqual(status, 0)

    # Files of a user in many groups, when the system has no access check to ask and the
    # mode answers: (name, codes, mode, whose: the user's own, of a group of the user's,
    # of a group not the user's), and the line.
    OWNER_AND_GROUP_FILES = [("own.avi", b"XVID", 0o644, "own", NOT_DIVX),
                             ("own-divx.avi", b"DIVX", 0o600, "own", CHANGED),
                             ("own-read-only.avi", b"XVID", 0o444, "own", OPEN_FAILED),
                             ("own-write-only-group.avi", b"XVID", 0o466, "own", OPEN_FAILED),
                             ("group.avi", b"XVID", 0o660, "group", NOT_DIVX),
                             ("group-divx.avi", b"DIVX", 0o660, "group", CHANGED),
                             ("group-read-only.avi", b"XVID", 0o646, "group", OPEN_FAILED),
                             ("other-group.avi", b"XVID", 0o660, "other group", OPEN_FAILED),
                             ("other-group-for-all.avi", b"XVID", 0o606, "other group",
                              NOT_DIVX)]

    def test_without_an_access_check_the_mode_answers_for_the_owner_and_every_group(self):
        # The kernel's access checks refused (faccessat2 and the older faccessat; under
        # qemu-user the older one asks the host's faccessat2), the program run as a user
        # who owns some files and is in 301 groups, the last of them the files' group:
        # the lines a plain machine gives. Root runs it as another user, as root may; any
        # other user, who can make no such user, runs the owner's rows as itself.
        user, primary, groups = 65534, 65534, list(range(3000, 3301))
        faccessat = {"x86_64": 269, "aarch64": 48, "riscv64": 48}[platform.machine()]
        refuse_call = self.readable_copy(REFUSE_CALL)
        launcher = [sys.executable, refuse_call, "ENOSYS", "439,%d" % faccessat]
        program = copy.copy(self.program)
        program.binary = self.readable_copy(self.program.binary)
        os.chmod(self.ws.path, 0o777)
        as_root = os.geteuid() == 0
        rows = [row for row in self.OWNER_AND_GROUP_FILES if as_root or row[3] == "own"]
        owners = {"own": (user, primary), "group": (0, groups[-1]), "other group": (0, 2999)}
        for name, code, mode, whose, _ in rows:
            path = self.ws.put(name, avi_bytes(code, code))
            if as_root:
                os.chown(path, *owners[whose])
            os.chmod(path, mode)
        prefix = launcher
        if as_root:
            prefix = ["setpriv", "--reuid=%d" % user, "--regid=%d" % primary,
                      "--groups=" + ",".join(map(str, groups)), "--"] + launcher
        out, status = program.run([os.fsencode(n) for n, _, _, _, _ in rows],
                                  cwd=self.ws.path, prefix=prefix)
        self.assertEqual(out, self.program.screen(
            *[(line, os.fsencode(n)) for n, _, _, _, line in rows]))
        self.assertEqual(status, 0)

    def test_a_file_under_two_names_is_changed_under_the_first_and_not_divx_under_the_second(self):
        for link in ("hard link", "symbolic link"):
            with self.subTest(link=link):
                self.ws.remove()
                os.mkdir(self.ws.path)
                self.ws.put("film.avi", avi_bytes())
                if link == "hard link":
                    os.link(self.ws.join("film.avi"), self.ws.join("other name.avi"))
                else:
                    os.symlink("film.avi", self.ws.join("other name.avi"))
                out, status = self.run_tool(["film.avi", "other name.avi"])
                self.assertEqual(out, self.program.screen((CHANGED, b"film.avi"),
                                                          (NOT_DIVX, b"other name.avi")))
                self.assertEqual(status, 0)
                with open(self.ws.join("other name.avi"), "rb") as f:
                    self.assertTrue(f.read() == relabelled(avi_bytes()))

    @needs(ROOT)
    def test_root_changes_a_read_only_file_but_not_an_immutable_one(self):
        # As the line table and the manual pages say of root: mode 0444 stops no program
        # that root runs, an immutable file (chattr +i) stops every one, DivX or not.
        self.assertEqual(os.geteuid(), 0, "this case needs root")
        self.ws.put("read-only.avi", avi_bytes(), mode=0o444)
        for name, data in (("immutable.avi", avi_bytes()),
                           ("immutable-xvid.avi", avi_bytes(b"XVID", b"XVID"))):
            self.ws.put(name, data)
            subprocess.run(["chattr", "+i", self.ws.join(name)], check=True)
            self.addCleanup(subprocess.run, ["chattr", "-i", self.ws.join(name)])
        out, status = self.run_tool(["read-only.avi", "immutable.avi", "immutable-xvid.avi"])
        self.assertEqual(out, self.program.screen((CHANGED, b"read-only.avi"),
                                                  (OPEN_FAILED, b"immutable.avi"),
                                                  (OPEN_FAILED, b"immutable-xvid.avi")))
        self.assertEqual(status, 0)
        self.assert_files({b"read-only.avi": relabelled(avi_bytes()),
                           b"immutable.avi": avi_bytes(),
                           b"immutable-xvid.avi": avi_bytes(b"XVID", b"XVID")})

    def ext4_folder(self):
        """A folder on a fresh ext4 file system (a loop-mounted image) where loop mounts
        work, else the workspace; says which on the test's output."""
        image, mount_point = self.ws.join("ext4.img"), self.ws.join("ext4")
        os.mkdir(mount_point)
        with open(image, "wb") as f:
            f.truncate(8 << 20)
        made = subprocess.run(["mkfs.ext4", "-q", image], capture_output=True).returncode == 0
        if made and subprocess.run(["mount", "-o", "loop", image, mount_point],
                                   capture_output=True).returncode == 0:
            self.addCleanup(subprocess.run, ["umount", mount_point])
            os.chmod(mount_point, 0o777)
            return mount_point
        sys.stderr.write("(no loop mount here: append-only files on the workspace's file system) ")
        return self.ws.path

    def test_a_running_programs_file_that_is_not_divx_is_reported_so_and_left_alone(self):
        # A refusal that only an open for writing meets (ETXTBSY): the access check
        # allows the file, so it is not DivX, and it is neither opened for writing nor
        # changed.
        program = shutil.copy(shutil.which("sleep"), self.ws.join("running.avi"))
        with open(program, "rb") as f:
            before = f.read()
        sleeper = subprocess.Popen([program, "60"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(end_process, sleeper)
        self.assertTrue(wait_for_channel(sleeper.pid, "nanosleep"), "the program did not start")
        watch = WriteWatch(self.ws.path)
        self.addCleanup(watch.close)
        out, status = self.run_tool(["running.avi"])
        self.assertEqual(out, self.program.screen((NOT_DIVX, b"running.avi")))
        self.assertEqual(status, 0)
        self.assertEqual(watch.written(), set())
        with open(program, "rb") as f:
            self.assertTrue(f.read() == before)

    @needs(ROOT)
    def test_append_only_and_immutable_files_are_not_opened_whatever_their_codes(self):
        # chattr +a and +i: no open for writing succeeds, for root or any user, so every
        # such file is reported as not opened, DivX, not DivX or too short, and none is
        # opened for writing to find that out.
        self.assertEqual(os.geteuid(), 0, "this case needs root")
        folder = self.ext4_folder()
        files = {"%s%s.avi" % (flag, kind): data for flag in ("append-only", "immutable")
                 for kind, data in (("", avi_bytes()), ("-xvid", avi_bytes(b"XVID", b"XVID")),
                                    ("-short", avi_bytes(length=150)))}
        for name, data in files.items():
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o666)
            subprocess.run(["chattr", "+a" if name.startswith("append") else "+i", path],
                           check=True)
            self.addCleanup(subprocess.run, ["chattr", "-a", "-i", path])
        watch = WriteWatch(folder)
        self.addCleanup(watch.close)
        other, users = self.another_users_program()
        for user, program, prefix in (("root", self.program, []), ("another user", other, users)):
            with self.subTest(user=user):
                out, status = program.run([os.fsencode(n) for n in files], cwd=folder,
                                          prefix=prefix, env=program.unprivileged_env())
                self.assertEqual(out, self.program.screen(
                    *[(OPEN_FAILED, os.fsencode(n)) for n in files]))
                self.assertEqual(status, 0)
        self.assertEqual(watch.written(), set(), "a file was opened for writing")
        for name, data in files.items():
            with open(os.path.join(folder, name), "rb") as f:
                self.assertTrue(f.read() == data, "%s was changed" % name)

    @needs(ROOT, FUSE)
    def test_where_statx_tells_no_flags_or_is_refused_the_flags_are_asked_otherwise(self):
        # A sandbox refuses (EPERM) the access checks (faccessat2 and the older faccessat,
        # which qemu-user makes as faccessat2 on the host), statx, or all three, as root
        # runs the program. On a FUSE file system, whose statx names no append-only or
        # immutable flag, and on ext4 with chattr +a files, the lines are the plain
        # machine's: the file system is asked for the flags on the file opened for
        # reading. A file too short for both codes is never opened, so where statx is
        # refused its flags stay unknown: the access check decides, and where that is
        # refused too, it is reported as not opened.
        statx = {"x86_64": 332, "aarch64": 291, "riscv64": 291}[platform.machine()]
        faccessat = {"x86_64": 269, "aarch64": 48, "riscv64": 48}[platform.machine()]
        refusals = {"access checks": [439, faccessat], "statx": [statx],
                    "statx and access checks": [statx, 439, faccessat]}
        fuse_files = {"divx.avi": avi_bytes(), "other.avi": avi_bytes(b"XVID", b"XVID"),
                      "short.avi": avi_bytes(length=150)}
        ext4_files = {"plain.avi": avi_bytes(b"XVID", b"XVID"),
                      "append-only.avi": avi_bytes(b"XVID", b"XVID"),
                      "append-only-short.avi": avi_bytes(length=150),
                      "short.avi": avi_bytes(length=150)}
        folder = self.ext4_folder()
        for name, data in ext4_files.items():
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(data)
            if name.startswith("append-only"):
                subprocess.run(["chattr", "+a", path], check=True)
                self.addCleanup(subprocess.run, ["chattr", "-a", path])
        refuse_call = self.readable_copy(REFUSE_CALL)
        # (refused, file system, name, line)
        # A short file's flags, unknown without statx: the access check's answer, or none.
        short = {"access checks": (OPEN_FAILED, NOT_DIVX), "statx": (NOT_DIVX, NOT_DIVX),
                 "statx and access checks": (OPEN_FAILED, OPEN_FAILED)}
        cases = []
        for refused, (append_only_short, plain_short) in short.items():
            cases += [(refused, "FUSE", "divx.avi", CHANGED), (refused, "FUSE", "other.avi", NOT_DIVX),
                      (refused, "FUSE", "short.avi", plain_short),
                      (refused, "ext4", "plain.avi", NOT_DIVX),
                      (refused, "ext4", "append-only.avi", OPEN_FAILED),
                      (refused, "ext4", "append-only-short.avi", append_only_short),
                      (refused, "ext4", "short.avi", plain_short)]
        for refused in refusals:
            launcher = [sys.executable, refuse_call, "EPERM",
                        ",".join(map(str, refusals[refused]))]
            with self.subTest(refused=refused, file_system="FUSE"):
                mount = mount_faulty_fs(self, "none", fuse_files)
                names = [n for r, fs, n, _ in cases if r == refused and fs == "FUSE"]
                out, status = self.program.run([os.fsencode(n) for n in names], cwd=mount.path,
                                               prefix=launcher)
                self.assertEqual(out, self.program.screen(
                    *[(line, os.fsencode(n)) for r, fs, n, line in cases
                      if r == refused and fs == "FUSE"]))
                self.assertEqual(status, 0)
                held = mount.unmount()
                self.assertEqual(held, {os.fsencode(n): relabelled(d) if n == "divx.avi" else d
                                        for n, d in fuse_files.items()})
            with self.subTest(refused=refused, file_system="ext4"):
                names = [n for r, fs, n, _ in cases if r == refused and fs == "ext4"]
                watch = WriteWatch(folder)
                self.addCleanup(watch.close)
                out, status = self.program.run([os.fsencode(n) for n in names], cwd=folder,
                                               prefix=launcher)
                self.assertEqual(out, self.program.screen(
                    *[(line, os.fsencode(n)) for r, fs, n, line in cases
                      if r == refused and fs == "ext4"]))
                self.assertEqual(status, 0)
                self.assertEqual(watch.written(), set(), "a file was opened for writing")

    @needs(MOUNT_AS_ROOT)
    def test_on_overlayfs_only_the_changed_file_is_copied_up(self):
        # Both files lie in the lower layer of an overlay, in a mount namespace of the
        # run's own; an open for writing copies a file up into the upper layer whole.
        lower, upper, scratch, merged = (self.ws.join(n)
                                         for n in ("lower", "upper", "scratch", "merged"))
        for folder in (lower, upper, scratch, merged):
            os.mkdir(folder)
        self.ws.put("lower/divx.avi", avi_bytes())
        self.ws.put("lower/other.avi", avi_bytes(b"XVID", b"XVID"))
        script = ('mount -t overlay overlay -o "lowerdir=$1/lower,upperdir=$1/upper,'
                  'workdir=$1/scratch" "$1/merged" && cd "$1/merged" || exit 125\nshift; exec "$@"')
        prefix = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script,
                  "sh", self.ws.path]
        out, status = self.program.run([b"other.avi", b"divx.avi"], cwd=self.ws.path,
                                       prefix=prefix)
        self.assertEqual(out, self.program.screen((NOT_DIVX, b"other.avi"),
                                                  (CHANGED, b"divx.avi")))
        self.assertEqual(status, 0)
        self.assertEqual(os.listdir(upper), ["divx.avi"])
        with open(os.path.join(upper, "divx.avi"), "rb") as f:
            self.assertTrue(f.read() == relabelled(avi_bytes()))

    @needs(PTY)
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


def start_lease_holder(case, name):
    """Starts LEASE_HOLDER on the file name in case's workspace and waits until it holds
    the lease; returns the process, ended after the case."""
    holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, name], cwd=case.ws.path,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    case.addCleanup(holder.stdout.close)
    case.addCleanup(holder.stdin.close)
    case.addCleanup(end_process, holder)
    case.assertEqual(read_line(holder.stdout, "the lease"), b"leased\n")
    return holder


def first_process_of_namespace(proc, timeout=30):
    """The process id, as this namespace sees it, of the first process of the PID
    namespace that proc (unshare --pid --fork) made, once it has started."""
    children = "/proc/%d/task/%d/children" % (proc.pid, proc.pid)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(children) as f:
            pids = f.read().split()
        if pids:
            pid = int(pids[0])
            # Started: the program runs, no longer unshare's copy of itself.
            if os.path.realpath("/proc/%d/exe" % pid) != os.path.realpath("/proc/%d/exe" % proc.pid):
                return pid
        time.sleep(0.01)
    raise AssertionError("the namespace's first process did not start")


class InterruptionCases(ProgramCase):
    """A signal at any moment of a run leaves every file as it was or relabelled at both
    fields, never between, and every file changed has its line, on a terminal and in a log.
    strace delivers the signal at the chosen system call."""

    # The batch, in order: (name, content or None, the line of a whole run).
    BATCH = [("one.avi", avi_bytes(b"DIVX", b"DX50"), CHANGED),
             ("other.avi", avi_bytes(b"MJPG", b"MJPG"), NOT_DIVX),
             ("missing.avi", None, OPEN_FAILED), ("two.avi", avi_bytes(b"DX50", b"DIVX"), CHANGED)]

    def batch_folder(self):
        folder = tempfile.mkdtemp(dir=self.ws.path)
        for name, content, _ in self.BATCH:
            if content is not None:
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(content)
        return folder

    def batch_lines(self):
        """Every line a whole run on the batch prints, the prompt last."""
        return [self.program.text(message, os.fsencode(name)) for name, _, message in self.BATCH
                ] + [self.program.text(PROMPT)]

    def run_batch(self, folder, strace_options, output="terminal"):
        """Runs the program on the batch in folder under strace with strace_options,
        without input, the output on a terminal (each line out as soon as it is complete)
        or into a log file (held and written in large writes), with no core file and
        (under the sanitizers) no leak check, which does not work under strace. Returns
        the output and the status. The address space is laid out the same in every run
        (setarch -R): the sanitizers' start makes one mmap more in about one run of 200
        where the layout falls otherwise, which moves every later mmap's number between
        the run that counts the calls and the run that is signalled at one."""
        def no_core():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        command = (["setarch", "-R", "strace", "-qq"] + strace_options +
                   self.program.command([n for n, _, _ in self.BATCH]))
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        if output == "log":
            with tempfile.TemporaryFile() as log:
                status = subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=log,
                                        stderr=subprocess.DEVNULL, preexec_fn=no_core, env=env,
                                        timeout=60).returncode
                log.seek(0)
                return log.read(), status
        master, slave = pty.openpty()
        try:
            proc = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=slave,
                                    stderr=subprocess.DEVNULL, preexec_fn=no_core, env=env)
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

    def system_calls(self, output):
        """The name of every system call a run on the batch makes, in order."""
        folder = self.batch_folder()
        log = os.path.join(self.ws.path, "strace.log")
        _, status = self.run_batch(folder, ["-o", log], output)
        self.assertEqual(status, 0)
        with open(log) as f:
            return re.findall(r"^(\w+)\(", f.read(), re.M)

    def interrupted_run(self, call, count, sig, output):
        """Runs the batch with sig delivered at the count-th call named call. Returns the
        folder, the output and the status."""
        folder = self.batch_folder()
        out, status = self.run_batch(folder, ["-o", "/dev/null", "-e",
                                              "inject=%s:signal=%d:when=%d"
                                              % (call, sig, count)], output)
        return folder, out, status

    def check_interrupted_run(self, call, sig, folder, out, status):
        if call != "exit_group":  # a signal at the very end comes after the run
            self.assertIn(status, (-sig, 128 + sig), "the run was not ended by the signal")
        # The output is the run's first lines, each whole, none lost: SIGKILL alone
        # may take lines still held with it.
        lines = self.batch_lines()
        printed = [i for i in range(len(lines) + 1) if out == b"".join(lines[:i])]
        self.assertTrue(printed, "the output is not a run's first lines: %r" % out)
        changed_end = self.program.text(CHANGED).rstrip(b"\n")  # " wurde geändert."
        reported = {line[:-len(changed_end)] for line in out.split(b"\n")
                    if line.endswith(changed_end)}
        for name, content, divx in self.files_of_batch():
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
            changed = divx and data == relabelled(content)
            self.assertTrue(changed or data == content, "%s is half-relabelled" % name)
            if sig != signal.SIGKILL:
                self.assertEqual(changed, os.fsencode(name) in reported,
                                 "%s is changed, or reported changed, but not both" % name)
        # A second run finishes the batch.
        _, status = self.program.run([os.fsencode(n) for n, _, _ in self.BATCH], cwd=folder)
        self.assertEqual(status, 0)
        for name, content, divx in self.files_of_batch():
            with open(os.path.join(folder, name), "rb") as f:
                self.assertTrue(f.read() == (relabelled(content) if divx else content), name)
        shutil.rmtree(folder)

    def files_of_batch(self):
        """(name, content, whether it is DivX) of each file of the batch that exists."""
        return [(name, content, message == CHANGED)
                for name, content, message in self.BATCH if content is not None]

    @needs(STRACE)
    def test_a_signal_at_any_system_call_leaves_every_file_whole_and_every_line_out(self):
        runs = []  # (call, how many of that name so far, signal, output)
        for output in ("terminal", "log"):
            # The first call, execve, is strace starting the program. One write per
            # DivX file; on a terminal one write per line, into a log one in all.
            calls = self.system_calls(output)
            self.assertEqual(calls[0], "execve")
            self.assertEqual(calls.count("pwrite64"), 2)
            self.assertEqual(calls.count("write"), 5 if output == "terminal" else 1)
            for i, call in enumerate(calls):
                if i == 0:
                    continue
                count = calls[:i + 1].count(call)
                runs.append((call, count, signal.SIGINT, output))
                if call in ("pwrite64", "write"):
                    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGKILL):
                        runs.append((call, count, sig, output))
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            results = pool.map(lambda run: run + self.interrupted_run(*run), runs)
            for call, count, sig, output, folder, out, status in results:
                with self.subTest(call=call, count=count, signal=sig.name, output=output):
                    self.check_interrupted_run(call, sig, folder, out, status)

    @needs(STRACE)
    def test_a_signal_while_the_output_is_held_leaves_a_log_with_every_line(self):
        # SIGTERM at the rewrite of one file of a long batch, its output into a log:
        # every file before it and the file in hand have their line, none after.
        names = self.put_divx_files(400, 60)
        stop_at = 350
        log = self.ws.join("relabel.log")
        with open(log, "wb") as f:
            status = subprocess.run(
                ["strace", "-qq", "-o", "/dev/null", "-e",
                 "inject=pwrite64:signal=SIGTERM:when=%d" % stop_at] + self.program.command(names),
                cwd=self.ws.path, stdin=subprocess.DEVNULL, stdout=f, timeout=60,
                env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0")).returncode
        self.assertIn(status, (-signal.SIGTERM, 128 + signal.SIGTERM))
        with open(log, "rb") as f:
            self.assertEqual(f.read(), b"".join(self.program.text(CHANGED, os.fsencode(n))
                                                for n in names[:stop_at]))
        os.remove(log)
        self.assert_files({os.fsencode(n): relabelled(avi_bytes()) if i < stop_at else avi_bytes()
                           for i, n in enumerate(names)})

    @needs(STRACE)
    def test_a_signal_ignored_from_the_start_stays_ignored(self):
        # As under nohup: SIGHUP at the first rewrite changes nothing about the run. So
        # for SIGALRM, which the program's own timer sends once a signal has come.
        for ignored in (signal.SIGHUP, signal.SIGALRM):
            with self.subTest(signal=ignored.name):
                folder = self.batch_folder()
                out, status = self.program.run(
                    [os.fsencode(n) for n, _, _ in self.BATCH], cwd=folder,
                    preexec_fn=lambda: signal.signal(ignored, signal.SIG_IGN),
                    prefix=["strace", "-qq", "-o", "/dev/null", "-e",
                            "inject=pwrite64:signal=%s:when=1" % ignored.name],
                    env={"ASAN_OPTIONS": "detect_leaks=0"})
                self.assertEqual(out, b"".join(self.batch_lines()))
                self.assertEqual(status, 0)
                for name, content, divx in self.files_of_batch():
                    with open(os.path.join(folder, name), "rb") as f:
                        self.assertTrue(f.read() == (relabelled(content) if divx else content),
                                        name)

    @needs(STRACE)
    def test_a_failed_read_is_a_failed_change_and_a_short_file_is_not_divx(self):
        # The kernel answers the read of the codes with EIO: strace counts the
        # program's pread64 calls (the dynamic loader makes some first) and fails the
        # one that reads the codes.
        self.ws.put("divx.avi", avi_bytes())
        self.ws.put("short.avi", avi_bytes(length=150))
        log = self.ws.join("strace.log")
        self.program.run([b"divx.avi"], cwd=self.ws.path,
                         prefix=["strace", "-qq", "-e", "trace=pread64", "-o", log],
                         env={"ASAN_OPTIONS": "detect_leaks=0"})
        with open(log) as f:
            reads = re.findall(r"^pread64\(\d+, .*, (\d+)\) = ", f.read(), re.M)
        os.remove(log)
        self.assertEqual(reads.count("112"), 1)
        when = reads.index("112") + 1
        self.ws.put("divx.avi", avi_bytes())  # changed by the run that counted
        out, status = self.program.run(
            [b"divx.avi", b"short.avi"], cwd=self.ws.path,
            prefix=["strace", "-qq", "-o", "/dev/null", "-e",
                    "inject=pread64:error=EIO:when=%d" % when],
            env={"ASAN_OPTIONS": "detect_leaks=0"})
        self.assertEqual(out, self.program.screen((CHANGE_FAILED, b"divx.avi"),
                                                  (NOT_DIVX, b"short.avi")))
        self.assertEqual(status, 1)
        self.assert_files({b"divx.avi": avi_bytes(), b"short.avi": avi_bytes(length=150)})

    @needs(STRACE)
    def test_every_signal_that_ends_a_program_ends_a_run_as_sigterm_does(self):
        # Each at the first rewrite and at the first write of output, into a log: the
        # file in hand is finished and has its line, the output is written, and the
        # program ends by that signal. The real-time ones by number: the C library
        # keeps the first two (32 and 33) for itself.
        kinds = [signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM,
                 signal.SIGPROF, signal.SIGXCPU, signal.SIGIO, signal.SIGPWR, signal.SIGSTKFLT,
                 signal.SIGRTMIN, signal.SIGRTMIN + 6, signal.SIGRTMAX]
        runs = [(call, 1, int(sig), "log") for call in ("pwrite64", "write") for sig in kinds]
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            results = pool.map(lambda run: run + self.interrupted_run(*run), runs)
            for call, count, sig, output, folder, out, status in results:
                with self.subTest(call=call, signal=sig):
                    self.check_interrupted_run(call, sig, folder, out, status)

    def test_a_storm_of_signals_leaves_a_log_of_every_changed_file(self):
        # Signals as fast as they can be sent, once the run is under way: twelve kinds
        # once each, each of them three times, or one real-time signal five times (those
        # queue, so each comes to the program). The run ends by one of them, the first to
        # come, and the log holds a whole line for every changed file.
        kinds = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2,
                 signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO, signal.SIGPWR,
                 signal.SIGRTMIN + 6, signal.SIGRTMAX]
        storms = {"twelve kinds": kinds, "each kind three times": kinds * 3,
                  "SIGRTMIN five times": [signal.SIGRTMIN] * 5}
        names = self.put_divx_files(6000, 20)
        for storm, signals in storms.items():
            with self.subTest(storm=storm):
                for name in names:
                    self.ws.put(name, avi_bytes())
                self.check_storm_into_a_log(names, signals)

    def check_storm_into_a_log(self, names, signals, prefix=()):
        """Runs the program on names after prefix, into a log, and sends it signals once
        it is under way: the log must name exactly the files changed, each whole line."""
        log_path = self.ws.join("relabel.log")
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(self.program.command(names, prefix), cwd=self.ws.path,
                                    stdin=subprocess.DEVNULL, stdout=log)
            self.addCleanup(end_process, proc)
            pid = first_process_of_namespace(proc) if prefix else proc.pid
            self.wait_until_under_way(names)
            for sig in signals:
                os.kill(pid, sig)
            status = proc.wait(timeout=60)
        with open(log_path, "rb") as f:
            out = f.read()
        os.remove(log_path)
        # Death by the signal, or status 128 plus its number as a namespace's first process.
        self.assertTrue(-status in signals or status - 128 in signals,
                        "not ended by one of the signals: status %d" % status)
        self.assert_log_names_the_changed_files(names, out)

    @needs(ROOT, PTY)
    def test_as_a_namespaces_first_process_a_signal_ends_the_prompt_and_the_run(self):
        # As a container's first process: the kernel drops a signal at its default
        # action that such a process sends itself, so the program ends with status 128
        # plus the signal's number. At the prompt on a terminal, SIGTERM and SIGINT; during
        # a batch into a log, SIGTERM, the file in hand finished and every line written.
        self.assertEqual(os.geteuid(), 0, "this case needs root")
        namespace = ["unshare", "--pid", "--fork", "--kill-child", "--"]
        self.ws.put("film.avi", avi_bytes())
        screen = self.program.screen((CHANGED, b"film.avi")).replace(b"\n", b"\r\n")
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(at="the prompt", signal=sig.name):
                self.ws.put("film.avi", avi_bytes())
                master, slave = pty.openpty()
                self.addCleanup(os.close, master)
                proc = subprocess.Popen(self.program.command([b"film.avi"], namespace),
                                        cwd=self.ws.path, stdin=slave, stdout=slave,
                                        start_new_session=True)
                self.addCleanup(end_process, proc)
                os.close(slave)
                pid = first_process_of_namespace(proc)
                self.assertEqual(read_until(master, screen, timeout=30), screen)
                self.assertTrue(wait_for_channel(pid, "wait_woken"), "not waiting for Enter")
                os.kill(pid, sig)
                try:
                    self.assertEqual(proc.wait(timeout=10), 128 + sig)
                except subprocess.TimeoutExpired:
                    self.fail("%s did not end the wait at the prompt" % sig.name)
        with self.subTest(at="a batch into a log", signal="SIGTERM"):
            self.ws.remove()
            os.mkdir(self.ws.path)
            names = self.put_divx_files(6000, 20)
            self.check_storm_into_a_log(names, [signal.SIGTERM], namespace)

    @needs(STRACE)
    def test_only_a_file_that_is_changed_is_opened_for_writing_and_none_blocking(self):
        # strace -y names the file each descriptor stands for. A file too short to hold
        # both codes is not opened at all, not even for reading; a name that leads to
        # a file of /proc of that kind (kmsg, which as root waits in every read and
        # takes what it reads from the system log) holds up nothing.
        self.ws.put("divx.avi", avi_bytes())
        self.ws.put("other.avi", avi_bytes(b"XVID", b"XVID"))
        self.ws.put("short.avi", avi_bytes(length=150))
        os.symlink("/proc/kmsg", self.ws.join("kmsg.avi"))
        names = [b"divx.avi", b"other.avi", b"short.avi", b"kmsg.avi"]
        log = self.ws.join("strace.log")
        out, status = self.run_tool(names, timeout=30, env={"ASAN_OPTIONS": "detect_leaks=0"},
                                    prefix=["strace", "-qq", "-y", "-e", "trace=openat", "-o", log])
        with open(log) as f:
            opens = re.findall(r'^openat\(.*, (O_[A-Z_|]+)\) = \d+<(.*)>$', f.read(), re.M)
        os.remove(log)
        # As root kmsg may be read and written, and is too short: not DivX. Anyone else
        # may not read it.
        kmsg_line = NOT_DIVX if os.geteuid() == 0 else OPEN_FAILED
        self.assertEqual(out, self.program.screen((CHANGED, b"divx.avi"), (NOT_DIVX, b"other.avi"),
                                                  (NOT_DIVX, b"short.avi"), (kmsg_line, b"kmsg.avi")))
        self.assertEqual(status, 0)
        opened = [(os.path.basename(path), flags.split("|")) for flags, path in opens
                  if os.path.dirname(path) == self.ws.path or path == "/proc/kmsg"]
        self.assertEqual(sorted(name for name, flags in opened if "O_PATH" not in flags),
                         ["divx.avi", "divx.avi", "other.avi"])
        self.assertEqual([name for name, flags in opened if "O_RDWR" in flags], ["divx.avi"])
        for name, flags in opened:
            self.assertTrue("O_PATH" in flags or "O_NONBLOCK" in flags,
                            "%s was opened in a way that can wait in the kernel" % name)

    @needs(GDB)
    def test_a_signal_just_before_the_prompts_wait_begins_ends_the_run(self):
        # No system call falls between the prompt's look for a signal and the moment the
        # handler learns that the program waits, so gdb stops the program there (a step
        # into the call that begins the wait) and delivers SIGTERM: the run must end
        # rather than wait for input that never comes (the test holds the pipe open).
        self.ws.put("divx.avi", avi_bytes())
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, write_end)
        proc = start_under_gdb(self, ["break begin_wait_for_input_or_end_run",
                                      run_command([b"divx.avi"], "<&4 >/dev/null"), "next",
                                      "signal SIGTERM"], read_end, 4)
        try:
            out, _ = proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.fail("the run waits for input after the signal")
        # With or without debug information: "Breakpoint 1, 0x... in begin_wait...() ()".
        self.assertRegex(out, rb"Breakpoint 1, (0x[0-9a-f]+ in )?begin_wait_for_input_or_end_run",
                         out.decode(errors="replace"))
        self.assertIn(b"Program terminated with signal SIGTERM", out,
                      out.decode(errors="replace"))
        self.assert_files({b"divx.avi": relabelled(avi_bytes())})

    def test_a_signal_while_a_leased_file_is_waited_for_ends_the_run_at_once(self):
        # The holder never lets go. Once the kernel has asked for the lease, SIGTERM
        # ends the wait and the run, the leased file refused and the next untouched.
        names = [b"leased.avi", b"after.avi"]
        for name in names:
            self.ws.put(name, avi_bytes())
        holder = start_lease_holder(self, "leased.avi")
        proc = subprocess.Popen(self.program.command(names), cwd=self.ws.path,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(end_process, proc)
        self.addCleanup(proc.stdout.close)
        self.assertEqual(read_line(holder.stdout, "the lease break"), b"break\n")
        proc.send_signal(signal.SIGTERM)
        try:
            self.assertEqual(proc.wait(timeout=10), -signal.SIGTERM)
        except subprocess.TimeoutExpired:
            self.fail("SIGTERM did not end the wait for the lease")
        self.assertEqual(proc.communicate(timeout=10)[0],
                         self.program.text(OPEN_FAILED, b"leased.avi"))
        self.assert_files({name: avi_bytes() for name in names})

    def with_a_proc_of_its_own(self, setup):
        """The prefix that runs the program with a /proc of the run's own, a tmpfs that the
        shell command setup fills ($1 is the workspace), in a mount namespace of its own,
        as a user who is not root there. Root makes the namespace and runs the program as
        nobody; any other user makes it in a user namespace of its own, where the system
        gives one, and runs the program there without capabilities (the case says so and
        is skipped where the system gives none)."""
        script = 'mount -t tmpfs none /proc && %s || exit 125\nshift; exec "$@"' % setup
        mount = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script,
                 "sh", self.ws.path]
        if os.geteuid() == 0:
            return mount + unprivileged()
        if subprocess.run(["unshare", "--user", "--map-root-user", "true"],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("the system gives this user no user namespace (unshare --user), "
                          "so no mount of its own; run as root, the case needs none")
        return (["unshare", "--user", "--map-root-user"] + mount[1:] +
                ["setpriv", "--bounding-set=-all", "--inh-caps=-all", "--"])

    def test_a_proc_that_cannot_be_used_is_done_without(self):
        # A /proc of the run's own, in a mount namespace: a /proc/self that is a file, one
        # closed to the user, and one whose fd/3 (the descriptor the look at the first
        # file gets) names another file. The file named is changed, and only it.
        setups = {
            "self is a file": "touch /proc/self",
            "self closed to the user": "mkdir -m 0 /proc/self",
            "fd/3 names another file": 'mkdir -p /proc/self/fd && ln -s "$1/decoy.avi" /proc/self/fd/3',
        }
        for what, setup in setups.items():
            with self.subTest(proc=what):
                self.ws.put("film.avi", avi_bytes(), mode=0o666)
                self.ws.put("decoy.avi", avi_bytes(), mode=0o666)
                os.chmod(self.ws.path, 0o777)
                prefix = self.with_a_proc_of_its_own(setup)
                # The status is not looked at: the sanitizers of a test build read their
                # options and the program's threads from /proc, and fail at the end here.
                out, _ = self.program.run([b"film.avi"], cwd=self.ws.path, prefix=prefix)
                self.assertEqual(out, self.program.screen((CHANGED, b"film.avi")))
                self.assert_files({b"film.avi": relabelled(avi_bytes()), b"decoy.avi": avi_bytes()})

    def test_a_proc_that_names_another_file_for_the_reopen_changes_only_the_files_named(self):
        # A /proc whose fd/3 names the first file, so that it passes a look at that
        # link, and whose fd/4 (the descriptor each file is read through, and reopened
        # through for writing) names a decoy: a /proc that is not the kernel's procfs is
        # not used for any open, on the first file of the run or a later one, and the
        # decoy is never opened for writing.
        for name, data in (("film.avi", avi_bytes()), ("later.avi", avi_bytes()),
                           ("decoy.avi", avi_bytes())):
            self.ws.put(name, data, mode=0o666)
        os.chmod(self.ws.path, 0o777)
        prefix = self.with_a_proc_of_its_own(
            'mkdir -p /proc/self/fd && ln -s "$1/film.avi" /proc/self/fd/3 && '
            'ln -s "$1/decoy.avi" /proc/self/fd/4')
        watch = WriteWatch(self.ws.path)
        self.addCleanup(watch.close)
        out, _ = self.program.run([b"film.avi", b"later.avi"], cwd=self.ws.path, prefix=prefix)
        self.assertEqual(out, self.program.screen((CHANGED, b"film.avi"), (CHANGED, b"later.avi")))
        self.assertEqual(watch.written(), {b"film.avi", b"later.avi"})
        self.assert_files({b"film.avi": relabelled(avi_bytes()),
                           b"later.avi": relabelled(avi_bytes()), b"decoy.avi": avi_bytes()})

    @needs(STRACE)
    def test_the_c_librarys_own_signals_are_held_during_a_rewrite_too(self):
        # Signal 32 is one of the two the C library keeps for itself and leaves out of
        # its signal sets; its default action ends a program. It comes at the first
        # write, which a file-size limit cuts short: the old bytes still go back
        # before it takes effect.
        self.ws.put("divx.avi", avi_bytes())
        _, status = self.run_tool(
            ["divx.avi"], preexec_fn=file_size_limit(150),
            prefix=["strace", "-qq", "-o", "/dev/null", "-e",
                    "inject=pwrite64:signal=32:when=1"],
            env={"ASAN_OPTIONS": "detect_leaks=0"})
        self.assertIn(status, (-32, 128 + 32), "signal 32 did not end the program")
        self.assert_files({b"divx.avi": avi_bytes()})

    @needs(STRACE)
    def test_a_signal_before_the_wait_for_a_leased_file_ends_the_run_at_once(self):
        # SIGTERM comes while the program looks at the leased file, before it opens
        # it: no wait begins, though the holder never lets go, and no later file is
        # touched.
        names = [b"leased.avi", b"after.avi"]
        for name in names:
            self.ws.put(name, avi_bytes())
        log = self.ws.join("strace.log")
        self.run_tool(names, prefix=["strace", "-qq", "-e", "trace=openat", "-o", log],
                      env={"ASAN_OPTIONS": "detect_leaks=0"})
        with open(log) as f:
            opens = re.findall(r'^openat\(.*$', f.read(), re.M)
        os.remove(log)
        looks = [i for i, call in enumerate(opens) if '"leased.avi"' in call]
        self.assertEqual(len(looks), 1, opens)
        for name in names:
            self.ws.put(name, avi_bytes())
        start_lease_holder(self, "leased.avi")  # never lets go
        try:
            out, status = self.run_tool(
                names, timeout=20, env={"ASAN_OPTIONS": "detect_leaks=0"},
                prefix=["strace", "-qq", "-o", "/dev/null", "-e",
                        "inject=openat:signal=SIGTERM:when=%d" % (looks[0] + 1)])
        except subprocess.TimeoutExpired:
            self.fail("the program waited for the lease after the signal")
        self.assertEqual(out, self.program.text(OPEN_FAILED, b"leased.avi"))
        self.assertIn(status, (-signal.SIGTERM, 128 + signal.SIGTERM))
        self.assert_files({name: avi_bytes() for name in names})

    @needs(FUSE)
    def test_the_file_is_written_through_a_blocking_descriptor(self):
        # While the write waits on the slow file system, the descriptor that the
        # program writes through is looked at: a network or FUSE file system sees a
        # non-blocking one on every read and write.
        mount = mount_faulty_fs(self, "slow-write", {"fail.avi": avi_bytes()})
        proc = subprocess.Popen(self.program.command([b"fail.avi"]), cwd=mount.path,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(end_process, proc)
        self.addCleanup(proc.stdout.close)
        self.assertTrue(mount.wait_for_slow_write(), "the slow write did not begin")
        descriptors = "/proc/%d/fd" % proc.pid
        flags = []
        for fd in os.listdir(descriptors):
            if os.readlink(os.path.join(descriptors, fd)) == mount.path + "/fail.avi":
                with open("/proc/%d/fdinfo/%s" % (proc.pid, fd)) as f:
                    flags.append(int(re.search(r"^flags:\s+([0-7]+)$", f.read(), re.M).group(1), 8))
        # One descriptor read the codes, one writes them.
        self.assertEqual(sorted(f & os.O_ACCMODE for f in flags), [os.O_RDONLY, os.O_RDWR])
        for f in flags:
            self.assertFalse(f & os.O_NONBLOCK, "the file is used non-blocking")
        mount.let_first_half_go(self)
        self.assertTrue(mount.let_slow_write_go())
        self.assertEqual(proc.communicate(timeout=30)[0],
                         self.program.screen((CHANGED, b"fail.avi")))
        self.assertEqual(proc.returncode, 0)

    @needs(FUSE)
    def test_ctrl_c_during_a_slow_rewrite_waits_for_the_rewrite_and_its_line(self):
        # The write of the codes waits on this file system until the test lets it go;
        # SIGINT comes meanwhile, in a rewrite that takes two writes. The file is still
        # finished and reported, and then the program ends by the signal, touching no
        # further file and skipping the prompt.
        mount = mount_slow_rewrite(self)
        proc = subprocess.Popen(self.program.command(SLOW_REWRITE_FILES), cwd=mount.path,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(end_process, proc)
        self.addCleanup(proc.stdout.close)
        self.assertTrue(mount.wait_for_slow_write(), "the slow write did not begin")
        proc.send_signal(signal.SIGINT)  # with the program once the call returns
        mount.let_first_half_go(self)
        self.assertTrue(mount.let_slow_write_go())
        self.assertEqual(proc.communicate(timeout=30)[0],
                         self.program.text(CHANGED, b"before.avi") +
                         self.program.text(CHANGED, b"fail.avi"))
        self.assertEqual(proc.returncode, -signal.SIGINT)
        check_slow_rewrite_ended_after_fail(self, mount)


class OutputReaderCases(ProgramCase):
    """What a reader of the output gets when it reads slowly, late or never, also when a
    signal ends the run meanwhile."""

    def start_batch(self, names, stdout):
        proc = subprocess.Popen(self.program.command(names), cwd=self.ws.path,
                                stdin=subprocess.DEVNULL, stdout=stdout)
        self.addCleanup(end_process, proc)
        return proc

    def batch_stopped_at_a_full_pipe(self):
        """Starts a batch of 3000 DivX files whose output goes into a pipe that nobody
        reads yet, and sends SIGTERM once the program waits for room in it. Returns the
        names, the pipe's read end and the process."""
        names = self.put_divx_files(3000, 20)
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        proc = self.start_batch(names, write_end)
        os.close(write_end)
        self.assertTrue(wait_for_channel(proc.pid, "pipe_write"), "the pipe did not fill")
        proc.send_signal(signal.SIGTERM)
        return names, read_end, proc

    def check_interrupted_log(self, names, log, status, sig):
        """The log of a run that sig ended: whole lines, the first files' in order, and
        exactly the files it changed."""
        self.assertEqual(status, -sig)
        self.assert_log_names_the_changed_files(names, log)

    def test_a_slow_reader_gets_every_line_whole_after_a_signal(self):
        # The signal comes while the program waits for room in the full pipe; then the
        # reader takes 64 bytes a millisecond, to the end. The reader starts only once
        # the pipe is full, so that a slow program fills it all the same.
        names = self.put_divx_files(3000, 20)
        read_end, write_end = os.pipe()
        proc = self.start_batch(names, write_end)
        os.close(write_end)
        self.assertTrue(wait_for_channel(proc.pid, "pipe_write"), "the pipe did not fill")
        proc.send_signal(signal.SIGTERM)
        log = []
        def read_slowly():
            while True:
                data = os.read(read_end, 64)
                if not data:
                    break
                log.append(data)
                time.sleep(0.001)
            os.close(read_end)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            reading = pool.submit(read_slowly)
            status = proc.wait(timeout=60)
            reading.result(timeout=60)
        self.check_interrupted_log(names, b"".join(log), status, signal.SIGTERM)

    def test_a_reader_that_pauses_under_two_seconds_after_a_signal_gets_every_line(self):
        # A pipe of one page, so that what the program still holds after the signal takes
        # several rounds; the reader takes the pipe's page and pauses 1.2 s, less than the
        # two seconds a stalled reader is given, each round: it must get every line.
        names = self.put_divx_files(3000, 20)
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        self.addCleanup(os.close, read_end)
        proc = self.start_batch(names, write_end)
        os.close(write_end)
        self.assertTrue(wait_for_channel(proc.pid, "pipe_write"), "the pipe did not fill")
        proc.send_signal(signal.SIGTERM)
        log, pauses = b"", 0
        while True:
            data = os.read(read_end, 1 << 20)
            if not data:
                break
            log += data
            time.sleep(1.2)
            pauses += 1
        self.check_interrupted_log(names, log, proc.wait(timeout=60), signal.SIGTERM)
        self.assertGreater(pauses, 2, "what the signal left was read without pauses")

    def test_a_reader_that_stops_reading_after_a_signal_gets_whole_lines(self):
        # The reader takes what the pipe holds once the signal has come, and then no
        # more: the program gives the rest up about two seconds later, and what the
        # reader got ends at a line end.
        names, read_end, proc = self.batch_stopped_at_a_full_pipe()
        log = b""
        while select.select([read_end], [], [], 0.5)[0]:
            data = os.read(read_end, 1 << 20)
            if not data:
                break
            log += data
        status = proc.wait(timeout=30)
        self.assertEqual(status, -signal.SIGTERM)
        self.assertTrue(log.endswith(b"\n"), "the log ends inside a line")
        lines = [self.program.text(CHANGED, os.fsencode(n)) for n in names]
        count = log.count(b"\n")
        self.assertEqual(log, b"".join(lines[:count]))

    def test_a_second_signal_gives_up_the_output_at_once_and_the_first_sets_the_end(self):
        # The reader never reads. After SIGTERM the program waits for it; a second signal,
        # of another kind or the same, ends the wait and the run at once, long before the
        # two seconds a stalled reader is given, and the program ends by SIGTERM.
        for second in (signal.SIGHUP, signal.SIGTERM):
            with self.subTest(second=second.name):
                _, _, proc = self.batch_stopped_at_a_full_pipe()
                self.assertTrue(wait_for_channel(proc.pid, "poll"),
                                "the program did not wait for its reader")
                sent = time.monotonic()
                proc.send_signal(second)
                self.assertEqual(proc.wait(timeout=30), -signal.SIGTERM)
                self.assertLess(time.monotonic() - sent, 1.5, "the output was not given up at once")

    def check_terminal_that_stops_taking_output(self, program, prefix, terminal_mode=None):
        """Lines of over 3 KB (names in deep folders) to a terminal that nobody reads, the
        program run by program after prefix: it waits in the write of a line. SIGTERM
        comes, the reader takes a little (room for part of a line) and then nothing: the
        program gives the rest up two seconds after the last byte it could write, however
        long the line. terminal_mode, when given, is the terminal's mode."""
        folder = "/".join(["f%03d-%s" % (i, "d" * 200) for i in range(15)])
        os.makedirs(self.ws.join(folder))
        os.chmod(self.ws.path, 0o777)
        names = ["%s/%02d.avi" % (folder, i) for i in range(60)]
        for name in names:
            self.ws.put(name, avi_bytes(), mode=0o666)
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        if terminal_mode is not None:
            os.chmod(os.ttyname(slave), terminal_mode)
        proc = subprocess.Popen(program.command(names, prefix), cwd=self.ws.path,
                                stdin=subprocess.DEVNULL, stdout=slave, start_new_session=True)
        self.addCleanup(end_process, proc)
        os.close(slave)
        # A write to a full terminal waits in wait_woken (n_tty_write).
        self.assertTrue(wait_for_channel(proc.pid, "wait_woken"),
                        "the program did not wait for the terminal")
        proc.send_signal(signal.SIGTERM)
        for _ in range(15):  # a reader that takes 150 bytes every 0.1 s, then stops
            self.assertTrue(select.select([master], [], [], 30)[0], "nothing came")
            os.read(master, 150)
            time.sleep(0.1)
        stopped = time.monotonic()
        try:  # two seconds after the last byte, and room for a loaded machine
            self.assertEqual(proc.wait(timeout=STALL_LIMIT_AND_ROOM), -signal.SIGTERM)
        except subprocess.TimeoutExpired:
            self.fail("the run waits for a terminal that took nothing for %.0f s"
                      % (time.monotonic() - stopped))

    @needs(PTY)
    def test_a_terminal_that_stops_taking_output_after_a_signal_ends_the_run(self):
        self.check_terminal_that_stops_taking_output(self.program, [])

    @needs(ROOT, PTY)
    def test_another_users_terminal_that_stops_taking_output_ends_the_run_too(self):
        # A terminal the program may write to but not open again (another user's, as
        # su or sudo without a terminal of their own hand down): its output stays on
        # the descriptor it was given, whose writes wait for the whole piece.
        program, prefix = self.another_users_program()
        self.assertTrue(prefix, "no other user to run the program as")
        self.check_terminal_that_stops_taking_output(program, prefix, terminal_mode=0o600)

    # Where the program's POSIX timer cannot tick, by the launcher that makes it so:
    # no room for a queued signal (timer_create gives EAGAIN), a sandbox that refuses
    # timer_create, the tick's signal held in the mask the program starts with. The
    # interval timer stands in, and the tick's signal is let through for the run.
    TIMER_CREATE = {"x86_64": 222, "aarch64": 107, "riscv64": 107}
    HOLD_SIGALRM = ("import os, signal, sys; signal.pthread_sigmask(signal.SIG_BLOCK, "
                    "[signal.SIGALRM]); os.execvp(sys.argv[1], sys.argv[1:])")

    def timerless_launchers(self):
        """{condition: launcher} for each way the program's POSIX timer cannot tick."""
        refuse_call = self.readable_copy(REFUSE_CALL)
        # The system's Python: one under a home folder may be closed to another user.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        return {"RLIMIT_SIGPENDING 0": ["prlimit", "--sigpending=0", "--"],
                "timer_create refused": [python, refuse_call, "EPERM",
                                         str(self.TIMER_CREATE[platform.machine()])],
                "SIGALRM held at the start": [python, "-c", self.HOLD_SIGALRM]}

    @needs(ROOT, PTY)
    def test_another_users_terminal_that_stops_taking_output_ends_the_run_without_a_timer(self):
        program, users = self.another_users_program()
        self.assertTrue(users, "no other user to run the program as")
        for condition, launcher in self.timerless_launchers().items():
            with self.subTest(condition=condition):
                self.ws.remove()
                os.mkdir(self.ws.path)
                self.check_terminal_that_stops_taking_output(program, users + launcher,
                                                             terminal_mode=0o600)

    @needs(PTY)
    def test_a_terminal_that_stops_taking_output_ends_the_run_without_timers_or_statx(self):
        # Neither timer can be made and statx is refused (the 32-bit C library makes its
        # fstat through it): the program's own descriptor of the terminal, which never
        # waits, is what keeps the stall limit, so the check that it is the same
        # terminal must not need statx.
        numbers = {"x86_64": (332, 222, 38), "aarch64": (291, 107, 103),
                   "riscv64": (291, 107, 103)}[platform.machine()]  # statx, timer_create, setitimer
        launcher = [sys.executable, self.readable_copy(REFUSE_CALL), "EPERM",
                    ",".join(map(str, numbers))]
        self.check_terminal_that_stops_taking_output(self.program, launcher)

    @needs(GDB)
    def test_a_signal_just_before_a_write_into_a_full_pipe_ends_the_run(self):
        # The signal lands after the output looked for one and before its write: gdb
        # stops the program at the entry of write(2) to standard output, a pipe of one
        # page that is already full and that nobody reads, and delivers SIGTERM there.
        # The write that follows must not wait past the stall limit, also where the
        # program's POSIX timer cannot tick (gdb started by the launcher).
        for condition, launcher in [("a timer", [])] + list(self.timerless_launchers().items()):
            with self.subTest(condition=condition):
                self.ws.remove()
                os.mkdir(self.ws.path)
                self.check_signal_just_before_a_write_into_a_full_pipe(launcher)

    def check_signal_just_before_a_write_into_a_full_pipe(self, launcher):
        argument = {"x86_64": "$rdi", "aarch64": "$x0"}[platform.machine()]
        names = self.put_divx_files(300, 20)
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        os.write(write_end, b"x" * 4096)
        proc = start_under_gdb(self, ["set breakpoint pending on",
                                      "break write if %s == 1" % argument,
                                      run_command(names, "1>&3 </dev/null"), "delete",
                                      "signal SIGTERM"], write_end, 3, launcher)
        os.close(write_end)
        try:  # two seconds after the signal, and gdb's start, and room for a loaded machine
            out, _ = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.fail("the run still waits in its write 10 s after its start")
        self.assertIn(b"Breakpoint 1", out, out.decode(errors="replace"))
        self.assertIn(b"Program terminated with signal SIGTERM", out,
                      out.decode(errors="replace"))
        with open(self.ws.join(names[0]), "rb") as f:  # written before its line
            self.assertTrue(f.read() == relabelled(avi_bytes()), "the first file is not changed")

    def test_a_reader_slower_than_the_outputs_room_shows_gets_every_line_after_a_signal(self):
        # A pipe reports room only once a whole page is free, a Unix socket once three
        # quarters of its buffer are; this reader takes 100 bytes every 0.08 s, so a
        # page takes it over three seconds. The signal comes while the program waits
        # for room; the reader goes on to the end and must get every changed file's line.
        names = self.put_divx_files(400, 60)
        for output in ("pipe", "socket"):
            with self.subTest(output=output):
                for name in names:
                    self.ws.put(name, avi_bytes())
                if output == "pipe":
                    read_end, write_end = os.pipe()
                    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)  # one page
                    reader, waits_at = os.fdopen(read_end, "rb", buffering=0), "pipe_write"
                else:
                    ours, theirs = socket.socketpair()
                    theirs.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
                    write_end = os.dup(theirs.fileno())
                    theirs.close()
                    reader, waits_at = ours, "sock_alloc_send"
                proc = self.start_batch(names, write_end)
                os.close(write_end)
                self.assertTrue(wait_for_channel(proc.pid, waits_at), "the output did not fill")
                proc.send_signal(signal.SIGTERM)
                log = b""
                while True:
                    data = reader.read(100) if output == "pipe" else reader.recv(100)
                    if not data:
                        break
                    log += data
                    time.sleep(0.08)
                reader.close()
                self.check_interrupted_log(names, log, proc.wait(timeout=60), signal.SIGTERM)

    def test_a_non_blocking_output_gets_every_line_and_the_prompt(self):
        # A parent set the pipe non-blocking and reads only once the program waits for
        # room: the program waits as a blocking write would, and nothing is lost.
        names = self.put_divx_files(3000, 20)
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        proc = self.start_batch(names, write_end)
        os.close(write_end)
        self.assertTrue(wait_for_channel(proc.pid, "poll"), "the program did not wait for room")
        with os.fdopen(read_end, "rb") as reader:
            out = reader.read()
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertEqual(out, self.program.screen(*[(CHANGED, os.fsencode(n)) for n in names]))


def start_under_gdb(case, commands, handed, number, launcher=()):
    """Starts the case's program under gdb, which carries out commands (gdb's own, one
    after the other; SIGTERM and the ticks' SIGALRM pass to the program unseen), with
    the descriptor handed given to it as number; gdb's words and the program's come
    back on the process's standard output. gdb is started by launcher, when given. The
    process and what it started end with the case."""
    gdb = list(launcher) + ["gdb", "-nx", "-batch", "-ex",
                            "handle SIGTERM SIGALRM nostop noprint pass"]
    for command in commands:
        gdb += ["-ex", command]
    proc = subprocess.Popen(case.program.command([], gdb + ["--args"]), cwd=case.ws.path,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, pass_fds=(number,), start_new_session=True,
                            preexec_fn=lambda: os.dup2(handed, number))
    case.addCleanup(proc.wait)
    case.addCleanup(end_process_group, proc.pid)  # gdb and the program it runs
    return proc


def run_command(names, redirections):
    """gdb's command that runs the program on names with the shell's redirections: the
    arguments of run take the place of those given with --args."""
    return "run %s %s" % (" ".join(shlex.quote(os.fsdecode(n)) for n in names), redirections)


def end_process_group(group):
    """Kills every process left of the process group group: a program that gdb ran
    outlives a killed gdb."""
    try:
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass


def manual_page_command(page, start):
    """The one example line of the manual page doc/page that starts with start, as a
    shell reads it once roff's escapes for a hyphen and a quote are taken back."""
    with open(os.path.join(SOURCE_DIR, "doc", page), encoding="utf-8") as f:
        lines = [line.strip().replace("\\-", "-").replace("\\(aq", "'") for line in f]
    lines = [line for line in lines if line.startswith(start)]
    if len(lines) != 1:
        raise AssertionError("%s shows %d commands starting %r, not one" % (page, len(lines),
                                                                           start))
    return lines[0]


def command_on_path(folder, program, name="avi-relabel"):
    """Puts into folder a command called name that runs program, as an installed one."""
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec %s \"$@\"\n" % " ".join(shlex.quote(os.fsdecode(w))
                                                      for w in program.command([])))
    os.chmod(path, 0o755)


class FileManagerActionCases(ProgramCase):

    def action(self, file_manager):
        path, group = FILE_MANAGER_ACTIONS[file_manager]
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str  # keys are case-sensitive
        parser.read(path, encoding="utf-8")
        return parser

    def test_actions_are_offered_for_avi_files_and_are_no_application(self):
        avi_types = ["video/vnd.avi", "video/x-msvideo", "video/avi", "video/msvideo"]
        nemo = self.action("Nemo")["Nemo Action"]
        self.assertEqual(nemo["Mimetypes"].rstrip(";").split(";"), avi_types)
        self.assertEqual((nemo["Terminal"], nemo["Selection"]), ("true", "notnone"))
        dolphin = self.action("Dolphin")
        self.assertEqual(dolphin["Desktop Entry"]["Type"], "Service")
        self.assertEqual(dolphin["Desktop Entry"]["MimeType"].rstrip(";").split(";"), avi_types)
        self.assertEqual(dolphin["Desktop Entry"]["Actions"], "relabel;")
        for entry in (nemo, dolphin["Desktop Action relabel"]):
            for key in ("Name", "Name[de]"):
                self.assertTrue(entry.get(key), key)

    @needs(GLIB)
    def test_nemo_gives_names_with_blanks_quotes_and_a_leading_hyphen_whole(self):
        nemo = self.action("Nemo")["Nemo Action"]
        files = ["/home/u/My Holiday.avi", "/home/u/it's \"ours\".avi", "/home/u/-h.avi",
                 "/home/u/two  blanks.avi"]
        self.assertEqual(nemo_words(nemo, files), ["avi-relabel"] + files)
        # Without EscapeSpaces, Nemo 4.8 (Debian 11) would split them at the blanks.
        unescaped = dict(nemo, EscapeSpaces="false")
        self.assertNotEqual(nemo_words(unescaped, files), ["avi-relabel"] + files)

    def test_dolphin_offers_the_action_on_the_top_level_for_local_files_only(self):
        # A film in an smb:/ or sftp:/ folder would be copied whole for the command and
        # back; in the menu's top level, not under "Actions".
        entry = self.action("Dolphin")["Desktop Entry"]
        self.assertEqual(entry["X-KDE-Protocols"], "file")
        self.assertEqual(entry["X-KDE-Priority"], "TopLevel")
        for key in ("ServiceTypes", "X-KDE-ServiceTypes"):  # before and after KIO 5.85
            self.assertEqual(entry[key], "KonqPopupMenu/Plugin")

    def test_dolphins_action_takes_the_first_terminal_there_is(self):
        # x-terminal-emulator where there is one, else konsole, else xterm: each a
        # stand-in that notes its name and runs its command; nothing else on the PATH.
        command = exec_words(self.action("Dolphin")["Desktop Action relabel"]["Exec"],
                             [self.ws.join("movie one.avi")])
        for terminals in (["x-terminal-emulator", "konsole", "xterm"], ["konsole", "xterm"],
                          ["xterm"]):
            with self.subTest(terminals=terminals):
                self.ws.put("movie one.avi", avi_bytes())
                folder = tempfile.mkdtemp(prefix="avi-relabel-path-")
                self.addCleanup(shutil.rmtree, folder, True)
                command_on_path(folder, self.program)
                os.symlink("/bin/sh", os.path.join(folder, "sh"))
                used = os.path.join(folder, "used")
                for terminal in terminals:
                    with open(os.path.join(folder, terminal), "w") as f:
                        f.write('#!/bin/sh\necho %s > %s\n[ "$1" = -e ] || exit 2\nshift\n'
                                'exec "$@" </dev/null\n' % (terminal, shlex.quote(used)))
                    os.chmod(os.path.join(folder, terminal), 0o755)
                proc = subprocess.run(command, cwd=self.ws.path, capture_output=True,
                                      timeout=60, env=dict(os.environ, PATH=folder))
                self.assertEqual(proc.returncode, 0, proc.stderr)
                with open(used) as f:
                    self.assertEqual(f.read(), terminals[0] + "\n")
                self.assertEqual(proc.stdout, self.program.screen(
                    (CHANGED, os.fsencode(self.ws.join("movie one.avi")))))

    @needs(TMUX)
    def test_files_given_to_an_action_are_relabelled_on_a_terminal_that_waits_for_enter(self):
        # Nemo runs its command on a terminal (Terminal=true); Dolphin's command starts
        # Debian's x-terminal-emulator, here one that runs it on the terminal at hand.
        folder = tempfile.mkdtemp(prefix="avi-relabel-path-")
        self.addCleanup(shutil.rmtree, folder, True)
        command_on_path(folder, self.program)
        with open(os.path.join(folder, "x-terminal-emulator"), "w") as f:
            f.write('#!/bin/sh\n[ "$1" = -e ] || exit 2\nshift\nexec "$@"\n')
        os.chmod(os.path.join(folder, "x-terminal-emulator"), 0o755)
        for file_manager, (_, group) in FILE_MANAGER_ACTIONS.items():
            with self.subTest(file_manager=file_manager):
                self.ws.put("movie one.avi", avi_bytes())
                self.ws.put("other.avi", avi_bytes(b"MJPG", b"MJPG"))
                # A file manager passes full paths.
                files = [self.ws.join("movie one.avi"), self.ws.join("other.avi")]
                command = exec_words(self.action(file_manager)[group]["Exec"], files)
                self.assertEqual(command[-2:], files)
                terminal = Terminal(self, ["env", "PATH=%s:%s" % (folder, os.environ["PATH"])]
                                    + command, self.ws.path, width=250)
                expected = [shown(CHANGED, files[0]), shown(NOT_DIVX, files[1]), PROMPT]
                self.assertEqual(terminal.wait_for_screen(expected), expected)
                time.sleep(0.5)
                self.assertIsNone(terminal.status(), "ended before Enter was pressed")
                self.assertEqual(terminal.press_enter_and_wait(), 0)
                terminal.close()
                self.assert_files({b"movie one.avi": relabelled(avi_bytes()),
                                   b"other.avi": avi_bytes(b"MJPG", b"MJPG")})


    @needs(GLIB)
    def test_the_readmes_nautilus_script_and_thunar_action_give_every_name_whole(self):
        # As written in the README, with stand-in terminals that run their command:
        # Nautilus runs the script on the selected names, in their folder; Thunar puts
        # each path, quoted as GLib quotes it, in place of %F and splits the line as
        # GLib does.
        with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        script = re.search(r"^( +)#!/bin/sh\n((?:\1.*\n)+)", readme, re.M)
        thunar = re.findall(r"command `(xfce4-terminal [^`]*)`", readme)
        self.assertTrue(script, "no Nautilus script in the README")
        self.assertEqual(len(thunar), 1, "one Thunar command in the README")
        folder = tempfile.mkdtemp(prefix="avi-relabel-path-")
        self.addCleanup(shutil.rmtree, folder, True)
        command_on_path(folder, self.program)
        for name, body in (("gnome-terminal", 'while [ "$1" != -- ]; do shift; done; shift'),
                           ("xfce4-terminal", '[ "$1" = -x ] || exit 2; shift')):
            with open(os.path.join(folder, name), "w") as f:
                f.write('#!/bin/sh\n%s\nexec "$@" </dev/null\n' % body)
            os.chmod(os.path.join(folder, name), 0o755)
        nautilus_script = os.path.join(folder, "Relabel as XVID")
        with open(nautilus_script, "w") as f:
            f.write("#!/bin/sh\n" + "".join(line[len(script.group(1)):] + "\n"
                                             for line in script.group(2).splitlines()))
        os.chmod(nautilus_script, 0o755)
        names = ["movie one.avi", "it's \"quoted\".avi", "-leading.avi", "two  blanks.avi"]
        env = dict(os.environ, PATH=folder + ":" + os.environ["PATH"])
        glib = ctypes.CDLL("libglib-2.0.so.0")
        glib.g_shell_quote.restype = ctypes.c_void_p
        def quoted(path):
            pointer = glib.g_shell_quote(path.encode())
            text = ctypes.string_at(pointer).decode()
            glib.g_free(ctypes.c_void_p(pointer))
            return text
        paths = [self.ws.join(n) for n in names]
        thunar_words = shell_parse_argv(thunar[0].replace("%F", " ".join(quoted(p) for p in paths)))
        for manager, command, shown_names in (("Nautilus", [nautilus_script] + names, names),
                                              ("Thunar", thunar_words, paths)):
            with self.subTest(file_manager=manager):
                for name in names:
                    self.ws.put(name, avi_bytes())
                proc = subprocess.run(command, cwd=self.ws.path, env=env, capture_output=True,
                                      timeout=60)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(proc.stdout, self.program.screen(
                    *[(CHANGED, os.fsencode(n)) for n in shown_names]))
                self.assert_files({os.fsencode(n): relabelled(avi_bytes()) for n in names})


class ReadmeLoopCases(ProgramCase):

    def with_the_tool_on_path(self):
        """The environment of a run of the README's commands: the program on the PATH
        under its own name, the workspace as the home, the C locale's order."""
        folder = tempfile.mkdtemp(prefix="avi-relabel-path-")
        self.addCleanup(shutil.rmtree, folder, True)
        command_on_path(folder, self.program)
        return dict(os.environ, HOME=self.ws.path, PATH=folder + ":" + os.environ["PATH"],
                    LC_ALL="C")

    def test_the_readmes_find_loop_keeps_one_line_per_file_over_several_runs(self):
        loop = readme_command("find ~/Videos")
        # Long names in folders below ~/Videos, more than one run takes when a small
        # stack limits the command line.
        names = []
        for i in range(2500):
            name = "Videos/%s/%04d-%s.AVI" % ("ab"[i % 2], i, "n" * 100)
            os.makedirs(os.path.dirname(self.ws.join(name)), exist_ok=True)
            self.ws.put(name, avi_bytes())
            names.append(name)
        self.ws.put("Videos/a/not-a-video.txt", b"text")
        def small_stack():
            resource.setrlimit(resource.RLIMIT_STACK, (1024 * 1024, 1024 * 1024))
        proc = subprocess.run(["bash", "-c", loop], cwd=self.ws.path, capture_output=True,
                              stdin=subprocess.DEVNULL, preexec_fn=small_stack, timeout=120,
                              env=self.with_the_tool_on_path())
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = proc.stdout.split(b"\n")
        self.assertEqual(lines[-1], b"")
        prompts = [line for line in lines[:-1] if line == self.program.text(PROMPT)]
        self.assertGreater(len(prompts), 1, "find started the program only once")
        home = os.fsencode(self.ws.path)
        self.assertEqual(sorted(line for line in lines[:-1] if line not in prompts),
                         sorted(self.program.text(CHANGED, home + b"/" + os.fsencode(n))[:-1]
                                for n in names))

    def test_the_find_loops_end_with_status_1_when_a_file_could_not_be_changed(self):
        # A file-size limit of 0 refuses every rewrite: each file is "konnte nicht
        # geändert werden", the tool ends with 1, and the loop must pass that on: the
        # README's and each manual page's.
        loops = {"README.md": readme_command("find ~/Videos")}
        for page in ("avi-relabel.1", "avi-relabel.de.1"):
            loops[page] = manual_page_command(page, "find ~/Videos")
        names = ["Videos/%d.avi" % i for i in range(3)]
        for document, loop in loops.items():
            with self.subTest(document=document):
                for name in names:
                    os.makedirs(os.path.dirname(self.ws.join(name)), exist_ok=True)
                    self.ws.put(name, avi_bytes())
                proc = subprocess.run(["bash", "-c", "ulimit -f 0; " + loop], cwd=self.ws.path,
                                      capture_output=True, stdin=subprocess.DEVNULL, timeout=60,
                                      env=self.with_the_tool_on_path())
                self.assertEqual(proc.stdout.count(b"konnte nicht ge"), 3, proc.stdout)
                self.assertEqual(proc.returncode, 1, "the loop lost the tool's status")

    def test_the_readmes_log_commands_write_every_line_to_the_log(self):
        names = ["film one.avi", "Film.avi", "other.avi"]
        commands = [readme_command("avi-relabel *.avi </dev/null > relabel.log"),
                    readme_command("nohup avi-relabel *.avi")]
        for command in commands:
            with self.subTest(command=command):
                for name in names:
                    self.ws.put(name, avi_bytes(b"XVID", b"XVID") if name == "other.avi"
                                else avi_bytes())
                # The README's nohup line runs in the background: the shell waits here.
                proc = subprocess.run(["bash", "-c", command + "\nwait"], cwd=self.ws.path,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                                      env=self.with_the_tool_on_path())
                self.assertEqual(proc.returncode, 0, proc.stderr)
                with open(self.ws.join("relabel.log"), "rb") as f:
                    log = f.read()
                os.remove(self.ws.join("relabel.log"))
                self.assertEqual(log, self.program.screen(
                    (CHANGED, b"Film.avi"), (CHANGED, b"film one.avi"), (NOT_DIVX, b"other.avi")))

    def test_the_readmes_chmod_lets_the_owner_change_a_read_only_film(self):
        # The README's answer to "kann nicht geöffnet werden" for a read-only film,
        # run by the film's owner (not root, whom a read-only mode does not stop).
        with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
            commands = re.findall(r"`(chmod [^`]*film\.avi)`", f.read())
        self.assertEqual(commands, ["chmod u+w film.avi"])
        os.chmod(self.ws.path, 0o755)
        path = self.ws.put("film.avi", avi_bytes(), mode=0o444)
        prefix = unprivileged()
        if prefix:
            os.chown(path, 65534, 65534)
        self.assertEqual(self.run_as_another_user(["film.avi"])[0],
                         self.program.screen((OPEN_FAILED, b"film.avi")))
        subprocess.run(prefix + ["sh", "-c", commands[0]], cwd=self.ws.path, check=True)
        self.assertEqual(self.run_as_another_user(["film.avi"])[0],
                         self.program.screen((CHANGED, b"film.avi")))
        self.assert_files({b"film.avi": relabelled(avi_bytes())})


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
