"""Runs the built avi-relabel as a user runs it and describes what it must print.

The same cases run against the Linux binary and, through a runner such as
wine, against the Windows build: a Program knows how to start the binary and
which line end its text output uses.
"""

import argparse
import copy
import ctypes
import os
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
import unittest

# The tool's texts, as a user reads them; on output they are UTF-8 on Linux and code
# page 850 from the Windows build into a file or a pipe.
USAGE = "Ändert den FOURCC-Code von DivX auf XVID ab.\nSyntax: %s DIVXFILE.AVI [DIVXFILE2.AVI] ... \n"
OPEN_FAILED = "%s kann nicht geöffnet werden.\n"
CHANGED = "%s wurde geändert.\n"
NOT_DIVX = "%s ist kein DivX-Format.\n"
CHANGE_FAILED = "%s konnte nicht geändert werden.\n"
PROMPT = "Bitte die Eingabetaste drücken."



def shown(message, name=""):
    """One of the texts above as a terminal line shows it: name in place of %s, no line end."""
    return message.replace("%s", name).rstrip("\n")


HANDLER_OFFSET = 112
COMPRESSION_OFFSET = 188


# What a case may need beyond CMake, make, g++, GoogleTest and Python 3, by the word the
# quick tier's line names it with.
STRACE = "strace"
GDB = "gdb"
FUSE = "FUSE (tests/faulty_fs)"
TMUX = "tmux"
GLIB = "GLib (libglib2.0-0)"
MOUNT_AS_ROOT = "root (a mount of their own)"
ROOT = "root (what root may do)"
# A terminal of the case's own: the quick tier runs such a case wherever one can be opened.
PTY = "a pty (none can be opened here)"


def needs(*what):
    """Marks a case as needing what (STRACE, FUSE, ...): the quick tier (--quick) leaves it
    out and says so; the full tests run it, and it fails where what is missing."""
    def mark(case):
        case.needs = what
        return case
    return mark


def avi_bytes(handler=b"DIVX", compression=b"DX50", length=256):
    """A file in the usual AVI header layout with the two codes in place."""
    data = bytearray((i * 37 + 11) & 0xFF for i in range(length))
    for offset, text in ((0, b"RIFF"), (8, b"AVI LIST"), (20, b"hdrlavih"), (28, b"\x38\0\0\0"),
                         (88, b"LIST"), (96, b"strlstrh"), (104, b"\x38\0\0\0"), (108, b"vids"),
                         (HANDLER_OFFSET, handler), (164, b"strf"), (COMPRESSION_OFFSET, compression)):
        data[offset:offset + len(text)] = text
    return bytes(data[:length])


def relabelled(data):
    """What a changed file must hold: data with XVID at both code offsets."""
    out = bytearray(data)
    out[HANDLER_OFFSET:HANDLER_OFFSET + 4] = b"XVID"
    out[COMPRESSION_OFFSET:COMPRESSION_OFFSET + 4] = b"XVID"
    return bytes(out)


def unprivileged():
    """A prefix that runs a command as a user who may not write a read-only file."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]


def file_size_limit(limit, xfsz=signal.SIG_IGN):
    """A child set-up in which the kernel refuses writes at or past limit bytes (EFBIG),
    with SIGXFSZ, which such a write raises, ignored or at its default (SIG_DFL)."""
    def set_limit():
        signal.signal(signal.SIGXFSZ, xfsz)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return set_limit


# Opens the FIFO named by its argument for writing, which waits for a reader, and
# writes "message" into it.
FIFO_WRITER = """
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY)
os.write(fd, b"message")
"""


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def readme_command(start):
    """The one command line of the README (indented as code) that starts with start; it
    may be shown more than once, as the same line."""
    with open(README, encoding="utf-8") as f:
        lines = sorted({line.strip() for line in f
                        if line.startswith("    ") and line.strip().startswith(start)})
    if len(lines) != 1:
        raise AssertionError("the README shows %d commands starting %r, not one"
                             % (len(lines), start))
    return lines[0]


def wait_channel(pid):
    """Where in the kernel the process pid waits ("wait_for_partner": in the open of a
    FIFO whose other end nobody holds), or "" for a process that runs or has gone."""
    try:
        with open("/proc/%d/wchan" % pid) as f:
            return f.read()
    except OSError:
        return ""


def wait_for_channel(pid, channel, timeout=30):
    """Waits until the process pid waits in the kernel at a place whose name holds channel
    (see wait_channel; "pipe_write": in a write to a full pipe, which newer kernels call
    anon_pipe_write; "poll": in poll, which kernels name poll_schedule_timeout or, the
    newest, do_sys_poll), or timeout seconds pass; returns whether it does."""
    deadline = time.monotonic() + timeout
    while channel not in wait_channel(pid) and time.monotonic() < deadline:
        time.sleep(0.01)
    return channel in wait_channel(pid)


class WriteWatch:
    """Which files of a folder are closed after an open for writing (inotify's
    IN_CLOSE_WRITE), however they were opened: through a name, a link or /proc."""

    IN_CLOSE_WRITE = 0x8

    def __init__(self, folder):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(
                self.fd, os.fsencode(folder), self.IN_CLOSE_WRITE) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def written(self):
        """The names (bytes) closed after writing since the last call."""
        names = set()
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return names
            at = 0
            while at < len(data):
                _, _, _, length = struct.unpack_from("iIII", data, at)
                names.add(data[at + 16:at + 16 + length].rstrip(b"\0"))
                at += 16 + length

    def close(self):
        os.close(self.fd)


class Program:
    """The binary under test, how to start it, and the line end and encoding of its texts."""

    # The standard descriptors to close at start, one set per run.
    closed_stream_sets = ((1,), (0, 1, 2))

    def __init__(self, binary, runner=(), line_end=b"\n", encoding="utf-8"):
        self.binary = os.path.abspath(binary)
        self.runner = list(runner)
        self.line_end = line_end
        self.encoding = encoding

    def argv0(self):
        """What the program receives as its own name, which the usage text shows."""
        return os.fsencode(self.binary)

    def unprivileged_env(self):
        """What the environment needs for a run as another user (see unprivileged)."""
        return {}

    # A shell command that ends what a run in a mount namespace of its own leaves there.
    isolated_end = ":"

    def isolated_env(self, case):
        """What the environment needs for a run in a mount namespace of its own, so that
        the program sees that namespace's mounts; made for case and removed after it."""
        return {}

    def command(self, args, prefix=()):
        return list(prefix) + self.runner + [self.binary] + list(args)

    def run(self, args, cwd, stdin=b"", prefix=(), preexec_fn=None, stdout=subprocess.PIPE,
            env=None, timeout=60):
        """Runs the program in cwd, with env added to the environment; returns (stdout, status)."""
        proc = subprocess.run(self.command(args, prefix), cwd=cwd, input=stdin, stdout=stdout,
                              stderr=subprocess.PIPE, preexec_fn=preexec_fn,
                              env=dict(os.environ, **(env or {})), timeout=timeout)
        if proc.stderr:
            sys.stderr.buffer.write(proc.stderr)
        return proc.stdout, proc.returncode

    def text(self, message, name=b""):
        """The bytes of one message with name (bytes) in place of %s."""
        data = message.encode(self.encoding).replace(b"%s", name)
        return data.replace(b"\n", self.line_end)

    def screen(self, *lines):
        """Every file's line as given by (message, name) pairs, then the prompt."""
        return b"".join(self.text(m, n) for m, n in lines) + self.text(PROMPT)


def could_become(shown, wanted, height=30):
    """Whether a terminal that shows the lines shown can still come to show the lines
    wanted by printing more: every line but the last one drawn is already the wanted one,
    and the last is the start of its own. Where as many lines are wanted as the terminal
    is tall, the screen may scroll, and anything may still come."""
    last = max((i for i, line in enumerate(shown) if line), default=-1)
    drawn = shown[:last + 1]
    if len(wanted) >= height or not drawn:
        return True
    if len(drawn) > len(wanted):
        return False
    return drawn[:-1] == wanted[:len(drawn) - 1] and wanted[len(drawn) - 1].startswith(drawn[-1])


def read_until(fd, wanted, timeout):
    """Reads from fd until the bytes read are wanted, or can no longer become it (they are
    not its start), or fd ends (the program has gone), or timeout seconds pass. Returns
    the bytes read."""
    seen = b""
    deadline = time.monotonic() + timeout
    while seen != wanted and wanted.startswith(seen) and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                data = os.read(fd, 65536)
            except OSError:  # a terminal whose other side has gone
                break
            if not data:
                break
            seen += data
    return seen


def wait_until_listening(case, port, server, what, timeout=30):
    """Waits until something takes connections on 127.0.0.1:port, where server (a
    process) is to listen; fails case, naming what, when server ends first or timeout
    seconds pass."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            case.assertIsNone(server.poll(), "%s ended" % what)
            case.assertLess(time.monotonic(), deadline, "%s did not listen" % what)
            time.sleep(0.05)


def end_process(proc):
    """Kills proc, where it still runs, and waits for its end: a case's cleanup, so that
    no process outlives its case."""
    proc.kill()
    proc.wait(timeout=30)


def read_line(stream, what, timeout=30):
    """The next line of stream, an unbuffered pipe (bufsize=0, so that no line waits in
    a buffer that select cannot see); fails the case with what when none comes within
    timeout seconds."""
    if not select.select([stream], [], [], timeout)[0]:
        raise AssertionError("%s did not come within %d s" % (what, timeout))
    return stream.readline()


class Terminal:
    """A terminal a user looks at: a tmux session of its own, running one command in a folder.
    When the command ends, its exit status is written to the file status_file."""

    def __init__(self, case, words, cwd, width=150):
        self.status_file = os.path.join(tempfile.mkdtemp(prefix="avi-relabel-tmux-"), "status")
        case.addCleanup(shutil.rmtree, os.path.dirname(self.status_file), True)
        self.tmux = ["tmux", "-L", "avi-relabel-%d-%d" % (os.getpid(), id(self)), "-u",
                     "-f", "/dev/null"]
        case.addCleanup(self.close)
        command = " ".join(shlex.quote(os.fsdecode(w)) for w in words)
        # The status appears whole or not at all: written aside, then renamed.
        status = shlex.quote(self.status_file)
        subprocess.run(self.tmux + ["new-session", "-d", "-x", str(width), "-y", "30", "-c", cwd,
                                    "%s; echo $? > %s.new; mv %s.new %s; sleep 600"
                                    % (command, status, status, status)],
                       check=True, env=dict(os.environ, LANG="C.UTF-8"))

    def close(self):
        """Ends the terminal and what runs on it; nothing is left in its folder."""
        subprocess.run(self.tmux + ["kill-server"], stderr=subprocess.DEVNULL)

    def screen(self):
        """The lines the terminal shows, without the empty ones at the bottom."""
        return subprocess.run(self.tmux + ["capture-pane", "-p"], check=True, capture_output=True,
                              text=True).stdout.rstrip("\n").split("\n")

    # How long a terminal whose command has ended may take to draw its last output.
    drawing_time = 10

    def wait(self, look, timeout):
        """Looks at the screen until look(lines) tells that the wait is over (True: what was
        wanted; False: what can no longer become it), the command has ended and its output
        is drawn, or timeout seconds pass. Returns the last screen."""
        deadline = time.monotonic() + timeout
        while True:
            if self.status() is not None:
                deadline = min(deadline, time.monotonic() + self.drawing_time)
            shown = self.screen()
            if look(shown) is not None or time.monotonic() > deadline:
                return shown
            time.sleep(0.1)

    def wait_for_screen(self, lines, timeout=60):
        """Waits until the terminal shows lines, or no longer can (see could_become; the
        command has ended); at most timeout seconds. Returns what it shows."""
        return self.wait(lambda shown: True if shown == lines else
                         None if could_become(shown, lines) else False, timeout)

    def wait_for_screen_holding(self, text, timeout=60):
        """Waits until a line of the terminal holds text, the command has ended, or timeout
        seconds pass; returns what it shows."""
        return self.wait(lambda shown: True if any(text in line for line in shown) else None,
                         timeout)

    def wait_for_last_line(self, pattern, timeout=60):
        """Waits until the last line the terminal shows, blank lines aside, matches the
        regular expression pattern whole, the command has ended, or timeout seconds pass;
        returns what it shows without its blank lines. A line still being drawn does not
        match."""
        def look(shown):
            lines = [line for line in shown if line]
            return True if lines and re.fullmatch(pattern, lines[-1]) else None
        return [line for line in self.wait(look, timeout) if line]

    def send_keys(self, *keys):
        """Types keys as tmux names them ("Enter", "C-c")."""
        subprocess.run(self.tmux + ["send-keys"] + list(keys), check=True)

    def wait_for_status(self, timeout=60):
        """Waits until the command ends; returns its exit status, or None when it runs on."""
        deadline = time.monotonic() + timeout
        while self.status() is None and time.monotonic() < deadline:
            time.sleep(0.2)
        return self.status()

    def status(self):
        """The command's exit status, or None while it runs."""
        if not os.path.exists(self.status_file):
            return None
        with open(self.status_file) as f:
            return int(f.read())

    def press_enter_and_wait(self, timeout=60):
        """Presses Enter and returns the command's exit status once it ends."""
        self.send_keys("Enter")
        return self.wait_for_status(timeout)


class Workspace:
    """A fresh folder of files for one case, and what every file in it holds."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="avi-relabel-")

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def join(self, name):
        return os.path.join(self.path, os.fsdecode(name))

    def put(self, name, data, mode=None):
        path = self.join(name)
        with open(path, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def snapshot(self):
        """Name (bytes) to content of every regular file in the folder."""
        files = {}
        for entry in os.scandir(os.fsencode(self.path)):
            if entry.is_file(follow_symlinks=False):
                with open(entry.path, "rb") as f:
                    files[entry.name] = f.read()
        return files


class ProgramCase(unittest.TestCase):
    """A test case with a Program and a fresh Workspace."""

    program = None  # set by main()
    faulty_fs = None  # the file system that fails on purpose (tests/faulty_fs), from main()

    def setUp(self):
        self.ws = Workspace()
        self.addCleanup(self.ws.remove)

    def run_tool(self, args, **kwargs):
        return self.program.run([os.fsencode(a) for a in args], cwd=self.ws.path, **kwargs)

    def readable_copy(self, path):
        """A copy of the file path, in a folder of the case's own that every user may
        read, for what another user runs: the checkout may lie where only its owner
        reaches (a home folder of mode 0700, a clone under /root)."""
        if getattr(self, "readable_folder", None) is None:
            self.readable_folder = tempfile.mkdtemp(prefix="avi-relabel-bin-")
            self.addCleanup(shutil.rmtree, self.readable_folder, True)
            os.chmod(self.readable_folder, 0o755)
        return shutil.copy(path, self.readable_folder)

    def another_users_program(self):
        """The program as a user who may write only what anybody may runs it (see
        unprivileged): a copy of the binary that user can reach (readable_copy), and the
        prefix that runs it as that user."""
        program, prefix = self.program, unprivileged()
        if prefix:
            program = copy.copy(program)
            program.binary = self.readable_copy(program.binary)
        return program, prefix

    def run_as_another_user(self, args):
        """Runs the program on args in the workspace as another_users_program does."""
        program, prefix = self.another_users_program()
        return program.run([os.fsencode(a) for a in args], cwd=self.ws.path, prefix=prefix,
                           env=program.unprivileged_env())

    def put_divx_files(self, count, padding):
        """Puts count DivX files into the workspace, each name padding letters long beyond
        its number, so that their lines fill a pipe or a buffer; returns the names."""
        names = ["%04d-%s.avi" % (i, "n" * padding) for i in range(count)]
        for name in names:
            self.ws.put(name, avi_bytes())
        return names

    def fifo_holding(self, name, data):
        """Makes the FIFO name in the workspace, holds it open and puts data in it."""
        path = self.ws.join(name)
        os.mkfifo(path)
        fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        os.write(fd, data)
        return fd

    def start_fifo_writer(self, name):
        """Makes the FIFO name in the workspace and starts a writer that waits in its open
        for a reader (FIFO_WRITER); returns the process once it waits there."""
        path = self.ws.join(name)
        if not os.path.exists(path):
            os.mkfifo(path)
        writer = subprocess.Popen([sys.executable, "-c", FIFO_WRITER, name], cwd=self.ws.path)
        self.addCleanup(end_process, writer)
        self.assertTrue(wait_for_channel(writer.pid, "wait_for_partner"), "the writer is not waiting")
        return writer

    def assert_fifo_writer_still_waits(self, writer, name):
        """The writer from start_fifo_writer still waits for a reader: no open of the FIFO
        let it go. Then it is let go, and its message must arrive whole."""
        self.assertEqual(wait_channel(writer.pid), "wait_for_partner", "the waiting writer was let go")
        reader = os.open(self.ws.join(name), os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        self.assertEqual(writer.wait(timeout=30), 0)
        self.assertEqual(os.read(reader, 100), b"message")

    def assert_fifo_holds(self, fd, data):
        """The FIFO holds data, no byte less and none more: nothing was read or written."""
        self.assertEqual(os.read(fd, 65536), data)
        with self.assertRaises(BlockingIOError):
            os.read(fd, 1)

    def wait_until_under_way(self, names, timeout=30):
        """Waits until a run on the DivX files names has changed the first of them: the
        run is under way. Fails the case when it has not within timeout seconds."""
        first, deadline = self.ws.join(names[0]), time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(first, "rb") as f:
                if f.read() == relabelled(avi_bytes()):
                    return
        self.fail("the run did not change its first file within %d s" % timeout)

    def assert_log_names_the_changed_files(self, names, log):
        """log, the output of a run on the DivX files names that a signal ended, is the
        first files' lines, each whole and in order, and names exactly the files changed."""
        lines = [self.program.text(CHANGED, os.fsencode(n)) for n in names]
        count = log.count(b"\n")
        self.assertGreater(count, 0)
        self.assertLess(count, len(names), "the signal came after the batch")
        self.assertEqual(log, b"".join(lines[:count]), "the log is not the first lines, whole")
        held = self.ws.snapshot()
        for i, name in enumerate(names):
            changed = held[os.fsencode(name)] == relabelled(avi_bytes())
            self.assertEqual(changed, i < count, "%s is changed but has no line, or the reverse"
                             % name)

    def assert_files(self, expected):
        """Every file in the workspace holds exactly what expected says, and no other file exists."""
        actual = self.ws.snapshot()
        self.assertEqual(sorted(actual), sorted(expected))
        for name, data in expected.items():
            self.assertTrue(actual[name] == data, "%r differs from what it must hold" % name)

    def check_names(self, cases):
        """Runs the program on (argument, file content or None, message) cases at once; files
        already in the workspace must come out as they were."""
        expected_files = self.ws.snapshot()
        for name, content, message in cases:
            if content is not None:
                self.ws.put(name, content)
                expected_files[name] = relabelled(content) if message == CHANGED else content
        out, status = self.run_tool([name for name, _, _ in cases])
        self.assertEqual(out, self.program.screen(*[(m, n) for n, _, m in cases]))
        self.assertEqual(status, 0)
        self.assert_files(expected_files)


def main(argv=None, program_type=Program):
    """Parses --binary, --runner, --crlf, --encoding and --faulty-fs, runs the unittest cases
    of __main__ against a program_type made of them, and returns whether all passed."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runner", action="append", default=[],
                        help="a word to put before the binary, for example wine")
    parser.add_argument("--crlf", action="store_true", help="the program ends lines with CR LF")
    parser.add_argument("--encoding", default="utf-8", help="the encoding of the program's texts")
    parser.add_argument("--faulty-fs", help="the faulty_fs program, for the cases that mount it")
    parser.add_argument("--quick", action="store_true",
                        help="leave out the cases that need more than Python (see needs)")
    args, rest = parser.parse_known_args(argv)
    ProgramCase.faulty_fs = args.faulty_fs
    ProgramCase.program = program_type(args.binary, args.runner, b"\r\n" if args.crlf else b"\n",
                                       args.encoding)
    program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False,
                            testLoader=QuickTierLoader() if args.quick
                            else unittest.defaultTestLoader)
    return program.result.wasSuccessful()


class QuickTierLoader(unittest.TestLoader):
    """Loads the cases of __main__, or those named, that need nothing beyond Python, and
    prints one line on what it leaves out and why."""

    def loadTestsFromModule(self, module, *args, **kwargs):
        return self.quick_cases(super().loadTestsFromModule(module, *args, **kwargs))

    def loadTestsFromNames(self, names, module=None):
        return self.quick_cases(super().loadTestsFromNames(names, module))

    @staticmethod
    def quick_cases(suite):
        kept, left_out, needed = unittest.TestSuite(), 0, set()
        here = {PTY} if pty_can_be_opened() else set()
        for case in iterate_cases(suite):
            what = set(getattr(getattr(case, case._testMethodName, None), "needs", ())) - here
            if what:
                left_out += 1
                needed.update(what)
            else:
                kept.addTest(case)
        print("quick tier: %d of %d cases left out%s; scripts/test runs them"
              % (left_out, left_out + kept.countTestCases(),
                 ", as they need " + ", ".join(sorted(needed)) if needed else ""), flush=True)
        return kept


def pty_can_be_opened():
    """Whether this process can open a pty (a build root may have no /dev/pts, or a tmpfs
    over it)."""
    try:
        master, slave = pty.openpty()
    except OSError:
        return False
    os.close(master)
    os.close(slave)
    return True


def iterate_cases(suite):
    """Every single case of a suite of suites."""
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from iterate_cases(item)
        else:
            yield item
