"""The release files installed as users install them: the amd64 .deb on an old Debian
(11, from debootstrap) with dpkg and run there, the README's steps for a tar.gz on a
fresh account and with BusyBox, its checksum command with BusyBox's sha256sum, and the
choice of the program that opens AVI files on a desktop that has the package.

Usage: check_install.py --source-dir DIR --release-files DIR --version VERSION
                        [unittest options]
The Debian 11 root is made once from the Debian mirror this machine's apt sources name,
and kept in build/debian-bullseye of the source folder.
"""

import os
import re
import select
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
from check_readme import command_lines, section  # noqa: E402
from debian_root import debian_root, run_in_root  # noqa: E402
from harness import (CHANGED, Program, avi_bytes, end_process,  # noqa: E402
                     relabelled, wait_until_listening)
from release_folder import parse_options, unpack  # noqa: E402

options = None
BUSYBOX = shutil.which("busybox")


# What the service menu probe (tests/kde) builds and runs with: KIO and Qt.
KDE_PACKAGES = ["g++", "make", "cmake", "extra-cmake-modules", "libkf5kio-dev", "qtbase5-dev",
                "kio"]


def old_debian_root():
    """A Debian 11 root, made with debootstrap when it is not there yet."""
    return debian_root(options.source_dir, "bullseye", "debian-bullseye")


def tar_gz_steps():
    """The README's commands that install a tar.gz, the one that checks a download and
    the one that removes what was installed."""
    with open(os.path.join(options.source_dir, "README.md"), encoding="utf-8") as f:
        lines = command_lines(section(f.read(), "Which file do I take?"))
    install = [line for line in lines if re.match(r"(tar|cd|mkdir|cp|chmod) ", line)]
    checks = [line for line in lines if "sha256sum" in line]
    removes = [line for line in lines if line.startswith("rm ")]
    if not install or len(checks) != 1 or len(removes) != 1:
        raise AssertionError("the README shows no tar.gz steps, or not one checksum and one "
                             "removal command")
    return install, checks[0], removes[0]


# The shell commands that install the .deb (named by %s) in a Debian root and build
# the service menu probe there, in /tmp/servicemenu-probe (see probe_folder).
PROBE_BUILD = ("dpkg -i /tmp/servicemenu-probe/%s >/dev/null && "
               "cmake -S /tmp/servicemenu-probe -B /tmp/servicemenu-probe/build >/dev/null && "
               "cmake --build /tmp/servicemenu-probe/build >/dev/null && ")


class InstallCase(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="avi-relabel-install-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def release_file(self, name):
        return os.path.join(options.release_files, name)

    def test_dolphin_shows_the_action_once_for_local_files_on_debian_11_and_12(self):
        # The .deb installed on each Debian, and the right-click menu of an AVI file
        # built by that Debian's own KIO (5.78 reads kservices5, 5.103 both places):
        # "Relabel as XVID" once and on the top level for a local file, and not at all
        # for a file in an sftp:/ folder, which KIO would copy whole.
        deb = "avi-relabel_%s_amd64.deb" % options.version
        for suite in ("bullseye", "bookworm"):
            with self.subTest(suite=suite):
                root = debian_root(options.source_dir, suite, "debian-%s-kde" % suite,
                                   KDE_PACKAGES)
                self.probe_folder(root, deb)
                script = (PROBE_BUILD % deb + "for url in file:///tmp/servicemenu-probe/movie.avi "
                          "sftp://example.org/movie.avi; do echo \"$url\"; "
                          "/tmp/servicemenu-probe/build/servicemenu_probe \"$url\" video/x-msvideo; "
                          "done")
                listing = run_in_root(root, script, env={"HOME": "/root",
                                                         "QT_QPA_PLATFORM": "offscreen"})
                self.assertEqual(listing.returncode, 0, listing.stdout + listing.stderr)
                local, remote = listing.stdout.split("sftp://example.org/movie.avi\n")
                self.assertEqual(local.splitlines().count("Relabel as XVID"), 1, listing.stdout)
                self.assertNotIn("Relabel as XVID", remote)

    def test_dolphin_runs_the_action_in_konsole_where_there_is_no_x_terminal_emulator(self):
        # As on Fedora, openSUSE and Arch, which have no x-terminal-emulator: the Debian
        # roots with KIO have no terminal at all, and a stand-in konsole (which runs its
        # command, as konsole -e does) is put on the PATH. KIO itself reads the action
        # and runs it, as a click does, on a name with a blank.
        deb = "avi-relabel_%s_amd64.deb" % options.version
        konsole = ('#!/bin/sh\n[ "$1" = -e ] || exit 2\nshift\n'
                   '"$@" </dev/null >/tmp/servicemenu-probe/shown.txt 2>&1\n'
                   'touch /tmp/servicemenu-probe/done\n')
        for suite in ("bullseye", "bookworm"):
            with self.subTest(suite=suite):
                root = debian_root(options.source_dir, suite, "debian-%s-kde" % suite,
                                   KDE_PACKAGES)
                probe = self.probe_folder(root, deb)
                for command in ("x-terminal-emulator", "konsole", "xterm"):
                    self.assertFalse(os.path.lexists(os.path.join(root, "usr", "bin", command)))
                stand_in = os.path.join(root, "usr", "local", "bin", "konsole")
                os.makedirs(os.path.dirname(stand_in), exist_ok=True)
                with open(stand_in, "w") as f:
                    f.write(konsole)
                os.chmod(stand_in, 0o755)
                self.addCleanup(os.remove, stand_in)
                script = (PROBE_BUILD % deb + "PATH=/usr/local/bin:$PATH /tmp/servicemenu-probe/build/servicemenu_probe "
                          "'file:///tmp/servicemenu-probe/movie one.avi' video/x-msvideo "
                          "'Relabel as XVID' /tmp/servicemenu-probe/done")
                ran = run_in_root(root, script, env={"HOME": "/root",
                                                     "QT_QPA_PLATFORM": "offscreen"})
                self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
                with open(os.path.join(probe, "shown.txt"), "rb") as f:
                    self.assertEqual(f.read(), Program("avi-relabel").screen(
                        (CHANGED, b"/tmp/servicemenu-probe/movie one.avi")))
                with open(os.path.join(probe, "movie one.avi"), "rb") as f:
                    self.assertTrue(f.read() == relabelled(avi_bytes()), "not relabelled")

    def test_the_readmes_quick_start_and_removal_with_apt_on_debian_12(self):
        # The quick start's lines as root (sudo left out) in a Debian 12 root, on a
        # folder ~/Videos with a DivX film; then the table's removal, whose question
        # a user answers (here -y).
        with open(os.path.join(options.source_dir, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        quick = command_lines(readme.split("**Quick start**", 1)[1].split("\n\n", 2)[1])
        self.assertEqual(len(quick), 2)
        deb = "avi-relabel_%s_amd64.deb" % options.version
        self.assertEqual(quick[0], "sudo apt install ./" + deb)
        removal = re.findall(r"`(sudo apt remove avi-relabel)`", readme)
        self.assertEqual(removal, ["sudo apt remove avi-relabel"])
        root = debian_root(options.source_dir, "bookworm", "debian-bookworm-kde", KDE_PACKAGES)
        videos = os.path.join(root, "root", "Videos")
        os.makedirs(videos)
        self.addCleanup(shutil.rmtree, videos, True)
        shutil.copy(self.release_file(deb), os.path.join(root, "root", deb))
        self.addCleanup(os.remove, os.path.join(root, "root", deb))
        self.addCleanup(subprocess.run, ["chroot", root, "dpkg", "--purge", "avi-relabel"],
                        capture_output=True)
        with open(os.path.join(videos, "film.avi"), "wb") as f:
            f.write(avi_bytes())
        done = run_in_root(root, "cd /root && " + " && ".join(
            re.sub(r"^sudo ", "", line) for line in quick), env={"HOME": "/root",
                                                           "DEBIAN_FRONTEND": "noninteractive"})
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-3000:])
        self.assertTrue(done.stdout.endswith(Program("avi-relabel").screen(
            (CHANGED, b"film.avi")).decode()), done.stdout[-2000:])
        with open(os.path.join(videos, "film.avi"), "rb") as f:
            self.assertTrue(f.read() == relabelled(avi_bytes()))
        gone = run_in_root(root, removal[0][len("sudo "):].replace("apt ", "apt -y ", 1),
                           env={"DEBIAN_FRONTEND": "noninteractive"})
        self.assertEqual(gone.returncode, 0, gone.stdout[-3000:] + gone.stderr[-3000:])
        self.assertFalse(os.path.exists(os.path.join(root, "usr", "bin", "avi-relabel")))

    def test_the_readmes_every_user_install_serves_every_account_and_is_removed(self):
        # In a Debian 12 root with KIO: the README's steps as root from the unpacked
        # tar.gz; an ordinary account's login, and a command with sshd's own PATH
        # (Debian's OpenSSH: /usr/local/bin:/usr/bin:/bin:/usr/games), find the program;
        # KIO shows the right-click entry once; the removal leaves no file of it.
        with open(os.path.join(options.source_dir, "README.md"), encoding="utf-8") as f:
            lines = command_lines(section(f.read(), "Which file do I take?"))
        unpack_steps = [line for line in lines if re.match(r"(tar|cd) ", line)]
        install = [line for line in lines if line.startswith("sudo ") and "/usr/local" in line
                   and not line.startswith("sudo rm ")]
        removal = [line for line in lines if line.startswith("sudo rm ") and "/usr/local" in line]
        self.assertEqual(len(unpack_steps), 2)
        self.assertTrue(install)
        self.assertEqual(len(removal), 1)
        root = debian_root(options.source_dir, "bookworm", "debian-bookworm-kde", KDE_PACKAGES)
        deb = "avi-relabel_%s_amd64.deb" % options.version
        probe = self.probe_folder(root, deb)
        tar = "avi-relabel-%s-linux-x86_64.tar.gz" % options.version
        shutil.copy(self.release_file(tar), probe)
        local = os.path.join(root, "usr", "local")
        before = sorted(os.path.join(folder, name) for folder, _, names in os.walk(local)
                        for name in names)
        steps = [line.replace("linux-arm", "linux-x86_64") for line in unpack_steps]
        steps += [line[len("sudo "):] for line in install]
        done = run_in_root(root, "cd /tmp/servicemenu-probe && " + " && ".join(steps))
        self.addCleanup(run_in_root, root, removal[0][len("sudo "):])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        found = run_in_root(root, "env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/games sh -c "
                            "'command -v avi-relabel' && env -i HOME=/tmp sh -lc "
                            "'command -v avi-relabel'", user=65534)
        self.assertEqual(found.stdout.split(), ["/usr/local/bin/avi-relabel"] * 2,
                         found.stderr)
        # Root's own login (its .profile as Debian makes it) gives no ~/.local/bin, even
        # where the folder exists; the program in /usr/local/bin it finds.
        login = run_in_root(root, "mkdir -p /root/.local/bin && HOME=/root bash -lc "
                            "'echo $PATH; command -v avi-relabel'; rmdir /root/.local/bin")
        path, program = login.stdout.split()
        self.assertNotIn("/root/.local/bin", path.split(":"))
        self.assertEqual(program, "/usr/local/bin/avi-relabel")
        script = ("cmake -S /tmp/servicemenu-probe -B /tmp/servicemenu-probe/build >/dev/null && "
                  "cmake --build /tmp/servicemenu-probe/build >/dev/null && "
                  "/tmp/servicemenu-probe/build/servicemenu_probe "
                  "file:///tmp/servicemenu-probe/movie.avi video/x-msvideo")
        listing = run_in_root(root, script, env={"HOME": "/root", "QT_QPA_PLATFORM": "offscreen"})
        self.assertEqual(listing.returncode, 0, listing.stdout + listing.stderr)
        self.assertEqual(listing.stdout.splitlines().count("Relabel as XVID"), 1, listing.stdout)
        gone = run_in_root(root, removal[0][len("sudo "):])
        self.assertEqual(gone.returncode, 0, gone.stderr)
        after = sorted(os.path.join(folder, name) for folder, _, names in os.walk(local)
                       for name in names)
        self.assertEqual(after, before)
        listing = run_in_root(root, "/tmp/servicemenu-probe/build/servicemenu_probe "
                              "file:///tmp/servicemenu-probe/movie.avi video/x-msvideo",
                              env={"HOME": "/root", "QT_QPA_PLATFORM": "offscreen"})
        self.assertNotIn("Relabel as XVID", listing.stdout)

    def probe_folder(self, root, deb):
        """The service menu probe's folder in root, /tmp/servicemenu-probe, with the probe's
        sources, the .deb and two DivX files; the .deb is purged after the case."""
        probe = os.path.join(root, "tmp", "servicemenu-probe")
        shutil.rmtree(probe, ignore_errors=True)
        shutil.copytree(os.path.join(options.source_dir, "tests", "kde"), probe)
        self.addCleanup(shutil.rmtree, probe, True)
        shutil.copy(self.release_file(deb), os.path.join(probe, deb))
        for name in ("movie.avi", "movie one.avi"):
            with open(os.path.join(probe, name), "wb") as f:
                f.write(avi_bytes())
        self.addCleanup(subprocess.run, ["chroot", root, "dpkg", "--purge", "avi-relabel"],
                        capture_output=True)
        return probe

    def test_a_debian_the_mirror_no_longer_serves_fails_the_test_saying_so(self):
        # Debian 10 has left the mirror, as Debian 11 will: the install test then fails
        # with that reason, and does not pass or skip.
        with self.assertRaisesRegex(AssertionError, "Debian buster is no longer on the mirror"):
            debian_root(self.dir, "buster", "debian-buster")

    def test_the_deb_installs_and_runs_on_debian_11(self):
        root = old_debian_root()
        with open(os.path.join(root, "etc", "debian_version")) as f:
            self.assertTrue(f.read().startswith("11."))
        deb = "avi-relabel_%s_amd64.deb" % options.version
        shutil.copy(self.release_file(deb), os.path.join(root, "tmp", deb))
        with open(os.path.join(root, "tmp", "movie.avi"), "wb") as f:
            f.write(avi_bytes())
        self.addCleanup(subprocess.run, ["chroot", root, "dpkg", "--purge", "avi-relabel"],
                        capture_output=True)
        self.addCleanup(os.remove, os.path.join(root, "tmp", "movie.avi"))
        self.addCleanup(os.remove, os.path.join(root, "tmp", deb))
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}
        installed = subprocess.run(["chroot", root, "dpkg", "-i", "/tmp/" + deb],
                                   capture_output=True, text=True, env=env)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        status = subprocess.run(["chroot", root, "dpkg-query", "-W", "-f", "${Status}",
                                 "avi-relabel"], capture_output=True, text=True, env=env)
        self.assertEqual(status.stdout, "install ok installed")
        # The README's way to see the version installed.
        shown = subprocess.run(["chroot", root, "dpkg", "-s", "avi-relabel"],
                               capture_output=True, text=True, env=env)
        self.assertIn("\nVersion: %s\n" % options.version, shown.stdout)
        run = subprocess.run(["chroot", root, "avi-relabel", "/tmp/movie.avi"],
                             stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=60)
        self.assertEqual(run.stdout, Program("avi-relabel").screen((CHANGED, b"/tmp/movie.avi")),
                         run.stderr)
        self.assertEqual(run.returncode, 0)
        with open(os.path.join(root, "tmp", "movie.avi"), "rb") as f:
            self.assertTrue(f.read() == relabelled(avi_bytes()))
        # The README's removal, apt remove, leaves none of the package's files.
        with open(os.path.join(options.source_dir, "README.md"), encoding="utf-8") as f:
            self.assertIn("`sudo apt remove avi-relabel`", f.read())
        files = subprocess.run(["chroot", root, "dpkg-query", "-L", "avi-relabel"],
                               capture_output=True, text=True, env=env).stdout.split()
        removed = subprocess.run(["chroot", root, "apt", "remove", "-y", "avi-relabel"],
                                 capture_output=True, text=True, env=env)
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        left = [path for path in files if os.path.isfile(root + path)]
        self.assertEqual(left, [], "files left after apt remove")

    def run_steps(self, shell, steps, cwd, env):
        proc = subprocess.run(shell + ["set -e\n" + "\n".join(steps)], cwd=cwd,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              env=env, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)

    def busybox_path(self):
        """A folder of BusyBox's own commands, to be the whole PATH."""
        folder = os.path.join(self.dir, "busybox")
        if not os.path.isdir(folder):
            os.mkdir(folder)
            subprocess.run([BUSYBOX, "--install", "-s", folder], check=True)
        return folder

    def test_the_readmes_tar_gz_steps_work_on_a_fresh_account_and_with_busybox(self):
        install, _, remove = tar_gz_steps()
        tar = re.search(r"tar -xzf (\S+)", install[0]).group(1)
        self.assertEqual(tar, "avi-relabel-%s-linux-arm.tar.gz" % options.version)
        for shell in ("bash", "busybox"):
            with self.subTest(shell=shell):
                home = os.path.join(self.dir, shell + "-home")
                downloads = os.path.join(self.dir, shell + "-downloads")
                os.mkdir(home)
                os.mkdir(downloads)
                shutil.copy(self.release_file(tar), downloads)
                if shell == "bash":
                    env = {"HOME": home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
                    self.run_steps(["bash", "-c"], install, downloads, env)
                else:
                    env = {"HOME": home, "PATH": self.busybox_path()}
                    self.run_steps([BUSYBOX, "sh", "-c"], install, downloads, env)
                program = os.path.join(home, ".local", "bin", "avi-relabel")
                self.assertTrue(os.access(program, os.X_OK))
                for page in ("man1", "de/man1"):
                    self.assertTrue(os.path.isfile(os.path.join(
                        home, ".local", "share", "man", page, "avi-relabel.1.gz")), page)
                # The right-click actions where each file manager reads a user's own; KDE
                # runs a service menu of the user's only when it is executable.
                share = os.path.join(home, ".local", "share")
                kio = os.path.join(share, "kio", "servicemenus", "avi-relabel.desktop")
                self.assertTrue(os.access(kio, os.X_OK), kio)
                for action in ("kservices5/ServiceMenus/avi-relabel.desktop",
                               "nemo/actions/avi-relabel.nemo_action"):
                    self.assertTrue(os.path.isfile(os.path.join(share, action)), action)
                # The README's way to see the version installed, in the same shell.
                with open(os.path.join(options.source_dir, "README.md"),
                          encoding="utf-8") as f:
                    [version_line] = re.findall(r"`(zcat ~/\.local/share/man/man1/[^`]*)`",
                                                f.read())
                runner = ["bash", "-c"] if shell == "bash" else [BUSYBOX, "sh", "-c"]
                shown = subprocess.run(runner + [version_line], capture_output=True,
                                       text=True, env=env, cwd=downloads)
                self.assertIn('"avi-relabel %s"' % options.version, shown.stdout,
                              shown.stderr)
                with open(os.path.join(downloads, "movie.avi"), "wb") as f:
                    f.write(avi_bytes())
                run = subprocess.run(["qemu-arm", program, "movie.avi"], cwd=downloads,
                                     stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                self.assertEqual(run.stdout, Program(program).screen((CHANGED, b"movie.avi")))
                # The removal in a copy of the account: no file of the tool is left.
                removed = home + "-removed"
                shutil.copytree(home, removed, symlinks=True)
                runner = ["bash", "-c"] if shell == "bash" else [BUSYBOX, "sh", "-c"]
                self.run_steps(runner, [remove], downloads, dict(env, HOME=removed))
                left = [os.path.join(folder, name) for folder, _, names in os.walk(removed)
                        for name in names]
                self.assertEqual(left, [], "files left after the README's removal")
        # On a fresh Debian account (its .profile from /etc/skel, as adduser makes it)
        # the login shell finds the program, and man its pages in both languages.
        home = os.path.join(self.dir, "bash-home")
        shutil.copy("/etc/skel/.profile", home)
        login = subprocess.run(["bash", "-lc", "command -v avi-relabel && man -w avi-relabel && "
                                "man -L de -w avi-relabel"], capture_output=True, text=True,
                               env={"HOME": home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
        self.assertEqual(login.stdout.split(), [
            os.path.join(home, ".local/bin/avi-relabel"),
            os.path.join(home, ".local/share/man/man1/avi-relabel.1.gz"),
            os.path.join(home, ".local/share/man/de/man1/avi-relabel.1.gz")], login.stderr)
        # A command as SSH, su -c or cron run it (a shell that is no login, with the
        # system's PATH) reads no .profile: the program is found by its path alone.
        # (The program is the 32-bit ARM one: it is found, not run.)
        plain = subprocess.run(["bash", "-c", "command -v avi-relabel; "
                                "command -v ~/.local/bin/avi-relabel"], capture_output=True,
                               text=True, env={"HOME": home, "PATH": "/usr/bin:/bin"})
        self.assertEqual(plain.stdout, os.path.join(home, ".local/bin/avi-relabel") + "\n",
                         plain.stderr)

    def ssh_account(self):
        """A fresh account (uid 1027, its home in the check's folder, the skeleton's
        .profile, no password: keys only) that sshd on 127.0.0.1 lets in with a key of
        the check's own; returns (the ssh command for it, its home). The account and
        sshd go after the case."""
        uid, name = 1027, "avi-relabel-ssh"
        taken = subprocess.run(["getent", "passwd", str(uid)], capture_output=True, text=True)
        self.assertEqual(taken.stdout, "", "uid %d is taken on this machine" % uid)
        home = os.path.join(self.dir, "ssh-home")
        os.chmod(self.dir, 0o755)
        subprocess.run(["useradd", "--uid", str(uid), "--user-group", "--home-dir", home,
                        "--create-home", "--shell", "/bin/bash", "--password", "*", name],
                       check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["userdel", "--remove", name], capture_output=True)
        self.addCleanup(subprocess.run, ["pkill", "-KILL", "-U", str(uid)])
        keys = os.path.join(self.dir, "ssh")
        os.mkdir(keys)
        for key in ("host", "user"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                            os.path.join(keys, key)], check=True)
        shutil.copy(os.path.join(keys, "user.pub"), os.path.join(keys, "authorized_keys"))
        os.chmod(os.path.join(keys, "authorized_keys"), 0o644)
        os.chmod(keys, 0o755)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        with open(os.path.join(keys, "sshd_config"), "w") as f:
            f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s\nPidFile %s\n"
                    "AuthorizedKeysFile %s\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                    % (port, os.path.join(keys, "host"), os.path.join(keys, "sshd.pid"),
                       os.path.join(keys, "authorized_keys")))
        os.makedirs("/run/sshd", exist_ok=True)
        sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f",
                                 os.path.join(keys, "sshd_config")],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(sshd.wait, 30)
        self.addCleanup(sshd.terminate)
        wait_until_listening(self, port, sshd, "sshd")
        ssh = ["ssh", "-F", "/dev/null", "-p", str(port), "-i", os.path.join(keys, "user"),
               "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
               "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", name + "@127.0.0.1"]
        return ssh, home, uid

    def test_over_ssh_the_per_user_program_is_named_by_its_path_and_t_stops_on_a_drop(self):
        # The README's tar.gz steps as a fresh account, then its SSH line over a real
        # SSH connection on 127.0.0.1: the program is found by its path (a command run
        # over SSH reads no .profile); with ssh -t a run waiting at its prompt ends
        # when the connection drops.
        ssh, home, uid = self.ssh_account()
        films = os.path.join(home, "films")
        os.mkdir(films)
        with open(os.path.join(films, "film.avi"), "wb") as f:
            f.write(avi_bytes())
        os.chown(films, uid, uid)
        os.chown(os.path.join(films, "film.avi"), uid, uid)
        self.install_tar_gz_as(home, uid)
        with open(os.path.join(options.source_dir, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        line = [l[4:] for l in readme.splitlines() if l.startswith("    ssh nas ")]
        self.assertEqual(len(line), 1)
        remote = shlex.split(line[0])[2].replace("/volume1/films", films)
        # The program by its path, as the README writes it; by its name alone it is
        # not found there.
        self.assertIn("~/.local/bin/avi-relabel *", remote)
        plain = subprocess.run(ssh + [remote.replace("~/.local/bin/avi-relabel *",
                                                     "avi-relabel *")],
                               capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(plain.returncode, 127, plain.stderr)
        named = subprocess.run(ssh + [remote], capture_output=True, timeout=60,
                               stdin=subprocess.DEVNULL)
        self.assertEqual(named.stdout, Program("avi-relabel").screen((CHANGED, b"film.avi")),
                         named.stderr)
        self.assertEqual(named.returncode, 0)
        # ssh -t: the run has the connection's terminal and waits there at its prompt;
        # the connection drops (the client is killed) and the run ends.
        client = subprocess.Popen(ssh[:1] + ["-tt"] + ssh[1:] + [
            "cd %s && ~/.local/bin/avi-relabel film.avi" % films],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(client.stdout.close)
        self.addCleanup(client.stdin.close)
        self.addCleanup(end_process, client)
        # (At the prompt a hung-up terminal would end the wait even without the
        # signal: what this shows is that the run does not outlive the connection.)
        shown, deadline = b"", time.monotonic() + 60
        while b"Bitte" not in shown:
            self.assertLess(time.monotonic(), deadline, "the prompt did not come: %r" % shown)
            if select.select([client.stdout], [], [], 0.1)[0]:
                data = os.read(client.stdout.fileno(), 4096)
                self.assertTrue(data, "the connection ended before the prompt")
                shown += data
        found = subprocess.run(["pgrep", "-U", str(uid), "-x", "avi-relabel"],
                               capture_output=True, text=True).stdout.split()
        self.assertEqual(len(found), 1)
        client.kill()
        client.wait(30)
        deadline = time.monotonic() + 30
        while os.path.exists("/proc/%s" % found[0]):
            self.assertLess(time.monotonic(), deadline, "the run outlived the connection")
            time.sleep(0.05)

    def test_over_ssh_t_sudo_asks_for_the_password_and_changes_another_owners_films(self):
        # The README's sudo line for films of another account (1026:100, 0644, as on a
        # NAS share), run by a fresh account that may use sudo with its password: the
        # program by its path (sudo's PATH holds no ~/.local/bin); without -t sudo has
        # no terminal to ask on and nothing changes; with -t it asks, and the films
        # are changed and keep their owner.
        sudo = shutil.which("sudo")
        self.assertTrue(sudo, "sudo is missing (scripts/test installs it)")
        ssh, home, uid = self.ssh_account()
        name = ssh[-1].split("@")[0]
        self.install_tar_gz_as(home, uid)
        password = "films-of-others"
        subprocess.run(["chpasswd"], input="%s:%s\n" % (name, password), text=True,
                       check=True)
        rule = "/etc/sudoers.d/avi-relabel-ssh-check"
        with open(rule, "w") as f:
            f.write("%s ALL=(ALL:ALL) ALL\n" % name)
        os.chmod(rule, 0o440)
        self.addCleanup(os.remove, rule)
        films = os.path.join(self.dir, "films")
        os.mkdir(films)
        os.chmod(films, 0o755)
        for film in ("one.avi", "two.avi"):
            with open(os.path.join(films, film), "wb") as f:
                f.write(avi_bytes())
            os.chown(os.path.join(films, film), 1026, 100)
            os.chmod(os.path.join(films, film), 0o644)
        with open(os.path.join(options.source_dir, "README.md"), encoding="utf-8") as f:
            lines = [l[4:] for l in f.read().splitlines() if l.startswith("    ssh -t nas ")]
        self.assertEqual(len(lines), 1)
        words = shlex.split(lines[0])
        self.assertEqual(words[:3], ["ssh", "-t", "nas"])
        remote = words[3].replace("/volume1/films", films)
        self.assertIn("sudo ~/.local/bin/avi-relabel ", remote)
        bare = subprocess.run(ssh + [remote], capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL)
        self.assertNotEqual(bare.returncode, 0)
        self.assertIn(b"terminal is required", bare.stderr)
        for film in ("one.avi", "two.avi"):
            with open(os.path.join(films, film), "rb") as f:
                self.assertTrue(f.read() == avi_bytes(), film)
        status, shown = self.run_over_ssh_t_with_password(ssh, remote, name, password)
        self.assertEqual(status, 0, shown)
        for film in ("one.avi", "two.avi"):
            self.assertIn(b"%s wurde ge\xc3\xa4ndert." % film.encode(), shown)
            path = os.path.join(films, film)
            with open(path, "rb") as f:
                self.assertTrue(f.read() == relabelled(avi_bytes()), film)
            self.assertEqual((os.stat(path).st_uid, os.stat(path).st_gid), (1026, 100))
        # sudo avi-relabel, without the path, is not found.
        status, shown = self.run_over_ssh_t_with_password(
            ssh, remote.replace("sudo ~/.local/bin/avi-relabel", "sudo avi-relabel"), name,
            password)
        self.assertNotEqual(status, 0)
        self.assertIn(b"avi-relabel: command not found", shown)

    def run_over_ssh_t_with_password(self, ssh, remote, name, password):
        """Runs remote over ssh -t, answers sudo's question for name's password; returns
        the run's status and all it showed."""
        client = subprocess.Popen(ssh[:1] + ["-tt"] + ssh[1:] + [remote],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(client.stdout.close)
        self.addCleanup(client.stdin.close)
        self.addCleanup(end_process, client)
        shown, asked, deadline = b"", False, time.monotonic() + 60
        while True:
            self.assertLess(time.monotonic(), deadline, "the run did not end: %r" % shown)
            if not select.select([client.stdout], [], [], 0.1)[0]:
                continue
            data = os.read(client.stdout.fileno(), 4096)
            if not data:
                break
            shown += data
            if not asked and b"password for %s:" % name.encode() in shown:
                client.stdin.write(password.encode() + b"\n")
                client.stdin.flush()
                asked = True
        self.assertTrue(asked, shown)
        return client.wait(30), shown

    def install_tar_gz_as(self, home, uid):
        """The README's tar.gz steps, run by the account uid in its home."""
        install, _, _ = tar_gz_steps()
        tar = "avi-relabel-%s-linux-x86_64.tar.gz" % options.version
        downloads = os.path.join(home, "downloads")
        os.mkdir(downloads)
        shutil.copy(self.release_file(tar), downloads)
        os.chown(downloads, uid, uid)
        os.chown(os.path.join(downloads, tar), uid, uid)
        steps = " && ".join(line.replace("linux-arm", "linux-x86_64") for line in install)
        subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--init-groups",
                        "env", "-i", "HOME=" + home, "PATH=/usr/bin:/bin", "bash", "-c",
                        "cd ~/downloads && " + steps], check=True, capture_output=True)

    def test_the_readmes_checksum_command_works_with_busybox(self):
        _, check, _ = tar_gz_steps()
        name = "avi-relabel-%s-linux-arm.tar.gz" % options.version
        env = {"PATH": self.busybox_path()}
        proc = subprocess.run([BUSYBOX, "sh", "-c", check], cwd=options.release_files,
                              capture_output=True, text=True, env=env)
        self.assertEqual((proc.returncode, proc.stdout), (0, name + ": OK\n"), proc.stderr)
        # A download that differs fails the check.
        spoilt = os.path.join(self.dir, "spoilt")
        os.mkdir(spoilt)
        shutil.copy(self.release_file("SHA256SUMS"), spoilt)
        with open(self.release_file(name), "rb") as f, open(os.path.join(spoilt, name), "wb") as g:
            g.write(f.read()[:-1])
        proc = subprocess.run([BUSYBOX, "sh", "-c", check], cwd=spoilt, capture_output=True,
                              text=True, env=env)
        self.assertNotEqual(proc.returncode, 0)

    def test_a_desktop_with_the_package_still_opens_avi_files_with_the_player(self):
        # A desktop's files in a clean XDG setup: the package's first, then a player's
        # entry for AVI files, no default set anywhere; both programs on the PATH.
        package = os.path.join(self.dir, "package")
        unpack(self.release_file("avi-relabel_%s_amd64.deb" % options.version), package)
        player = os.path.join(self.dir, "player", "applications")
        os.makedirs(player)
        programs = os.path.join(self.dir, "player", "bin")
        os.makedirs(programs)
        with open(os.path.join(programs, "player"), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(programs, "player"), 0o755)
        with open(os.path.join(player, "player.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Player\nExec=player %U\n"
                    "MimeType=video/x-msvideo;video/avi;video/vnd.avi;\n")
        data_dirs = [os.path.join(package, "usr", "share"), os.path.dirname(player)]
        for folder in data_dirs:
            applications = os.path.join(folder, "applications")
            if os.path.isdir(applications):
                subprocess.run(["update-desktop-database", applications], check=True)
        empty = os.path.join(self.dir, "empty")
        os.mkdir(empty)
        env = dict(os.environ, XDG_DATA_HOME=empty, XDG_CONFIG_HOME=empty, XDG_CONFIG_DIRS=empty,
                   XDG_DATA_DIRS=":".join(data_dirs), XDG_CURRENT_DESKTOP="XFCE", HOME=empty,
                   PATH=":".join([os.path.join(package, "usr", "bin"), programs,
                                  os.environ["PATH"]]))
        for mime_type in ("video/x-msvideo", "video/avi", "video/vnd.avi"):
            with self.subTest(mime_type=mime_type):
                shown = subprocess.run(["gio", "mime", mime_type], capture_output=True, text=True,
                                       env=env, check=True).stdout
                self.assertIn("Default application for “%s”: player.desktop" % mime_type, shown)
                self.assertNotIn("avi-relabel", shown)


if __name__ == "__main__":
    options, argv = parse_options()
    unittest.main(argv=argv, verbosity=2)
