"""The build a distribution makes from the sources: configured as a packager does, with
the distribution's CPPFLAGS, CXXFLAGS and LDFLAGS in the environment and no build type
of the project's choosing, it compiles and links with those flags, links the program
dynamically against the C library alone, and `cmake --install --prefix /usr` with
DESTDIR puts exactly the program, both manual pages, the copyright and change log and
the file managers' actions where the packages put them; the installed program
relabels a film.

Usage: check_distribution_build.py --source-dir DIR [unittest options]
Needs cmake, make and g++ only.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
from harness import CHANGED, Program, avi_bytes, relabelled  # noqa: E402

options = None
# As Debian's dpkg-buildflags gives them (hardening on), with a mark of the test's own
# in each, so that their way into every command is seen.
CPPFLAGS = "-Wdate-time -D_FORTIFY_SOURCE=2 -DAVI_RELABEL_PREPROCESSOR_MARK"
CXXFLAGS = ("-g -O2 -ffile-prefix-map=/build=. -fstack-protector-strong -Wformat "
            "-Werror=format-security -DAVI_RELABEL_DISTRIBUTION_MARK")
LDFLAGS = "-Wl,-z,relro -Wl,-z,now -Wl,--build-id=sha1"
INSTALLED = ["usr/bin/avi-relabel",
             "usr/share/doc/avi-relabel/changelog.gz",
             "usr/share/doc/avi-relabel/copyright",
             "usr/share/kio/servicemenus/avi-relabel.desktop",
             "usr/share/kservices5/ServiceMenus/avi-relabel.desktop",
             "usr/share/man/de/man1/avi-relabel.1.gz",
             "usr/share/man/man1/avi-relabel.1.gz",
             "usr/share/nemo/actions/avi-relabel.nemo_action"]


def run(command, **kwargs):
    proc = subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)
    if proc.returncode != 0:
        raise AssertionError("%s ended with %d:\n%s\n%s" % (
            " ".join(command), proc.returncode, proc.stdout[-3000:], proc.stderr[-3000:]))
    return proc.stdout


class DistributionBuildCase(unittest.TestCase):

    def test_the_distributions_flags_a_dynamic_program_and_the_installed_files(self):
        work = tempfile.mkdtemp(prefix="avi-relabel-distribution-")
        self.addCleanup(shutil.rmtree, work, True)
        build = os.path.join(work, "build")
        env = dict(os.environ, CPPFLAGS=CPPFLAGS, CXXFLAGS=CXXFLAGS, LDFLAGS=LDFLAGS)
        run(["cmake", "-S", options.source_dir, "-B", build, "-DCMAKE_BUILD_TYPE=None",
             "-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"], env=env)
        run(["cmake", "--build", build, "--parallel", str(os.cpu_count()), "--verbose"],
            env=env)
        with open(os.path.join(build, "compile_commands.json")) as f:
            commands = [entry["command"] for entry in json.load(f)]
        self.assertTrue(commands)
        for command in commands:
            self.assertIn(CXXFLAGS, command)
            self.assertIn(CPPFLAGS, command)
        with open(os.path.join(build, "CMakeFiles", "avi-relabel.dir", "link.txt")) as f:
            link = f.read()
        self.assertIn(LDFLAGS, link)
        self.assertIn(CXXFLAGS, link)
        # Linked dynamically, with the C library's loader; bound at once (-z now).
        program = os.path.join(build, "avi-relabel")
        dynamic = run(["readelf", "--dynamic", "--program-headers", program])
        self.assertIn("INTERP", dynamic)
        # The C library alone: nothing of the C++ runtime (libstdc++, libgcc_s, libm)
        # is loaded at the start.
        self.assertEqual(re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic),
                         ["libc.so.6"])
        self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\)\s+Flags: NOW")
        destdir = os.path.join(work, "root")
        run(["cmake", "--install", build], env=dict(env, DESTDIR=destdir))
        installed = sorted(os.path.relpath(os.path.join(folder, name), destdir)
                           for folder, _, names in os.walk(destdir) for name in names)
        self.assertEqual(installed, INSTALLED)
        self.assertTrue(os.access(os.path.join(destdir, "usr/bin/avi-relabel"), os.X_OK))
        with open(os.path.join(destdir, "usr/share/doc/avi-relabel/copyright")) as f:
            self.assertIn("License: Expat\n MIT License\n", f.read())
        # The installed program at work.
        films = os.path.join(work, "films")
        os.mkdir(films)
        with open(os.path.join(films, "film.avi"), "wb") as f:
            f.write(avi_bytes())
        installed_program = Program(os.path.join(destdir, "usr/bin/avi-relabel"))
        out, status = installed_program.run([b"film.avi"], cwd=films)
        self.assertEqual((out, status), (installed_program.screen((CHANGED, b"film.avi")), 0))
        with open(os.path.join(films, "film.avi"), "rb") as f:
            self.assertTrue(f.read() == relabelled(avi_bytes()))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    options, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
