"""The release files that scripts/release wrote: exactly the eight files and their
SHA256SUMS, what each holds, the processor of each program, static programs in the
tar.gz files, the same bytes from a second copy of the sources, lintian, and each
program relabelling a file where it is meant to run.

Usage: check_release.py --source-dir DIR --release-files DIR --version VERSION
                        [unittest options]
The second copy runs the README's release command, in a folder of another name and
depth, with SOURCE_DATE_EPOCH set to the time of the last commit.
"""

import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
from check_readme import command_lines, section  # noqa: E402
from harness import CHANGED, Program, avi_bytes, relabelled  # noqa: E402
from release_folder import parse_options, unpack  # noqa: E402
from source_tree import copy_source_tree  # noqa: E402

options = None

# Each Linux package's processor: as the file names and Debian name it, as readelf shows
# the program's machine, and, for the ARM ones, the code and calling convention.
TAR_PROCESSORS = {"x86_64": "Advanced Micro Devices X86-64", "aarch64": "AArch64",
                  "arm": "ARM"}
DEB_PROCESSORS = {"amd64": "Advanced Micro Devices X86-64", "arm64": "AArch64", "armhf": "ARM"}
ARM_CODE = {"arm": ("Tag_CPU_arch: v5TE", "soft-float ABI"),
            "armhf": ("Tag_CPU_arch: v7", "hard-float ABI")}
# How a foreign program runs here: qemu-user, with the cross C library for a dynamic one.
QEMU = {"aarch64": ["qemu-aarch64"], "arm": ["qemu-arm", "-cpu", "arm926"],
        "arm64": ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"],
        "armhf": ["qemu-arm", "-L", "/usr/arm-linux-gnueabihf"]}
WINDOWS = {"x86_64": "pei-x86-64", "i686": "pei-i386"}

LINUX_FILES = ["bin/avi-relabel", "share/applications/avi-relabel.desktop",
               "share/doc/avi-relabel/changelog.gz", "share/doc/avi-relabel/copyright",
               "share/man/de/man1/avi-relabel.1.gz", "share/man/man1/avi-relabel.1.gz"]
WINDOWS_FILES = ["LICENSE", "LIESMICH.txt", "README.txt", "avi-relabel.exe"]


def release_files(version):
    """The name of every file a release holds but SHA256SUMS."""
    return sorted(["avi-relabel-%s-linux-%s.tar.gz" % (version, p) for p in TAR_PROCESSORS] +
                  ["avi-relabel-%s-windows-%s.zip" % (version, p) for p in WINDOWS] +
                  ["avi-relabel_%s_%s.deb" % (version, p) for p in DEB_PROCESSORS])


def commit_time(source_dir):
    return subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=source_dir, check=True,
                          capture_output=True, text=True).stdout.strip()


def release_command():
    with open(os.path.join(options.source_dir, "README.md"), encoding="utf-8") as f:
        lines = [line for line in command_lines(section(f.read(), "Release files"))
                 if "scripts/release" in line]
    if len(lines) != 1:
        raise AssertionError("the README shows %d release commands, not one" % len(lines))
    return lines[0]


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, **kwargs).stdout


def elf_header(path):
    return run(["readelf", "--file-header", "--program-headers", "--dynamic", "--arch-specific",
                path], text=True)


class ReleaseCase(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="avi-relabel-release-")
        cls.files = options.release_files
        # The Windows programs run in a Wine folder of their own.
        os.environ.update(WINEPREFIX=os.path.join(cls.dir, "wineprefix"), WINEDEBUG="-all",
                          WINEDLLOVERRIDES="mscoree,mshtml=")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"])
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.files, name)

    def unpacked(self, name):
        """The folder the release file name is unpacked into (once)."""
        folder = os.path.join(self.dir, "unpacked", name)
        if not os.path.isdir(folder):
            os.makedirs(folder)
            unpack(self.path(name), folder)
        return folder

    def assert_relabels(self, command, program_path):
        """command (a list ending in the program) relabels one DivX file in a folder."""
        folder = tempfile.mkdtemp(dir=self.dir)
        with open(os.path.join(folder, "movie.avi"), "wb") as f:
            f.write(avi_bytes())
        proc = subprocess.run(command + ["movie.avi"], cwd=folder, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        windows = program_path.endswith(".exe")
        program = Program(program_path, line_end=b"\r\n" if windows else b"\n",
                          encoding="cp850" if windows else "utf-8")
        self.assertEqual(proc.stdout, program.screen((CHANGED, b"movie.avi")), proc.stderr)
        self.assertEqual(proc.returncode, 0)
        with open(os.path.join(folder, "movie.avi"), "rb") as f:
            self.assertTrue(f.read() == relabelled(avi_bytes()), command)

    def test_the_folder_holds_the_eight_files_and_their_sums(self):
        expected = release_files(options.version)
        self.assertEqual(sorted(os.listdir(self.files)), sorted(expected + ["SHA256SUMS"]))
        with open(self.path("SHA256SUMS")) as f:
            self.assertEqual(sorted(line.split()[1] for line in f), expected)
        run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=self.files)

    def test_a_second_copy_of_the_sources_gives_the_same_files(self):
        copy = os.path.join(self.dir, "second", "copy", "deeper")
        copy_source_tree(options.source_dir, copy)
        run(["bash", "-c", release_command()], cwd=copy, stdin=subprocess.DEVNULL,
            env=dict(os.environ, SOURCE_DATE_EPOCH=commit_time(options.source_dir)))
        with open(self.path("SHA256SUMS")) as first, \
                open(os.path.join(copy, "build", "release-files", "SHA256SUMS")) as second:
            self.assertEqual(first.read(), second.read())

    def test_a_failed_build_stops_the_release_and_leaves_no_sums(self):
        copy = os.path.join(self.dir, "broken")
        copy_source_tree(options.source_dir, copy)
        # A 64-bit ARM compiler that fails, found before the real one.
        broken = os.path.join(self.dir, "broken-compiler")
        os.mkdir(broken)
        for name in ("aarch64-linux-gnu-gcc", "aarch64-linux-gnu-g++"):
            with open(os.path.join(broken, name), "w") as f:
                f.write("#!/bin/sh\necho 'internal compiler error' >&2\nexit 1\n")
            os.chmod(os.path.join(broken, name), 0o755)
        proc = subprocess.run(["bash", "-c", release_command()], cwd=copy,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              env=dict(os.environ, PATH=broken + ":" + os.environ["PATH"],
                                       SOURCE_DATE_EPOCH=commit_time(options.source_dir)))
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("scripts/release: failed while building linux-aarch64", proc.stderr)
        made = os.listdir(os.path.join(copy, "build", "release-files"))
        self.assertNotIn("SHA256SUMS", made)
        self.assertEqual(made, ["avi-relabel-%s-linux-x86_64.tar.gz" % options.version])

    def test_each_tar_gz_holds_a_static_program_for_its_processor_in_one_folder(self):
        for processor, machine in TAR_PROCESSORS.items():
            with self.subTest(processor=processor):
                name = "avi-relabel-%s-linux-%s.tar.gz" % (options.version, processor)
                top = name[:-len(".tar.gz")]
                with tarfile.open(self.path(name)) as t:
                    files = sorted(m.name for m in t.getmembers() if m.isfile())
                self.assertEqual(files, [top + "/" + f for f in LINUX_FILES])
                program = os.path.join(self.unpacked(name), top, "bin", "avi-relabel")
                header = elf_header(program)
                self.assertIn("Machine:                           " + machine, header)
                self.assertNotIn("INTERP", header)
                self.assertIn("There is no dynamic section in this file.", header)
                for code in ARM_CODE.get(processor, ()):
                    self.assertIn(code, header)
                self.assert_relabels(QEMU.get(processor, []) + [program], program)

    def test_the_static_x86_64_program_relabels_a_file_in_an_empty_root(self):
        name = "avi-relabel-%s-linux-x86_64.tar.gz" % options.version
        program = os.path.join(self.unpacked(name), name[:-len(".tar.gz")], "bin", "avi-relabel")
        root = tempfile.mkdtemp(dir=self.dir)
        shutil.copy(program, os.path.join(root, "avi-relabel"))
        with open(os.path.join(root, "movie.avi"), "wb") as f:
            f.write(avi_bytes())
        self.assertEqual(sorted(os.listdir(root)), ["avi-relabel", "movie.avi"])
        # As a user who is not root, chroot needs a user namespace of its own.
        prefix = [] if os.geteuid() == 0 else ["unshare", "--map-root-user"]
        proc = subprocess.run(prefix + ["chroot", root, "/avi-relabel", "/movie.avi"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(proc.stdout, Program("/avi-relabel").screen((CHANGED, b"/movie.avi")),
                         proc.stderr)
        with open(os.path.join(root, "movie.avi"), "rb") as f:
            self.assertTrue(f.read() == relabelled(avi_bytes()))

    def test_each_deb_is_for_its_processor_needs_only_the_c_library_and_runs(self):
        for architecture, machine in DEB_PROCESSORS.items():
            with self.subTest(architecture=architecture):
                name = "avi-relabel_%s_%s.deb" % (options.version, architecture)
                fields = run(["dpkg-deb", "--field", self.path(name), "Architecture", "Depends"],
                             text=True)
                self.assertRegex(fields, r"^Architecture: %s\nDepends: libc6 \(>= 2\.\d+\)\n$"
                                 % architecture)
                listing = run(["dpkg-deb", "--contents", self.path(name)], text=True)
                files = sorted(line.split()[-1][len("./"):] for line in listing.splitlines()
                               if not line.startswith("d"))
                self.assertEqual(files, ["usr/" + f for f in LINUX_FILES])
                program = os.path.join(self.unpacked(name), "usr", "bin", "avi-relabel")
                header = elf_header(program)
                self.assertIn("Machine:                           " + machine, header)
                self.assertEqual(re.findall(r"\(NEEDED\).*\[(.*)\]", header), ["libc.so.6"])
                for code in ARM_CODE.get(architecture, ()):
                    self.assertIn(code, header)
                self.assert_relabels(QEMU.get(architecture, []) + [program], program)

    def test_lintian_finds_no_error_and_no_warning_in_any_deb(self):
        debs = [self.path(n) for n in release_files(options.version) if n.endswith(".deb")]
        proc = subprocess.run(["lintian", "--tag-display-limit", "0"] + debs,
                              capture_output=True, text=True)
        findings = [line for line in proc.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(findings, [])
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)

    def test_the_deb_holds_the_licence_and_a_manual_page(self):
        folder = self.unpacked("avi-relabel_%s_amd64.deb" % options.version)
        with open(os.path.join(folder, "usr/share/doc/avi-relabel/copyright")) as f:
            self.assertIn("License: Expat\n MIT License\n .\n Copyright (c) 2026", f.read())
        page = subprocess.run(["man", "-l", os.path.join(folder, "usr/share/man/man1/avi-relabel.1.gz")],
                              capture_output=True, text=True, env=dict(os.environ, MANWIDTH="80"))
        for heading in ("NAME", "DESCRIPTION", "OUTPUT", "EXIT STATUS"):
            self.assertIn(heading, page.stdout)

    def test_each_zip_holds_the_program_for_its_processor_its_guides_and_the_licence(self):
        for processor, file_format in WINDOWS.items():
            with self.subTest(processor=processor):
                name = "avi-relabel-%s-windows-%s.zip" % (options.version, processor)
                top = name[:-len(".zip")]
                with zipfile.ZipFile(self.path(name)) as z:
                    files = sorted(n for n in z.namelist() if not n.endswith("/"))
                    self.assertEqual(files, [top + "/" + f for f in WINDOWS_FILES])
                    with open(os.path.join(options.source_dir, "LICENSE"), "rb") as f:
                        self.assertEqual(z.read(top + "/LICENSE"), f.read())
                program = os.path.join(self.unpacked(name), top, "avi-relabel.exe")
                self.assertIn("file format " + file_format,
                              run(["x86_64-w64-mingw32-objdump", "-f", program], text=True))
                self.assert_relabels(["wine", program], program)


if __name__ == "__main__":
    options, argv = parse_options()
    unittest.main(argv=argv, verbosity=2)
