"""The build commands of README.md and CONTRIBUTING.md work as they stand: read from them,
run in a fresh copy of the sources with sudo out of reach, as root and as a user who is not
root.

Usage: check_readme.py --source-dir DIR [unittest options]
Runs the README's build command (it builds the tool and relabels movie.avi), the Windows
build command of CONTRIBUTING.md followed by its Wine command, and the quick tier with
CONTRIBUTING.md's commands for one test, one case and one unit test; check_release.py runs
the release command.
WINEPREFIX names the Wine folder.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
from harness import CHANGED, Program, avi_bytes, relabelled, unprivileged  # noqa: E402
from source_tree import copy_source_tree  # noqa: E402
from debian_root import debian_root, run_in_root  # noqa: E402

# What the quick tier may find on a machine, and nothing more.
QUICK_TIER_PACKAGES = ["cmake", "make", "g++", "libgtest-dev", "python3"]

options = None


def section(readme, heading):
    """The text of README section "## heading", up to the next section."""
    match = re.search(r"^## %s\n(.*?)(?=^## |\Z)" % re.escape(heading), readme, re.M | re.S)
    if match is None:
        raise AssertionError("README has no section %r" % heading)
    return match.group(1)


def command_lines(text):
    """The indented code lines of text, the commands as a user copies them."""
    return [line[4:] for line in text.splitlines() if line.startswith("    ")]


def joined_lines(text):
    """The command lines of text (see command_lines), a line that ends in a backslash
    joined with the next, and each without its comment (#)."""
    joined, lines = "", []
    for line in command_lines(text):
        if line.endswith("\\"):
            joined += line[:-1]
            continue
        lines.append(re.sub(r"\s+#.*$", "", joined + line.strip()))
        joined = ""
    return lines


class ReadmeCase(unittest.TestCase):

    def setUp(self):
        with open(os.path.join(options.source_dir, "README.md"), encoding="utf-8") as f:
            self.readme = f.read()
        with open(os.path.join(options.source_dir, "CONTRIBUTING.md"), encoding="utf-8") as f:
            self.contributing = f.read()
        self.dir = tempfile.mkdtemp(prefix="avi-relabel-readme-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        # A sudo that is not there: any command that needs it fails at once.
        self.no_sudo = os.path.join(self.dir, "no-sudo")
        os.mkdir(self.no_sudo)
        with open(os.path.join(self.no_sudo, "sudo"), "w") as f:
            f.write("#!/bin/sh\necho 'sudo: command not found' >&2\nexit 127\n")
        os.chmod(os.path.join(self.no_sudo, "sudo"), 0o755)
        os.chmod(self.no_sudo, 0o755)

    def fresh_copy(self, name, owner=None):
        """A fresh copy of the sources with a DivX movie.avi in it, owned by owner (uid)."""
        copy = os.path.join(self.dir, name)
        copy_source_tree(options.source_dir, copy)
        with open(os.path.join(copy, "movie.avi"), "wb") as f:
            f.write(avi_bytes())
        if owner is not None:
            for root, dirs, files in os.walk(copy):
                for entry in [root] + [os.path.join(root, n) for n in files]:
                    os.chown(entry, owner, owner)
        return copy

    def run_command(self, command, cwd, prefix=(), env=None):
        """Runs one README command line with bash in cwd, sudo out of reach, no input."""
        environment = dict(os.environ, PATH=self.no_sudo + ":" + os.environ["PATH"], **(env or {}))
        proc = subprocess.run(list(prefix) + ["bash", "-c", command], cwd=cwd,
                              stdin=subprocess.DEVNULL, capture_output=True, env=environment,
                              timeout=900)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
        return proc.stdout

    def quick_start(self):
        lines = [line for line in command_lines(section(self.readme, "Build from source"))
                 if "movie.avi" in line]
        self.assertEqual(len(lines), 1, "one build command relabels movie.avi")
        self.assertIn("    " + lines[0] + "\n", section(self.contributing, "Build and test"),
                      "CONTRIBUTING.md gives the README's build command")
        return lines[0]

    def assert_relabelled(self, copy, out, program):
        self.assertTrue(out.endswith(program.screen((CHANGED, b"movie.avi"))), out)
        with open(os.path.join(copy, "movie.avi"), "rb") as f:
            self.assertTrue(f.read() == relabelled(avi_bytes()), "movie.avi is not relabelled")

    def test_quick_start_builds_and_relabels_as_root(self):
        copy = self.fresh_copy("as-root")
        out = self.run_command(self.quick_start(), copy)
        self.assertTrue(os.access(os.path.join(copy, "build", "avi-relabel"), os.X_OK))
        self.assert_relabelled(copy, out, Program(os.path.join(copy, "build", "avi-relabel")))

    def test_quick_start_builds_and_relabels_as_a_user(self):
        prefix = unprivileged()
        self.assertTrue(prefix or os.geteuid() != 0)
        copy = self.fresh_copy("as-user", owner=65534 if prefix else None)
        out = self.run_command(self.quick_start(), copy, prefix=prefix, env={"HOME": copy})
        self.assert_relabelled(copy, out, Program(os.path.join(copy, "build", "avi-relabel")))

    def test_windows_build_command_builds_a_program_that_relabels_under_wine(self):
        text = section(self.contributing, "Building and testing for Windows")
        builds = [line for line in command_lines(text) if "--preset windows" in line]
        self.assertEqual(len(builds), 1, "one Windows build command")
        runs = re.findall(r"`(wine [^`]*movie\.avi)`", text)
        self.assertEqual(len(runs), 1, "one Wine command that relabels movie.avi")
        copy = self.fresh_copy("windows")
        self.run_command(builds[0], copy)
        out = self.run_command(runs[0], copy, env={"WINEDEBUG": "-all"})
        program = Program(os.path.join(copy, "build", "windows", "avi-relabel.exe"),
                          line_end=b"\r\n", encoding="cp850")
        self.assert_relabelled(copy, out, program)

    def test_the_quick_tier_runs_on_a_bare_debian_12_for_a_user_who_installs_nothing(self):
        # A Debian 12 with only the quick tier's packages, and a user who is not root
        # and has no sudo; /proc and /dev as a machine has them.
        quick = [line for line in command_lines(section(self.readme, "Build from source"))
                 if "--quick" in line]
        self.assertEqual(len(quick), 1, "one quick tier command")
        # The developers' commands for one test, one case and one unit test, on the
        # quick tier's build.
        singles = [line for line in joined_lines(section(self.contributing, "Build and test"))
                   if "build/quick" in line]
        self.assertEqual([line.split()[0] for line in singles],
                         ["ctest", "python3", "build/quick/tests/avi_file_test"])
        root = debian_root(options.source_dir, "bookworm", "debian-bookworm-quick-tier",
                           QUICK_TIER_PACKAGES)
        home = os.path.join(root, "home", "newcomer")
        shutil.rmtree(home, ignore_errors=True)
        self.addCleanup(shutil.rmtree, home, True)
        copy_source_tree(options.source_dir, os.path.join(home, "avi-relabel"))
        for folder, dirs, files in os.walk(home):
            for entry in [folder] + [os.path.join(folder, n) for n in files]:
                os.chown(entry, 65534, 65534)
        started = time.monotonic()
        proc = run_in_root(root, "cd /home/newcomer/avi-relabel && %s"
                           % " && ".join(quick + singles), user=65534,
                           env={"HOME": "/home/newcomer"})
        took = time.monotonic() - started
        self.assertEqual(proc.returncode, 0, proc.stdout[-5000:] + proc.stderr[-3000:])
        self.assertLess(took, 300, "the quick tier took %.0f s" % took)
        self.assertIn("Quick tier: leaves out", proc.stdout)
        self.assertIn("100% tests passed", proc.stdout)
        self.assertRegex(proc.stdout + proc.stderr, r"Ran 1 test in .*\s+OK")
        self.assertRegex(proc.stdout, r"\[  PASSED  \] [1-9]\d* tests?\.")
        self.assertFalse(os.path.exists(os.path.join(root, "usr", "bin", "strace")))

    def test_every_preset_configures_and_builds_in_the_clone_the_tests_ran_in(self):
        with open(os.path.join(options.source_dir, "CMakePresets.json")) as f:
            presets = json.load(f)
        configures = [p["name"] for p in presets["configurePresets"] if not p.get("hidden")]
        builds = {p["configurePreset"]: p["name"] for p in presets["buildPresets"]}
        self.assertEqual(sorted(configures), sorted(builds))
        for preset in configures:
            with self.subTest(preset=preset):
                self.run_command("cmake --preset %s && cmake --build --preset %s"
                                 % (preset, builds[preset]), options.source_dir)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    options, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
