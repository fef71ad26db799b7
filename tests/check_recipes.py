"""The recipes for distributions, each building the release's source archive as a build
service or a packager does: rpmbuild -ta on the archive (the spec inside it, the archive
as Source0) gives a binary and a source RPM, and makepkg as an ordinary user builds the
source PKGBUILD with the archive's real SHA-256 filled in; each runs the quick tier's
tests (%check, check()); each package holds the installed files of the sources, a
program linked dynamically, and that program relabels a film.

Usage: check_recipes.py --source-dir DIR --release-files DIR --version VERSION
                        [unittest options]
Needs rpm (rpmbuild), makepkg with fakeroot, bsdtar, cmake, make, g++ and GoogleTest.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
from check_distribution_build import INSTALLED  # noqa: E402
from harness import CHANGED, Program, avi_bytes, relabelled  # noqa: E402
from release_folder import parse_options  # noqa: E402

options = None


def run(command, stderr_too=False, **kwargs):
    """Runs command, which must end with status 0; returns its output (and what it wrote
    to its standard error, with stderr_too)."""
    proc = subprocess.run(command, capture_output=True, text=True, timeout=900, **kwargs)
    if proc.returncode != 0:
        raise AssertionError("%s ended with %d:\n%s\n%s" % (
            " ".join(command), proc.returncode, proc.stdout[-3000:], proc.stderr[-3000:]))
    return proc.stdout + proc.stderr if stderr_too else proc.stdout


class RecipeCase(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="avi-relabel-recipes-")
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.archive_name = "avi-relabel-%s.tar.gz" % options.version
        self.archive = os.path.join(options.release_files, self.archive_name)

    def assert_program_relabels(self, root):
        """The program installed below root is dynamic and relabels a film."""
        program = os.path.join(root, "usr", "bin", "avi-relabel")
        self.assertIn("Shared library: [libc.so.6]", run(["readelf", "--dynamic", program]))
        films = tempfile.mkdtemp(dir=self.dir)
        with open(os.path.join(films, "film.avi"), "wb") as f:
            f.write(avi_bytes())
        installed = Program(program)
        out, status = installed.run([b"film.avi"], cwd=films)
        self.assertEqual((out, status), (installed.screen((CHANGED, b"film.avi")), 0))
        with open(os.path.join(films, "film.avi"), "rb") as f:
            self.assertTrue(f.read() == relabelled(avi_bytes()))

    def test_rpmbuild_builds_the_archive_with_the_spec_it_holds(self):
        top = os.path.join(self.dir, "rpmbuild")
        # --nodeps: this Debian machine's rpm database holds no cmake or gcc-c++; the
        # build service's does.
        built_log = run(["rpmbuild", "-ta", "--nodeps", "--define", "_topdir " + top,
                         self.archive], stderr_too=True)
        # %check ran the quick tier's tests.
        self.assertRegex(built_log, r"100% tests passed, 0 tests failed out of [1-9]")
        built = sorted(os.path.relpath(os.path.join(folder, name), top)
                       for folder, _, names in os.walk(top) for name in names
                       if name.endswith(".rpm"))
        machine = os.uname().machine
        self.assertEqual(built, ["RPMS/%s/avi-relabel-%s-1.%s.rpm" % (machine, options.version,
                                                                       machine),
                                 "SRPMS/avi-relabel-%s-1.src.rpm" % options.version])
        package = os.path.join(top, built[0])
        source = run(["rpm", "-qpl", os.path.join(top, built[1])]).split()
        self.assertEqual(sorted(source), sorted([self.archive_name, "avi-relabel.spec"]))
        self.assertEqual(run(["rpm", "-qp", "--qf", "%{VERSION}", package]), options.version)
        listed = run(["rpm", "-qpl", package]).split()
        for name in INSTALLED:
            self.assertIn("/" + name, listed)
        self.assertTrue(any(re.fullmatch(r"/usr/share/licenses/avi-relabel[^/]*/LICENSE", n)
                            for n in listed), listed)
        root = os.path.join(self.dir, "root")
        run(["rpm", "--root", root, "--initdb"])
        run(["rpm", "--root", root, "-i", "--nodeps", package])
        self.assertEqual(run(["rpm", "--root", root, "-V", "--nodeps", "avi-relabel"]), "")
        self.assert_program_relabels(root)

    def test_makepkg_as_a_user_builds_the_source_pkgbuild_with_the_archives_sum(self):
        # As an AUR maintainer readies it: the archive's SHA-256 from the release's
        # SHA256SUMS in sha256sums; makepkg refuses root, so an ordinary user builds.
        work = os.path.join(self.dir, "aur")
        os.mkdir(work)
        with open(os.path.join(options.release_files, "SHA256SUMS")) as f:
            sums = dict(reversed(line.split()) for line in f)
        with open(os.path.join(options.source_dir, "dist", "aur", "PKGBUILD")) as f:
            recipe = f.read()
        self.assertIn("\nsha256sums=('SKIP')\n", recipe)
        with open(os.path.join(work, "PKGBUILD"), "w") as f:
            f.write(recipe.replace("\nsha256sums=('SKIP')\n",
                                   "\nsha256sums=('%s')\n" % sums[self.archive_name]))
        shutil.copy(self.archive, work)
        for folder, _, names in os.walk(work):
            for name in [folder] + [os.path.join(folder, n) for n in names]:
                os.chown(name, 65534, 65534)
        # --nodeps: this machine's pacman database holds no glibc or cmake.
        built_log = run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                         "env", "-i", "PATH=/usr/bin:/bin", "HOME=" + work, "makepkg",
                         "--nodeps", "--noconfirm"], cwd=work, stderr_too=True)
        # check() ran the quick tier's tests.
        self.assertRegex(built_log, r"100% tests passed, 0 tests failed out of [1-9]")
        packages = [n for n in os.listdir(work) if re.fullmatch(
            r"avi-relabel-%s-1-%s\.pkg\.tar\.\w+" % (re.escape(options.version),
                                                    os.uname().machine), n)]
        self.assertEqual(len(packages), 1, os.listdir(work))
        root = os.path.join(self.dir, "unpacked")
        os.mkdir(root)
        run(["bsdtar", "-xf", os.path.join(work, packages[0]), "-C", root])
        found = sorted(os.path.relpath(os.path.join(folder, name), root)
                       for folder, _, names in os.walk(root) for name in names
                       if not name.startswith("."))
        self.assertEqual(found, sorted(INSTALLED + ["usr/share/licenses/avi-relabel/LICENSE"]))
        with open(os.path.join(root, ".PKGINFO")) as f:
            info = f.read()
        self.assertIn("\npkgver = %s-1\n" % options.version, info)
        self.assertEqual(re.findall(r"^depend = (.*)$", info, re.M), ["glibc"])
        self.assert_program_relabels(root)
        # A wrong sum stops the build.
        with open(os.path.join(work, "PKGBUILD"), "w") as f:
            f.write(recipe.replace("\nsha256sums=('SKIP')\n", "\nsha256sums=('%s')\n" % ("0" * 64)))
        proc = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "--", "env", "-i", "PATH=/usr/bin:/bin", "HOME=" + work,
                               "makepkg", "--nodeps", "--noconfirm", "--force"], cwd=work,
                              capture_output=True, text=True, timeout=900)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("FAILED", proc.stdout + proc.stderr)


if __name__ == "__main__":
    options, argv = parse_options()
    unittest.main(argv=argv, verbosity=2)
