"""What a release needs beyond the tests of the program: the same bytes from every build of
one commit, a Linux program that loads only the C library, and a Debian package lintian
passes.

Usage: check_release.py --source-dir DIR [unittest options]
Copies the sources twice, into folders of different names and depths, builds the Linux and
the Windows program in each (Release), makes every package with SOURCE_DATE_EPOCH set to
the time of the last commit, and compares.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from source_tree import copy_source_tree

options = None

# What each build gives, by its path in the build folder.
PROGRAMS = ["linux/avi-relabel", "windows/avi-relabel.exe"]
PACKAGE_ENDINGS = {"linux": (".deb", ".tar.gz"), "windows": (".zip",)}


def commit_time(source_dir):
    return subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=source_dir, check=True,
                          capture_output=True, text=True).stdout.strip()


def build(folder, epoch):
    """Copies the sources into folder/src and builds both programs and their packages there."""
    source = os.path.join(folder, "src")
    copy_source_tree(options.source_dir, source)
    quiet = dict(check=True, stdout=subprocess.DEVNULL)
    toolchain = os.path.join(source, "cmake", "mingw-w64-x86_64.cmake")
    for platform, extra in (("linux", []), ("windows", ["-DCMAKE_TOOLCHAIN_FILE=" + toolchain])):
        build_dir = os.path.join(folder, platform)
        subprocess.run(["cmake", "-S", source, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"]
                       + extra, **quiet)
        subprocess.run(["cmake", "--build", build_dir, "--parallel", str(os.cpu_count())], **quiet)
        subprocess.run(["cpack", "-B", os.path.join(build_dir, "packages")], cwd=build_dir,
                       env=dict(os.environ, SOURCE_DATE_EPOCH=epoch), **quiet)


def packages(folder):
    """Ending to path of every package the build in folder made."""
    found = {}
    for platform, endings in PACKAGE_ENDINGS.items():
        packages_dir = os.path.join(folder, platform, "packages")
        for name in os.listdir(packages_dir):
            for ending in endings:
                if name.endswith(ending):
                    found[ending] = os.path.join(packages_dir, name)
    return found


class ReleaseCase(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="avi-relabel-release-")
        epoch = commit_time(options.source_dir)
        cls.first = os.path.join(cls.dir, "one")
        cls.second = os.path.join(cls.dir, "two", "folders", "deeper")
        for folder in (cls.first, cls.second):
            build(folder, epoch)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def assert_same_file(self, first, second):
        with open(first, "rb") as a, open(second, "rb") as b:
            self.assertTrue(a.read() == b.read(), "%s and %s differ" % (first, second))

    def test_two_builds_in_two_folders_give_the_same_programs(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                self.assert_same_file(os.path.join(self.first, program),
                                      os.path.join(self.second, program))

    def test_packages_made_at_the_commits_time_are_the_same(self):
        first, second = packages(self.first), packages(self.second)
        self.assertEqual(sorted(first), sorted(ending for e in PACKAGE_ENDINGS.values() for ending in e))
        for ending in first:
            with self.subTest(package=ending):
                self.assert_same_file(first[ending], second[ending])

    def test_linux_program_loads_only_the_c_library(self):
        dynamic = subprocess.run(["readelf", "--dynamic", os.path.join(self.first, PROGRAMS[0])],
                                 check=True, capture_output=True, text=True).stdout
        needed = [line.split("[")[1].rstrip("]") for line in dynamic.splitlines()
                  if "(NEEDED)" in line]
        self.assertEqual(needed, ["libc.so.6"])

    def test_lintian_finds_no_error_and_no_warning_in_the_debian_package(self):
        proc = subprocess.run(["lintian", "--tag-display-limit", "0", packages(self.first)[".deb"]],
                              capture_output=True, text=True)
        findings = [line for line in proc.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(findings, [])
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    options, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
