"""Checks scripts/new-version and scripts/version-check in a copy of the sources: the
version moves everywhere at once, the packages' change logs start with it, and a tree
whose places disagree is named so and refused by scripts/release before it empties
anything.

Usage: check_versions.py --source-dir DIR
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

# What the scripts read and write, copied out of the sources for each case.
COPIED = ["CMakeLists.txt", "CHANGELOG.md", "README.md", "CONTRIBUTING.md", "doc",
          "cmake/changelog.cmake", "scripts/new-version", "scripts/version-check",
          "scripts/release", "scripts/install-packages", "dist/rpm/avi-relabel.spec",
          "dist/aur/PKGBUILD"]


class VersionCases(unittest.TestCase):
    source_dir = None

    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="avi-relabel-version-")
        self.addCleanup(shutil.rmtree, self.tree)
        for name in COPIED:
            source, target = os.path.join(self.source_dir, name), os.path.join(self.tree, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if os.path.isdir(source):
                shutil.copytree(source, target)
            else:
                shutil.copy2(source, target)
        self.version = self.read_version()

    def read_version(self):
        with open(os.path.join(self.tree, "CMakeLists.txt")) as f:
            return re.search(r"^project\(avi-relabel VERSION (\S+) ", f.read(), re.M).group(1)

    def run_script(self, *words):
        return subprocess.run([os.path.join(self.tree, "scripts", words[0])] + list(words[1:]),
                              cwd=self.tree, capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)

    def contents(self):
        """Every copied file's text, by name."""
        texts = {}
        for folder, _, names in os.walk(self.tree):
            for name in names:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    texts[os.path.relpath(path, self.tree)] = f.read()
        return texts

    def package_changelog(self, form):
        """The first line of the package's change log, as the build makes it."""
        out = os.path.join(self.tree, "changelog")
        subprocess.run(["cmake", "-DCHANGELOG=CHANGELOG.md", "-DOUTPUT=" + out,
                        "-DPACKAGE=avi-relabel", "-DMAINTAINER=Maintainer <m@example.org>",
                        "-DFORMAT=" + form, "-DRELEASE=1", "-P", "cmake/changelog.cmake"],
                       cwd=self.tree, check=True, capture_output=True, timeout=60)
        with open(out) as f:
            return f.readline()

    def test_scripts_test_takes_help_alone_and_refuses_any_other_argument(self):
        # As CONTRIBUTING says: -h or --help prints the usage, status 0; anything else
        # but --quick, also -h with more after it, is refused with status 2.
        script = os.path.join(self.source_dir, "scripts", "test")
        for args, status in (["-h"], 0), (["--help"], 0), (["-h", "extra"], 2), \
                (["--quick", "extra"], 2), (["--bogus"], 2):
            with self.subTest(args=args):
                proc = subprocess.run([script] + args, capture_output=True, text=True,
                                      stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual(proc.returncode, status, proc.stdout + proc.stderr)
                self.assertIn("usage: scripts/test [--quick]",
                              proc.stdout if status == 0 else proc.stderr)

    def test_the_sources_name_one_version(self):
        result = self.run_script("version-check")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_new_version_moves_every_place_and_the_package_change_logs(self):
        result = self.run_script("new-version", "99.10.0")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read_version(), "99.10.0")
        self.assertEqual(self.run_script("version-check").returncode, 0)
        texts = self.contents()
        for name in ("README.md", "CONTRIBUTING.md", "doc/avi-relabel.1", "doc/avi-relabel.de.1"):
            self.assertNotIn(self.version.encode(), texts[name], name)
            self.assertIn(b"99.10.0", texts[name], name)
        self.assertRegex(texts["CHANGELOG.md"].decode(),
                         r"\n## 99\.10\.0 \(\d{4}-\d\d-\d\d \d\d:\d\d\)\n")
        self.assertIn("## %s (" % self.version, texts["CHANGELOG.md"].decode())
        spec = texts["dist/rpm/avi-relabel.spec"].decode()
        self.assertRegex(spec, r"\nVersion: +99\.10\.0\n")
        self.assertRegex(spec, r"\n%%changelog\n\* \w{3} \w{3} \d\d \d{4} .+ - 99\.10\.0-1\n"
                               r"- .+\n\n\* .+ - %s-1\n" % re.escape(self.version))
        self.assertIn(b"\npkgver=99.10.0\n", texts["dist/aur/PKGBUILD"])
        self.assertTrue(self.package_changelog("debian").startswith("avi-relabel (99.10.0) "))
        self.assertTrue(self.package_changelog("rpm").endswith(" - 99.10.0-1\n"))

    def test_a_version_not_above_the_present_one_or_malformed_changes_nothing(self):
        before = self.contents()
        for version, status in ((self.version, 1), ("0.0.0", 1),
                                ("1.7", 2), ("1.07.0", 2), ("1.7.0-rc1", 2)):
            with self.subTest(version=version):
                result = self.run_script("new-version", version)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(version, result.stderr)
                self.assertEqual(self.contents(), before)

    def test_places_that_disagree_are_named_and_the_release_is_refused_before_emptying(self):
        path = os.path.join(self.tree, "CMakeLists.txt")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace("VERSION %s " % self.version, "VERSION 99.0.1 ", 1))
        result = self.run_script("version-check")
        self.assertEqual(result.returncode, 1)
        for place in ("CMakeLists.txt: 99.0.1", "CHANGELOG.md: " + self.version,
                      "doc/avi-relabel.1: " + self.version,
                      "doc/avi-relabel.de.1: " + self.version,
                      "dist/rpm/avi-relabel.spec (Version): " + self.version,
                      "dist/rpm/avi-relabel.spec (%changelog): " + self.version,
                      "dist/aur/PKGBUILD: " + self.version):
            self.assertIn(place, result.stderr)
        # The last release stays: nothing is emptied.
        last = os.path.join(self.tree, "build", "release-files")
        os.makedirs(last)
        with open(os.path.join(last, "SHA256SUMS"), "w") as f:
            f.write("the last release\n")
        result = self.run_script("release")
        self.assertEqual(result.returncode, 1)
        self.assertIn("CMakeLists.txt: 99.0.1", result.stderr)
        self.assertEqual(os.listdir(last), ["SHA256SUMS"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    args, rest = parser.parse_known_args()
    VersionCases.source_dir = os.path.abspath(args.source_dir)
    program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    return program.result.wasSuccessful()


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
