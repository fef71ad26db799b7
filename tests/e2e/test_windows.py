"""avi-relabel.exe under Wine: the cases of every build with CR LF line ends, and Windows' own.

Usage: test_windows.py --binary build/windows/avi-relabel.exe --runner wine --crlf
                       --helpers build/windows/tests [unittest options]
WINEPREFIX names the Wine folder to use; it is made when missing.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from xml.etree import ElementTree

from common_cases import CommonCases  # noqa: F401 (its cases run here too)
import fault_cases
from harness import (CHANGED, NOT_DIVX, OPEN_FAILED, PROMPT, Program, ProgramCase, Terminal,
                     avi_bytes, end_process, main, read_line, relabelled, shown, unprivileged,
                     wait_channel)

# Names in the scripts users keep their videos in: German, Polish, Cyrillic, Greek, CJK,
# a letter outside the Basic Multilingual Plane (a surrogate pair in UTF-16), and letters
# with look-alikes in code page 1252: full-width letters and a division slash.
NAMES_OF_ANY_SCRIPT = ["Mädchen.avi", "Łódź.avi", "Урок 1.avi", "Ελληνικά ü.avi", "東京.avi",
                       "emoji😀.avi", "ｆｕｌｌ.avi", "full.avi", "Ā∕b.avi"]


def ansi_name(name):
    """The bytes of name in code page 1252, Wine's ANSI code page here: each UTF-16 unit
    the code page lacks is "?", never a look-alike."""
    out = b""
    for c in name:
        try:
            out += c.encode("cp1252")
        except UnicodeEncodeError:
            out += b"?" * (len(c.encode("utf-16-le")) // 2)
    return out


def component_path(total, component=50):
    """A relative path of folders with names of component letters, total letters long."""
    parts, length = [], 0
    while length + component + 1 + len("x.avi") < total:
        parts.append(chr(ord("a") + len(parts) % 26) * component)
        length += component + 1
    return "/".join(parts + ["x" * (total - length - len(".avi")) + ".avi"])

# The status of a program that Ctrl+C ended, STATUS_CONTROL_C_EXIT, as Wine passes it to
# the shell: its lowest byte.
CONTROL_C_EXIT = 0xC000013A & 0xFF

helpers = None  # the folder of the helper programs, from --helpers
project_version = None  # the version the program must carry, from --version
unprivileged_prefix = None  # the Wine folder of the user that unprivileged() runs as, when root


class WineProgram(Program):
    """A Windows program run by Wine, which needs a Wine folder of its own for each user."""

    # With both standard input and output closed, Wine's own connection to its
    # server breaks and the program never gets to open a file; closing stdout
    # alone, with stderr, or stdin alone still runs it.
    closed_stream_sets = ((1,), (1, 2), (0,))

    def windows_path(self, path):
        return subprocess.run(["winepath", "-w", path], check=True, capture_output=True,
                              ).stdout.rstrip(b"\r\n")

    def argv0(self):
        return self.windows_path(self.binary)

    def unprivileged_env(self):
        if unprivileged_prefix is None:
            return {}
        return {"WINEPREFIX": unprivileged_prefix, "HOME": unprivileged_prefix}

    # Wine opens files in its server: in a mount namespace of its own the run needs a
    # server of its own, which a copy of the Wine folder gets, ended with the run.
    isolated_end = "wineserver -k; wineserver -w"

    def isolated_env(self, case):
        folder = tempfile.mkdtemp(prefix="avi-relabel-wine-copy-")
        case.addCleanup(shutil.rmtree, folder, True)
        prefix = os.path.join(folder, "prefix")
        shutil.copytree(os.environ["WINEPREFIX"], prefix, symlinks=True)
        return {"WINEPREFIX": prefix}


def start_wine():
    # A server that outlives each run, so that it is never a child of a run
    # with a file-size limit, and the Wine folder made once before the cases.
    os.makedirs(os.environ["WINEPREFIX"], exist_ok=True)
    # The server and the Wine services it starts keep running after the cases;
    # they must not hold on to the test runner's output.
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-k"], **quiet)  # one left from before
    subprocess.run(["wineserver", "-w"], **quiet)
    subprocess.run(["wineserver", "-p"], check=True, **quiet)
    subprocess.run(["wineboot", "--init"], check=True, timeout=300, **quiet)
    if unprivileged():
        global unprivileged_prefix
        unprivileged_prefix = tempfile.mkdtemp(prefix="avi-relabel-wine-")
        os.chown(unprivileged_prefix, 65534, 65534)


def stop_wine():
    subprocess.run(["wineserver", "-k"])
    subprocess.run(["wineserver", "-w"])
    if unprivileged_prefix is not None:
        env = dict(os.environ, WINEPREFIX=unprivileged_prefix, HOME=unprivileged_prefix)
        subprocess.run(unprivileged() + ["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
        subprocess.run(unprivileged() + ["wineserver", "-w"], env=env)
        shutil.rmtree(unprivileged_prefix, ignore_errors=True)


class WineFaultCases(fault_cases.FaultCases):
    # Wine does not pass on a failed close(2) of the file: CloseHandle succeeds.
    faults_not_seen = ("writeback-eio",)


class WindowsCases(ProgramCase):

    def helper(self, name):
        return os.path.join(helpers, name + ".exe")

    def run_command_line(self, *words):
        """Runs the program on a command line made of words joined by blanks, untouched."""
        line = b" ".join((b'"' + self.program.argv0() + b'"',) + words)
        proc = subprocess.run(self.program.runner + [self.helper("run_command_line")],
                              cwd=self.ws.path, input=b"", capture_output=True, timeout=60,
                              env=dict(os.environ, COMMAND_LINE=os.fsdecode(line)))
        sys.stderr.buffer.write(proc.stderr)
        return proc.stdout, proc.returncode

    def test_command_line_is_split_by_the_c_runtime(self):
        self.ws.put("my file.avi", avi_bytes())
        self.ws.put("plain.avi", avi_bytes())
        self.ws.put("a.avi", avi_bytes())
        out, status = self.run_command_line(b'"my file.avi"', b'""', b"plain.avi", b"*.avi",
                                            b'"?.avi"', b"\t-h")
        self.assertEqual(out, self.program.screen(
            (CHANGED, b"my file.avi"), (OPEN_FAILED, b""), (CHANGED, b"plain.avi"),
            (OPEN_FAILED, b"*.avi"), (OPEN_FAILED, b"?.avi"), (OPEN_FAILED, b"-h")))
        self.assertEqual(status, 0)
        self.assert_files({b"my file.avi": relabelled(avi_bytes()),
                           b"plain.avi": relabelled(avi_bytes()), b"a.avi": avi_bytes()})

    def test_devices_and_pipes_are_refused_at_once(self):
        fifo = self.fifo_holding("pipe.avi", avi_bytes())
        names = [b"CON", b"NUL", b"COM1", b"LPT1", b"CONIN$", b"CONOUT$",
                 b"\\\\.\\pipe\\avi-relabel-no-such-pipe", b"pipe.avi",
                 # The same and more in the system's own namespaces: serial lines, the
                 # null device, a whole volume, a disk, the object namespace.
                 b"\\\\?\\COM1", b"\\\\?\\NUL", b"\\??\\NUL", b"\\\\?\\C:", b"\\\\.\\C:",
                 b"\\\\?\\PhysicalDrive0", b"\\\\?\\GLOBALROOT\\Device\\Null"]
        out, status = self.run_tool(names, stdin=b"\n", timeout=30)
        self.assertEqual(out, self.program.screen(*[(OPEN_FAILED, n) for n in names]))
        self.assertEqual(status, 0)
        self.assert_fifo_holds(fifo, avi_bytes())

    def test_a_fifo_on_the_unix_drive_is_opened_and_released_unused(self):
        # Wine shows a FIFO of the Linux side (here on Z:) as a file, so the name passes
        # the check and Wine opens it: a writer waiting at its other end is let go, and
        # the program releases the FIFO unused once GetFileType tells it is no disk file.
        # README.txt says so; this case tells when that changes.
        writer = self.start_fifo_writer("waiting.avi")
        out, status = self.run_tool([b"waiting.avi"], stdin=b"\n", timeout=30)
        self.assertEqual(out, self.program.screen((OPEN_FAILED, b"waiting.avi")))
        self.assertEqual(status, 0)
        self.assertNotEqual(wait_channel(writer.pid), "wait_for_partner")
        writer.wait(timeout=30)  # let go: it wrote, or found no reader left

    def test_a_pipe_servers_only_client_slot_is_never_taken(self):
        # The server makes room for one client; a name of its pipe, in any spelling,
        # is refused before it is opened, so the first client is the test's own.
        server = subprocess.Popen(self.program.runner + [self.helper("pipe_end"), "serve",
                                                         "avi-relabel-one"],
                                  stdout=subprocess.PIPE, bufsize=0)
        self.addCleanup(end_process, server)
        self.addCleanup(server.stdout.close)
        self.assertEqual(read_line(server.stdout, "the server", 60).strip(), b"listening")
        names = [b"\\\\.\\pipe\\avi-relabel-one", b"//./pipe/avi-relabel-one",
                 b"\\\\?\\pipe\\avi-relabel-one", b"\\??\\pipe\\avi-relabel-one",
                 b"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\avi-relabel-one",
                 b"\\??\\GLOBALROOT\\Device\\NamedPipe\\avi-relabel-one",
                 b"\\\\?\\GLOBALROOT\\??\\pipe\\avi-relabel-one"]
        out, status = self.run_tool(names, timeout=30)
        self.assertEqual(out, self.program.screen(*[(OPEN_FAILED, n) for n in names]))
        self.assertEqual(status, 0)
        subprocess.run(self.program.runner + [self.helper("pipe_end"), "send", "avi-relabel-one",
                                              "from the test"], check=True, timeout=60)
        self.assertEqual(read_line(server.stdout, "the client's words", 60).strip(),
                         b"first client sent: from the test")
        self.assertEqual(server.wait(timeout=60), 0)

    def test_a_file_named_through_the_systems_namespaces_is_changed(self):
        # A disk file in the device namespace and in the system's own one, with
        # backslashes or slashes, also with dots to resolve.
        path = self.program.windows_path(self.ws.path)
        names = [b"\\\\.\\" + path + b"\\dot.avi",
                 b"//./" + path.replace(b"\\", b"/") + b"/slash.avi",
                 b"\\\\.\\" + path + b"\\sub\\..\\dots.avi",
                 b"\\\\?\\" + path + b"\\query.avi",
                 b"\\??\\" + path + b"\\objects.avi"]
        files = [b"dot.avi", b"slash.avi", b"dots.avi", b"query.avi", b"objects.avi"]
        os.mkdir(self.ws.join("sub"))
        for name in files:
            self.ws.put(name, avi_bytes())
        out, status = self.run_tool(names)
        self.assertEqual(out, self.program.screen(*[(CHANGED, n) for n in names]))
        self.assertEqual(status, 0)
        self.assert_files({name: relabelled(avi_bytes()) for name in files})

    def test_a_name_in_system32_changes_the_file_in_system32(self):
        # The 32-bit program would be sent to SysWOW64 unless it turns that off.
        windows = os.path.join(os.environ["WINEPREFIX"], "drive_c", "windows")
        folders = [f for f in ("system32", "syswow64") if os.path.isdir(os.path.join(windows, f))]
        for folder in folders:
            path = os.path.join(windows, folder, "avi-relabel-case.avi")
            with open(path, "wb") as f:
                f.write(avi_bytes())
            self.addCleanup(os.remove, path)
        out, status = self.run_tool([b"C:\\Windows\\System32\\avi-relabel-case.avi"])
        self.assertEqual(out, self.program.screen(
            (CHANGED, b"C:\\Windows\\System32\\avi-relabel-case.avi")))
        self.assertEqual(status, 0)
        for folder in folders:
            with open(os.path.join(windows, folder, "avi-relabel-case.avi"), "rb") as f:
                self.assertTrue(f.read() == (relabelled(avi_bytes()) if folder == "system32"
                                             else avi_bytes()), folder)

    def test_a_file_held_without_sharing_is_refused_and_one_held_deletable_is_changed(self):
        # (how the other program holds the file, the line for it)
        for holding, message in (([], OPEN_FAILED), (["deletable"], CHANGED)):
            with self.subTest(holding=holding):
                self.ws.put("held.avi", avi_bytes())
                self.ws.put("free.avi", avi_bytes())
                holder = subprocess.Popen(self.program.runner + [self.helper("hold_file"),
                                                                 "held.avi"] + holding,
                                          cwd=self.ws.path, stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, bufsize=0)
                self.addCleanup(end_process, holder)
                self.assertEqual(read_line(holder.stdout, "the holder", 60).strip(), b"held")
                out, status = self.run_tool(["held.avi", "free.avi"])
                holder.communicate(b"\n", timeout=60)
                self.assertEqual(out, self.program.screen((message, b"held.avi"),
                                                          (CHANGED, b"free.avi")))
                self.assertEqual(status, 0)
                self.assert_files({b"held.avi": relabelled(avi_bytes()) if message == CHANGED
                                   else avi_bytes(), b"free.avi": relabelled(avi_bytes())})

    def test_each_text_is_written_out_as_soon_as_it_is_complete(self):
        # strace shows every write(2) that Wine makes for the program: each text
        # must leave in a write of its own, also into a pipe, and not at the end.
        self.ws.put("divx.avi", avi_bytes())
        self.ws.put("other.avi", avi_bytes(b"MJPG", b"MJPG"))
        log = self.ws.join("strace.log")
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=write", "-e", "signal=none", "-xx",
                        "-s", "65536", "-o", log]
                       + self.program.command([b"divx.avi", b"other.avi", b"missing.avi"]),
                       cwd=self.ws.path, input=b"", stdout=subprocess.PIPE, check=True,
                       timeout=60)
        with open(log) as f:
            writes = [bytes.fromhex(data.replace("\\x", ""))
                      for data in re.findall(r'write\(\d+, "((?:\\x[0-9a-f]{2})*)"', f.read())]
        os.remove(log)
        texts = [self.program.text(CHANGED, b"divx.avi"), self.program.text(NOT_DIVX, b"other.avi"),
                 self.program.text(OPEN_FAILED, b"missing.avi"), self.program.text(PROMPT)]
        self.assertEqual([w for w in writes if w in texts], texts)

    def test_names_of_any_script_are_changed_and_redirected_in_the_ansi_code_page(self):
        for name in NAMES_OF_ANY_SCRIPT:
            self.ws.put(name, avi_bytes())
        out, status = self.run_tool(NAMES_OF_ANY_SCRIPT + ["Fehlt ö.avi"])
        self.assertEqual(out, self.program.screen(
            *[(CHANGED, ansi_name(n)) for n in NAMES_OF_ANY_SCRIPT],
            (OPEN_FAILED, ansi_name("Fehlt ö.avi"))))
        # As before: code page 850 texts, the name in code page 1252, CR LF; a letter
        # that code page lacks is "?", so that no line names another file or a folder.
        # Spelt out byte by byte, not from the harness's texts, so that the code pages
        # themselves are checked.
        lines = out.split(b"\r\n")
        self.assertEqual(lines[0], b"M\xe4dchen.avi wurde ge\x84ndert.")
        self.assertEqual(lines[1], b"?\xf3d?.avi wurde ge\x84ndert.")
        self.assertEqual(lines[6:9], [b"????.avi wurde ge\x84ndert.", b"full.avi wurde ge\x84ndert.",
                                      b"??b.avi wurde ge\x84ndert."])
        self.assertEqual(status, 0)
        self.assert_files({os.fsencode(n): relabelled(avi_bytes()) for n in NAMES_OF_ANY_SCRIPT})

    def opened_paths(self, args):
        """Runs the program on args with Wine's file trace. Returns the output and, for each
        file opened for reading and writing, shared, the path handed to CreateFileW; Wine
        shows only the start of a long path, and ends that start with "..."."""
        proc = subprocess.run(self.program.command(args), cwd=self.ws.path, input=b"",
                              capture_output=True, timeout=120,
                              env=dict(os.environ, WINEDEBUG="trace+file"))
        calls = re.findall(rb'CreateFileW L"(.*?)("\.\.\.|") GENERIC_READ GENERIC_WRITE '
                           rb'FILE_SHARE_READ FILE_SHARE_WRITE FILE_SHARE_DELETE  creation 3 '
                           rb'attributes 0x80', proc.stderr)
        return [path.replace(b"\\\\", b"\\") + (b"..." if end != b'"' else b"")
                for path, end in calls], proc.stdout

    def assert_opened(self, opened, expected):
        """opened (from opened_paths) names the paths of expected, in order."""
        self.assertEqual(len(opened), len(expected), opened)
        for seen, path in zip(opened, expected):
            if seen.endswith(b"..."):
                self.assertGreater(len(seen), 100)
                self.assertTrue(path.startswith(seen[:-3]), (seen, path))
            else:
                self.assertEqual(seen, path)

    def test_every_name_is_opened_as_the_full_path_that_was_checked(self):
        folder = self.program.windows_path(self.ws.path)
        # (argument, where the file lies in the workspace, what CreateFileW must be given)
        cases = []
        for length in (300, 1100, 3000):
            relative = component_path(length)
            cases.append((relative, relative, b"\\\\?\\" + folder + b"\\" +
                          relative.replace("/", "\\").encode()))
            inside = "absolute/" + component_path(length)
            absolute = folder + b"\\" + inside.replace("/", "\\").encode()
            cases.append((absolute, inside, b"\\\\?\\" + absolute))
        # Forward slashes and a trailing dot resolve as in the plain form.
        dotted = component_path(400)
        cases.append((dotted + ".", dotted, b"\\\\?\\" + folder + b"\\" +
                      dotted.replace("/", "\\").encode()))
        # A name in the system's own namespace (\\??\\), long or short, goes as it is.
        nt_path = "nt/" + component_path(500)
        nt_name = b"\\??\\" + folder + b"\\" + nt_path.replace("/", "\\").encode()
        cases.append((nt_name, nt_path, nt_name))
        cases.append((b"\\??\\" + folder + b"\\nt-short.avi", "nt-short.avi",
                      b"\\??\\" + folder + b"\\nt-short.avi"))
        # A short name goes to the system as the full path that was checked, so that
        # the system parses it no second time, and opens what it opened before: a
        # forward slash separates folders, a trailing dot is dropped.
        cases += [("short.avi", "short.avi", b"\\\\?\\" + folder + b"\\short.avi"),
                  ("sub/slash.avi", "sub/slash.avi", b"\\\\?\\" + folder + b"\\sub\\slash.avi"),
                  ("dot.avi.", "dot.avi", b"\\\\?\\" + folder + b"\\dot.avi")]
        for _, path, _ in cases:
            os.makedirs(os.path.dirname(self.ws.join(path)), exist_ok=True)
            self.ws.put(path, avi_bytes())
        share = b"\\\\server\\share\\" + component_path(300).replace("/", "\\").encode()
        args = [c[0] for c in cases] + [share]
        opened, out = self.opened_paths([os.fsencode(a) for a in args])
        self.assert_opened(opened, [c[2] for c in cases] + [b"\\\\?\\UNC" + share[1:]])
        self.assertEqual(out, self.program.screen(*[(CHANGED, os.fsencode(c[0])) for c in cases],
                                                  (OPEN_FAILED, share)))
        for _, path, _ in cases:
            with open(self.ws.join(path), "rb") as f:
                self.assertTrue(f.read() == relabelled(avi_bytes()), path)

    def test_on_a_console_every_letter_shows_as_typed_and_no_control(self):
        # Wine gives the program a console when its standard handles are a terminal;
        # tmux is that terminal, and its screen is what a user sees.
        names = ["Mädchen.avi", "Урок 1.avi", "東京.avi"]
        for name in names:
            self.ws.put(name, avi_bytes())
        # A name's controls (ESC and the C1 control CSI) show as "?", so it cannot clear the line.
        missing = "Fehlt\x1b[2K\u009b.avi"
        terminal = Terminal(self, self.program.command(names + [missing]), self.ws.path)
        expected = [shown(CHANGED, n) for n in names] + [
            shown(OPEN_FAILED, "Fehlt?[2K?.avi"), PROMPT]
        self.assertEqual(terminal.wait_for_screen(expected), expected)
        time.sleep(0.5)
        self.assertIsNone(terminal.status(), "ended before Enter was pressed")
        self.assertEqual(terminal.press_enter_and_wait(), 0)
        self.assert_files({os.fsencode(n): relabelled(avi_bytes()) for n in names})

    def program_process(self):
        """The process id of the running program: Wine names its process after the
        program's Windows path (the 32-bit one after its own path). None while there is
        none."""
        names = (self.program.argv0(), os.fsencode(self.program.binary))
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if re.split(rb"[\0 ]", f.read(), 1)[0] in names:
                        return int(entry)
            except (OSError, ValueError):
                continue
        return None

    @staticmethod
    def waiting_threads(pid, before):
        """The threads of process pid not in before that wait for a lock (a futex)."""
        waiting = []
        for thread in set(os.listdir("/proc/%d/task" % pid)) - before:
            try:
                with open("/proc/%d/task/%s/wchan" % (pid, thread)) as f:
                    if "futex" in f.read():
                        waiting.append(thread)
            except OSError:
                continue
        return waiting

    def test_ctrl_c_on_a_console_during_a_slow_rewrite_waits_for_the_rewrite_and_its_line(self):
        # The write of the codes waits on this file system until the test lets it go,
        # and the test lets it go only once the console handler's thread runs in the
        # program: Ctrl+C has surely come during the rewrite. The program must finish
        # the file and show its line, then end as Ctrl+C ends a program, touching no
        # further file and skipping the prompt.
        mount = fault_cases.mount_slow_rewrite(self)
        terminal = Terminal(self, self.program.command(fault_cases.SLOW_REWRITE_FILES),
                            mount.path)
        self.assertTrue(mount.wait_for_slow_write(timeout=60), "the slow write did not begin")
        pid = self.program_process()
        self.assertIsNotNone(pid, "no process of the program")
        threads = set(os.listdir("/proc/%d/task" % pid))
        terminal.send_keys("C-c")
        # Wine starts the handler's thread only when the program's thread comes back
        # from the system: the first half of the write. The rest waits meanwhile.
        mount.let_first_half_go(self)
        deadline = time.monotonic() + 60
        while not self.waiting_threads(pid, threads) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertTrue(self.waiting_threads(pid, threads), "no console handler waits")
        self.assertTrue(mount.let_slow_write_go())
        self.assertEqual(terminal.wait_for_status(), CONTROL_C_EXIT, "not ended by Ctrl+C")
        # The terminal echoes Ctrl+C as ^C.
        self.assertEqual([line.replace("^C", "") for line in terminal.screen()[:2]],
                         [shown(CHANGED, "before.avi"), shown(CHANGED, "fail.avi")])
        self.assertNotIn(PROMPT, "\n".join(terminal.screen()))
        terminal.close()  # its shell is in the mount
        fault_cases.check_slow_rewrite_ended_after_fail(self, mount)

    def test_ctrl_c_on_a_console_during_a_long_batch_leaves_every_file_whole(self):
        # As many files as a Windows command line of 32,767 letters holds.
        names = ["%04d.avi" % i for i in range(3000)]
        for name in names:
            self.ws.put(name, avi_bytes())
        # The shell expands the names, which are too many for tmux's own command line.
        terminal = Terminal(self, ["sh", "-c", 'exec "$@" *.avi', "sh"] + self.program.command([]),
                            self.ws.path)
        # Ctrl+C as soon as the run is under way.
        self.assertIn(shown(CHANGED), "\n".join(terminal.wait_for_screen_holding(shown(CHANGED))))
        terminal.send_keys("C-c")
        self.assertEqual(terminal.wait_for_status(), CONTROL_C_EXIT, "not ended by Ctrl+C")
        # The terminal may still be drawing the last line; the echo of Ctrl+C is ^C.
        screen = [line.replace("^C", "") for line in
                  terminal.wait_for_last_line(r"(\^C)*%s(\^C)*"
                                              % re.escape(shown(CHANGED, "@")).replace("@", "[0-9]{4}\\.avi"))]
        self.assertNotIn(PROMPT, screen)
        files = self.ws.snapshot()
        changed = sorted(n for n in files if files[n] == relabelled(avi_bytes()))
        self.assertTrue(all(files[n] in (avi_bytes(), relabelled(avi_bytes())) for n in files))
        self.assertLess(len(changed), len(names), "the program was not stopped")
        # The files are done in order, and the last one changed has its line.
        self.assertEqual(changed, [os.fsencode(n) for n in names[:len(changed)]])
        self.assertEqual(screen[-1], shown(CHANGED, os.fsdecode(changed[-1])))

    def test_ctrl_c_at_the_prompt_ends_the_program_as_during_a_rewrite(self):
        # Also without a file, and after files that needed no rewrite, Ctrl+C ends the
        # program with the status of a program Ctrl+C ended, and nothing else.
        self.ws.put("other.avi", avi_bytes(b"MJPG", b"MJPG"))
        for args in ([], ["missing.avi"], ["other.avi"]):
            with self.subTest(args=args):
                terminal = Terminal(self, self.program.command(args), self.ws.path)
                self.assertIn(PROMPT, "\n".join(terminal.wait_for_screen_holding(PROMPT)))
                terminal.send_keys("C-c")
                self.assertEqual(terminal.wait_for_status(), CONTROL_C_EXIT, "not ended by Ctrl+C")
                terminal.close()

    def test_the_readmes_for_loops_keep_one_line_per_file(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                               "README.md"), encoding="utf-8") as f:
            loops = re.findall(r"^ +(for [^\n]*avi-relabel\.exe[^\n]*echo\.\))$", f.read(), re.M)
        self.assertEqual(len(loops), 2, "a loop for a folder and one for a tree")
        names = ["a.avi", "b c.avi", "sub/d.avi"]
        # Backups whose names *.avi matches through their short names on Windows.
        others = ["film.avix", "film.avi_orig", "sub/e.avix"]
        for loop in loops:
            with self.subTest(loop=loop):
                for name in names + others:
                    os.makedirs(os.path.dirname(self.ws.join(name)), exist_ok=True)
                    self.ws.put(name, avi_bytes())
                # As typed into cmd, the program found on the PATH.
                env = dict(os.environ, WINEPATH=os.fsdecode(self.program.windows_path(
                    os.path.dirname(self.program.binary))))
                line = "cmd /c " + loop
                proc = subprocess.run(self.program.runner + [self.helper("run_command_line")],
                                      cwd=self.ws.path, input=b"", capture_output=True,
                                      timeout=120, env=dict(env, COMMAND_LINE=line))
                self.assertEqual(proc.returncode, 0, proc.stderr)
                lines = proc.stdout.split(b"\r\n")
                self.assertEqual(lines[-1], b"")
                changed = [n for n in names if "/r" in loop or "/" not in n]
                prompts = [l for l in lines[:-1] if l == self.program.text(PROMPT)]
                self.assertEqual(len(prompts), len(changed))
                shown = sorted(l for l in lines[:-1] if l != self.program.text(PROMPT))
                # The tree's loop names each file by its full path.
                self.assertEqual([l.rsplit(b"\\", 1)[-1] for l in shown],
                                 sorted(self.program.text(CHANGED, os.fsencode(
                                     os.path.basename(n)))[:-2] for n in changed))
                for name in others:
                    with open(self.ws.join(name), "rb") as f:
                        self.assertTrue(f.read() == avi_bytes(), name)

    def test_the_readmes_logged_tree_loop_writes_every_files_line_into_the_log(self):
        # The tree's loop with >>relabel.log after each command: one log of the whole
        # tree, each file's line and its prompt, nothing on the screen. (Wine's cmd
        # does not redirect a block in parentheses, which Windows' does.)
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                               "README.md"), encoding="utf-8") as f:
            loops = re.findall(r"^ +(for /r [^\n]*avi-relabel\.exe[^\n]*>>relabel\.log\))$",
                               f.read(), re.M)
        self.assertEqual(len(loops), 1)
        names = ["a.avi", "b c.avi", "sub/d.avi", "sub/deeper/e.AVI"]
        for name in names:
            os.makedirs(os.path.dirname(self.ws.join(name)), exist_ok=True)
            self.ws.put(name, avi_bytes())
        env = dict(os.environ, WINEPATH=os.fsdecode(self.program.windows_path(
            os.path.dirname(self.program.binary))), COMMAND_LINE="cmd /c " + loops[0])
        proc = subprocess.run(self.program.runner + [self.helper("run_command_line")],
                              cwd=self.ws.path, input=b"", capture_output=True, timeout=120,
                              env=env)
        self.assertEqual((proc.returncode, proc.stdout), (0, b""), proc.stderr)
        with open(self.ws.join("relabel.log"), "rb") as f:
            lines = f.read().split(b"\r\n")
        self.assertEqual(lines[-1], b"")
        prompt = self.program.text(PROMPT)
        self.assertEqual(lines[1:-1:2], [prompt] * len(names))
        self.assertEqual(sorted(l.rsplit(b"\\", 1)[-1] for l in lines[0:-1:2]),
                         sorted(self.program.text(CHANGED, os.fsencode(os.path.basename(n)))[:-2]
                                for n in names))
        for name in names:
            with open(self.ws.join(name), "rb") as f:
                self.assertTrue(f.read() == relabelled(avi_bytes()), name)

    def test_the_readmes_command_for_powershell_runs_without_the_wait(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                               "README.md"), encoding="utf-8") as f:
            commands = re.findall(r'`(cmd /c "avi-relabel\.exe [^`]*")`', f.read())
        self.assertEqual(len(commands), 1)
        self.ws.put("film.avi", avi_bytes())
        env = dict(os.environ, WINEPATH=os.fsdecode(self.program.windows_path(
            os.path.dirname(self.program.binary))), COMMAND_LINE=commands[0])
        proc = subprocess.run(self.program.runner + [self.helper("run_command_line")],
                              cwd=self.ws.path, stdin=subprocess.PIPE, capture_output=True,
                              timeout=120, env=env)
        self.assertEqual(proc.stdout, self.program.screen((CHANGED, b"film.avi")))
        self.assertEqual(proc.returncode, 0)
        self.assert_files({b"film.avi": relabelled(avi_bytes())})

    def test_program_carries_its_version_and_a_manifest(self):
        proc = subprocess.run(self.program.runner + [self.helper("read_resources"),
                                                     self.program.binary],
                              check=True, capture_output=True, text=True, timeout=60)
        head, manifest = proc.stdout.split("Manifest:\n", 1)
        values = dict(line.split("=", 1) for line in head.splitlines())
        self.assertEqual(values, {
            "FixedFileVersion": project_version + ".0", "FileVersion": project_version,
            "ProductVersion": project_version, "ProductName": "avi-relabel",
            "FileDescription": "Relabels DivX-coded AVI files as XVID",
            "LegalCopyright": "Copyright (c) 2026 the avi-relabel developers, MIT License",
            "OriginalFilename": "avi-relabel.exe"})
        root = ElementTree.fromstring(manifest.strip())
        # The manifest names the processor the program is built for.
        header = subprocess.run(["x86_64-w64-mingw32-objdump", "-f", self.program.binary],
                                check=True, capture_output=True, text=True).stdout
        architecture = "x86" if "file format pei-i386" in header else "amd64"
        identity = root.find("{urn:schemas-microsoft-com:asm.v1}assemblyIdentity")
        self.assertEqual(identity.get("processorArchitecture"), architecture)
        level = root.find(".//{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")
        self.assertEqual(level.get("level"), "asInvoker")
        systems = {e.get("Id") for e in root.iter("{urn:schemas-microsoft-com:compatibility.v1}"
                                                  "supportedOS")}
        self.assertIn("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", systems)  # Windows 10 and 11
        self.assertEqual(len(systems), 5)
        long_paths = root.find(".//{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
                               "longPathAware")
        self.assertEqual(long_paths.text, "true")

    def test_program_needs_no_dll_beyond_the_systems_own(self):
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", self.program.binary],
                              check=True, capture_output=True).stdout
        dlls = {line.split(b":")[1].strip().lower() for line in dump.splitlines()
                if b"DLL Name:" in line}
        self.assertTrue(dlls, "no imports found")
        self.assertLessEqual(dlls, {b"kernel32.dll", b"msvcrt.dll"})


if __name__ == "__main__":
    args = sys.argv[1:]
    for option in ("--helpers", "--version"):
        if option in args:
            at = args.index(option)
            value = args[at + 1]
            del args[at:at + 2]
            if option == "--helpers":
                helpers = os.path.abspath(value)
            else:
                project_version = value
    start_wine()
    try:
        passed = main(args, WineProgram)
    finally:
        stop_wine()
    sys.exit(0 if passed else 1)
