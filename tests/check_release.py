"""The release files that scripts/release wrote: exactly the twenty-nine files, BUILDINFO.txt
and their SHA256SUMS, what each holds and with which modes, the processor of each
program, static programs in the tar.gz files and the .deb files, the same bytes but the
signatures from a second copy of the sources built and signed with throwaway keys by
another user set up otherwise, each signature checked by the system's own verifier, no
builder's user in any archive, lintian, and each program relabelling a file where it is
meant to run.

Usage: check_release.py --source-dir DIR --release-files DIR --version VERSION
                        [unittest options]
The second copy runs CONTRIBUTING.md's release command, in a folder of another name and
depth, with SOURCE_DATE_EPOCH set to the time of the last commit, as a copy without git
history must.
"""

import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest
import uuid
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
from check_readme import command_lines, section  # noqa: E402
from harness import (CHANGED, Program, avi_bytes, readme_command, relabelled,  # noqa: E402
                     end_process, unprivileged)
from release_folder import parse_options, unpack  # noqa: E402
from source_tree import copy_source_tree  # noqa: E402

options = None

# Each Linux package's processor: as the file names and Debian name it, as readelf shows
# the program's machine, and, for the 32-bit ARM one, the code and calling convention.
# Each .deb carries the static program of a tar.gz.
TAR_PROCESSORS = {"x86_64": "Advanced Micro Devices X86-64", "aarch64": "AArch64",
                  "arm": "ARM", "i686": "Intel 80386", "riscv64": "RISC-V"}
DEB_PROGRAMS = {"amd64": "x86_64", "arm64": "aarch64", "armhf": "arm", "armel": "arm",
                "i386": "i686", "riscv64": "riscv64"}
ARM_CODE = ("Tag_CPU_arch: v5TE", "soft-float ABI")
# How a foreign program runs here: qemu-user, the 32-bit ARM one on the oldest processor
# it is made for.
QEMU = {"aarch64": ["qemu-aarch64"], "arm": ["qemu-arm", "-cpu", "arm926"],
        "i686": ["qemu-i386", "-cpu", "pentium2"], "riscv64": ["qemu-riscv64"]}
WINDOWS = {"x86_64": "pei-x86-64", "i686": "pei-i386"}
# The .rpm and Arch Linux packages, by processor as RPM, pacman and the tar.gz
# files name it.
RPM_PROCESSORS = ["x86_64", "aarch64", "i686", "riscv64"]
# The licences of what a static program holds, as its packages and image name them.
STATIC_LICENSE = "MIT AND LGPL-2.1-or-later AND GPL-3.0-or-later WITH GCC-exception-3.1"
# The processors whose static program is position independent (static-pie).
STATIC_PIE = ["x86_64", "aarch64", "i686"]
# Where makepkg's work is recorded in every Arch package (scripts/release).
MAKEPKG_FOLDER = "/tmp/avi-relabel-makepkg"
# The folders an RPM-based system's filesystem package holds, where the .rpm puts files.
SYSTEM_FOLDERS = {"usr", "usr/bin", "usr/share", "usr/share/doc", "usr/share/licenses",
                  "usr/share/man", "usr/share/man/man1", "usr/share/man/de",
                  "usr/share/man/de/man1"}
ARCH_PROCESSORS = RPM_PROCESSORS

LINUX_FILES = ["bin/avi-relabel", "share/doc/avi-relabel/THIRD-PARTY-NOTICES",
               "share/doc/avi-relabel/changelog.gz",
               "share/doc/avi-relabel/copyright", "share/kio/servicemenus/avi-relabel.desktop",
               "share/kservices5/ServiceMenus/avi-relabel.desktop",
               "share/man/de/man1/avi-relabel.1.gz", "share/man/man1/avi-relabel.1.gz",
               "share/nemo/actions/avi-relabel.nemo_action"]
DEB_ONLY_FILES = ["share/lintian/overrides/avi-relabel"]
WINDOWS_FILES = ["LICENSE.txt", "LIESMICH.txt", "README.txt", "THIRD-PARTY-NOTICES.txt",
                 "avi-relabel.exe"]


def release_files(version):
    """The name of every file a release holds but SHA256SUMS."""
    return sorted(["avi-relabel-%s-linux-%s.tar.gz" % (version, p) for p in TAR_PROCESSORS] +
                  ["avi-relabel-%s-windows-%s.zip" % (version, p) for p in WINDOWS] +
                  ["avi-relabel_%s_%s.deb" % (version, p) for p in DEB_PROGRAMS] +
                  ["avi-relabel-%s-1.%s.rpm" % (version, p) for p in RPM_PROCESSORS] +
                  ["avi-relabel-%s-1-%s.pkg.tar.zst" % (version, p) for p in ARCH_PROCESSORS] +
                  ["avi-relabel-%s-windows-%s.msi" % (version, p) for p in WINDOWS] +
                  ["avi-relabel-%s-image-%s.tar" % (version, p) for p in TAR_PROCESSORS] +
                  ["avi-relabel-%s-oci.tar" % version, source_archive(version)])


def source_archive(version):
    """The name of the release's source archive."""
    return "avi-relabel-%s.tar.gz" % version


def tracked_modes(source_dir):
    """Every file git tracks in source_dir, by path, and whether it is executable."""
    listed = subprocess.run(["git", "ls-files", "-s", "-z"], cwd=source_dir, check=True,
                            capture_output=True).stdout.decode()
    return {entry.split("\t", 1)[1]: entry.split()[0] == "100755"
            for entry in listed.split("\0") if entry}


def commit_time(source_dir):
    return subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=source_dir, check=True,
                          capture_output=True, text=True).stdout.strip()


def release_command():
    with open(os.path.join(options.source_dir, "CONTRIBUTING.md"), encoding="utf-8") as f:
        lines = [line for line in command_lines(section(f.read(), "Release files"))
                 if "scripts/release" in line]
    if len(lines) != 1:
        raise AssertionError("CONTRIBUTING.md shows %d release commands, not one" % len(lines))
    return lines[0]


def stand_in(folder, name, script):
    """A program name in folder (made if missing), a shell script, to be found on PATH
    before the real one. Returns folder."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "w") as f:
        f.write("#!/bin/sh\n" + script)
    os.chmod(os.path.join(folder, name), 0o755)
    return folder


def run(command, **kwargs):
    """Runs command; returns its output. A failure shows the command, its status and what
    it wrote to its standard error."""
    proc = subprocess.run(command, capture_output=True, **kwargs)
    if proc.returncode != 0:
        error = proc.stderr if isinstance(proc.stderr, str) else proc.stderr.decode(errors="replace")
        raise AssertionError("%s failed with status %d:\n%s" % (
            " ".join(str(word) for word in command), proc.returncode, error))
    return proc.stdout


def elf_header(path):
    return run(["readelf", "--file-header", "--program-headers", "--dynamic", "--arch-specific",
                path], text=True)


TSA_CONFIG = """[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {dir}/serial
signer_cert = {dir}/tsa.crt
certs = {dir}/authority.crt
signer_key = {dir}/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def start_time_stamp_authority(folder):
    """An RFC 3161 time-stamp authority of the test's own on 127.0.0.1 (openssl ts behind
    a small HTTP handler), its keys and certificates in folder, its certificate issued by
    an authority of its own. Returns its address, the authority's certificate and the
    server, to be shut down after."""
    os.makedirs(folder)
    openssl = lambda *words: run(["openssl"] + list(words), cwd=folder)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "authority.key",
            "-out", "authority.crt", "-days", "3650", "-subj", "/CN=avi-relabel test TSA root",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "tsa.key", "-out", "tsa.csr",
            "-subj", "/CN=avi-relabel test TSA")
    with open(os.path.join(folder, "tsa.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=critical,timeStamping\n")
    openssl("x509", "-req", "-in", "tsa.csr", "-CA", "authority.crt", "-CAkey", "authority.key",
            "-CAcreateserial", "-days", "3650", "-extfile", "tsa.ext", "-out", "tsa.crt")
    with open(os.path.join(folder, "serial"), "w") as f:
        f.write("01\n")
    with open(os.path.join(folder, "ts.cnf"), "w") as f:
        f.write(TSA_CONFIG.format(dir=folder))
    lock = threading.Lock()

    class Stamp(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers["Content-Length"]))
            with lock, tempfile.TemporaryDirectory(dir=folder) as work:
                with open(os.path.join(work, "query"), "wb") as f:
                    f.write(query)
                made = subprocess.run(["openssl", "ts", "-reply", "-config",
                                       os.path.join(folder, "ts.cnf"), "-queryfile",
                                       os.path.join(work, "query"), "-out",
                                       os.path.join(work, "reply")], capture_output=True)
                if made.returncode != 0:
                    self.send_error(500)
                    return
                with open(os.path.join(work, "reply"), "rb") as f:
                    reply = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stamp)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return ("http://127.0.0.1:%d" % server.server_address[1],
            os.path.join(folder, "authority.crt"), server)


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

    def test_the_folder_holds_the_twenty_nine_files_what_built_them_and_their_sums(self):
        expected = sorted(release_files(options.version) + ["BUILDINFO.txt"])
        self.assertEqual(sorted(os.listdir(self.files)), sorted(expected + ["SHA256SUMS"]))
        with open(self.path("BUILDINFO.txt")) as f:
            info = f.read()
        for compiler in ("g++", "aarch64-linux-gnu-g++", "arm-linux-gnueabi-g++",
                         "i686-linux-gnu-g++", "riscv64-linux-gnu-g++",
                         "x86_64-w64-mingw32-g++", "i686-w64-mingw32-g++"):
            self.assertRegex(info, r"\n  %s: .*\d" % re.escape(compiler))
        for package in ("binutils", "libc6-dev", "mingw-w64-x86-64-dev", "mingw-w64-i686-dev",
                        "libc6-dev-arm64-cross", "libc6-dev-armel-cross",
                        "libc6-dev-i386-cross", "libc6-dev-riscv64-cross", "g++-12", "zlib1g",
                        "libarchive13", "gzip"):
            self.assertRegex(info, r"\n  %s:\S+ \S*\d" % re.escape(package))
        # Only the builder's own processor's packages (or those of none): a builder
        # with i386 enabled for Wine lists no zlib1g:i386.
        native = run(["dpkg", "--print-architecture"], text=True).strip()
        for line in re.findall(r"^  (\S+:\S+) ", info.split("Debian packages:")[1], re.M):
            self.assertIn(line.rsplit(":", 1)[1], (native, "all"), line)
        self.assertIn("\nCommit: %s\n" % run(["git", "rev-parse", "HEAD"], text=True,
                                               cwd=options.source_dir).strip(), info)
        with open(self.path("SHA256SUMS")) as f:
            self.assertEqual(sorted(line.split()[1] for line in f), expected)
        run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=self.files)

    # The signed release that a second copy gives (see signed_release), once per run.
    signed = None

    def signing_keys(self, prefix):
        """Throwaway keys of the user that prefix runs as, in self.dir/keys: a GnuPG key
        without a passphrase, and a code-signing certificate that a test authority of
        the test's own issued, in a PKCS#12 file. Returns the release's environment
        for them and the authority's certificate."""
        keys = os.path.join(self.dir, "keys")
        gnupg = os.path.join(keys, "gnupg")
        os.makedirs(gnupg, 0o700)
        os.chmod(keys, 0o755)
        if prefix:
            os.chown(gnupg, 65534, 65534)
        gpg_env = dict(os.environ, GNUPGHOME=gnupg)
        run(prefix + ["gpg", "--batch", "--passphrase", "", "--quick-gen-key",
                      "avi-relabel test release <release@test.invalid>", "ed25519", "sign",
                      "never"], env=gpg_env)
        self.addCleanup(subprocess.run, prefix + ["gpgconf", "--kill", "all"], env=gpg_env)
        listing = run(prefix + ["gpg", "--batch", "--with-colons", "--list-secret-keys"],
                      env=gpg_env, text=True)
        fingerprint = re.search(r"^fpr:+([0-9A-F]{40}):", listing, re.M).group(1)
        authority, leaf = os.path.join(keys, "authority"), os.path.join(keys, "code-signing")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
             authority + ".key", "-out", authority + ".crt", "-days", "30", "-subj",
             "/CN=avi-relabel test authority", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign"])
        run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", leaf + ".key",
             "-out", leaf + ".csr", "-subj", "/CN=avi-relabel test release"])
        with open(leaf + ".ext", "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=codeSigning\n")
        run(["openssl", "x509", "-req", "-in", leaf + ".csr", "-CA", authority + ".crt",
             "-CAkey", authority + ".key", "-CAcreateserial", "-days", "30", "-extfile",
             leaf + ".ext", "-out", leaf + ".crt"])
        run(["openssl", "pkcs12", "-export", "-inkey", leaf + ".key", "-in", leaf + ".crt",
             "-certfile", authority + ".crt", "-out", leaf + ".pfx",
             "-passout", "pass:test password"])
        os.chmod(leaf + ".pfx", 0o644)
        # Every Authenticode signature time-stamped by a time-stamp authority of the
        # test's own.
        stamps, ReleaseCase.stamp_authority, server = start_time_stamp_authority(
            os.path.join(keys, "time-stamps"))
        self.addClassCleanup(server.server_close)
        self.addClassCleanup(server.shutdown)
        return (dict(GNUPGHOME=gnupg, AVI_RELABEL_GPG_KEY=fingerprint,
                     AVI_RELABEL_CODESIGN_PFX=leaf + ".pfx",
                     AVI_RELABEL_CODESIGN_PASSWORD="test password",
                     AVI_RELABEL_TIMESTAMP_URL=stamps),
                authority + ".crt")

    def signed_release(self):
        """The release files of a second copy of the sources, signed with throwaway keys
        (see signing_keys), and what checks their signatures: (folder, the release's
        key environment, the test authority's certificate). The copy is made and built
        by another user (not root, when the tests run as root), under umask 077, in a
        time zone far from UTC and in a German locale (one of the test's own, so that
        nothing is installed for it), in a folder whose path has a blank, beside a
        folder another user left where makepkg records its work, as 1.5.0 left one;
        neither build meets that folder."""
        if ReleaseCase.signed is not None:
            return ReleaseCase.signed
        prefix = unprivileged()
        # A path with a blank, as a checkout may have.
        copy = os.path.join(self.dir, "second", "copy of it", "deeper")
        copy_source_tree(options.source_dir, copy)
        for root, dirs, files in os.walk(copy):
            for name in dirs:
                os.chmod(os.path.join(root, name), 0o700)
            for name in files:
                path = os.path.join(root, name)
                os.chmod(path, 0o700 if os.access(path, os.X_OK) else 0o600)
        if prefix:
            for folder in (os.path.join(self.dir, "second"),
                           os.path.join(self.dir, "second", "copy of it")):
                os.chmod(folder, 0o755)
            for root, dirs, files in os.walk(copy):
                for name in [root] + [os.path.join(root, n) for n in files]:
                    os.chown(name, 65534, 65534)
        os.chmod(self.dir, 0o755)
        keys, authority = self.signing_keys(prefix)
        left = MAKEPKG_FOLDER if not os.path.exists(MAKEPKG_FOLDER) else None
        if left:
            os.mkdir(left, 0o700)
            with open(os.path.join(left, "theirs"), "w"):
                pass
            for name in (left, os.path.join(left, "theirs")):
                os.chown(name, 12345, 12345)
        locales = os.path.join(self.dir, "locales")
        os.makedirs(locales, exist_ok=True)
        run(["localedef", "-i", "de_DE", "-f", "UTF-8", os.path.join(locales, "de_DE.UTF-8")])
        # The password as CONTRIBUTING.md has the maintainer read it.
        with open(os.path.join(options.source_dir, "CONTRIBUTING.md"), encoding="utf-8") as f:
            read_password = [line for line in command_lines(section(f.read(), "Signed releases"))
                             if line.startswith("read ")]
        self.assertEqual(len(read_password), 1)
        password = keys["AVI_RELABEL_CODESIGN_PASSWORD"]
        read_keys = {name: value for name, value in keys.items()
                     if name != "AVI_RELABEL_CODESIGN_PASSWORD"}
        try:
            run(prefix + ["bash", "-c", read_password[0] + " && umask 077 && " +
                          release_command()], cwd=copy, input=(password + "\n").encode(),
                env=dict(os.environ, SOURCE_DATE_EPOCH=commit_time(options.source_dir),
                         SOURCE_COMMIT=run(["git", "rev-parse", "HEAD"], text=True,
                                           cwd=options.source_dir).strip(),
                         TZ="Pacific/Kiritimati", LOCPATH=locales, LANG="de_DE.UTF-8",
                         LC_ALL="de_DE.UTF-8", HOME=copy, **read_keys))
            if left:
                self.assertEqual(os.listdir(left), ["theirs"], "the other user's folder was touched")
        finally:
            if left:
                shutil.rmtree(left, ignore_errors=True)
        ReleaseCase.signed = (os.path.join(copy, "build", "release-files"), keys, authority)
        return ReleaseCase.signed

    def test_a_signed_second_copy_on_another_builder_differs_only_by_its_signatures(self):
        # scripts/compare-release, as a rebuilder runs it: every file is the same, or
        # the same once the signatures it carries are taken into account.
        signed, _, _ = self.signed_release()
        compare = os.path.join(options.source_dir, "scripts", "compare-release")
        # From a folder of the rebuilder's own, with paths relative to it.
        here = os.path.dirname(signed)
        shown = run([compare, os.path.relpath(signed, here), os.path.relpath(self.files, here)],
                    text=True, cwd=here)
        names = release_files(options.version)
        signatures = ["SHA256SUMS.asc", "avi-relabel-signing-key.asc",
                      "avi-relabel-signing-key.pgp"] + [
            name + ".sig" for name in names if name.endswith(".pkg.tar.zst")] + [
            source_archive(options.version) + ".asc"]
        self.assertEqual(sorted(os.listdir(signed)),
                         sorted(names + signatures + ["BUILDINFO.txt", "SHA256SUMS"]))
        outcomes = dict(line.split(": ", 1) for line in shown.splitlines())
        for name in names + ["BUILDINFO.txt"]:
            kind = name.rsplit(".", 1)[1]
            self.assertEqual(outcomes[name], {
                "rpm": "the same but its signature header",
                "zip": "the same but its programs' signatures",
                "msi": "the same but its signature and its program's"}.get(kind, "the same"),
                name)
        # Each kind of difference beyond a signature is found: a byte of a .deb, of an
        # RPM's payload, of a signed ZIP's program, of a signed installer.
        for name in ["avi-relabel_%s_amd64.deb" % options.version,
                     "avi-relabel-%s-1.x86_64.rpm" % options.version,
                     "avi-relabel-%s-windows-x86_64.zip" % options.version,
                     "avi-relabel-%s-windows-i686.msi" % options.version]:
            with self.subTest(changed=name):
                changed = tempfile.mkdtemp(dir=self.dir)
                os.rmdir(changed)
                shutil.copytree(signed, changed)
                path = os.path.join(changed, name)
                if name.endswith(".zip"):
                    entry = "avi-relabel-%s-windows-x86_64/avi-relabel.exe" % options.version
                    with zipfile.ZipFile(path) as z:
                        program = bytearray(z.read(entry))
                    program[0x400] ^= 1
                    with open(os.path.join(self.dir, "changed.exe"), "wb") as f:
                        f.write(program)
                    run([os.path.join(options.source_dir, "scripts", "repack-archive"),
                         "--replace", entry, os.path.join(self.dir, "changed.exe"), path])
                else:
                    with open(path, "r+b") as f:
                        f.seek(-1 if name.endswith(".rpm") else -2000, os.SEEK_END)
                        byte = f.read(1)
                        f.seek(-1, os.SEEK_CUR)
                        f.write(bytes([byte[0] ^ 1]))
                proc = subprocess.run([compare, changed, self.files], capture_output=True,
                                      text=True)
                self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
                self.assertIn("%s: DIFFERS" % name, proc.stdout)
        # And a file the signed release lacks.
        name = "avi-relabel_%s_arm64.deb" % options.version
        with self.subTest(missing=name):
            missing = tempfile.mkdtemp(dir=self.dir)
            os.rmdir(missing)
            shutil.copytree(signed, missing)
            os.remove(os.path.join(missing, name))
            proc = subprocess.run([compare, missing, self.files], capture_output=True, text=True)
            self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
            self.assertIn("%s: DIFFERS: not in %s" % (name, missing), proc.stdout)

    def test_the_signed_sums_check_with_the_readmes_gpg_commands_and_with_gpgv(self):
        signed, keys, _ = self.signed_release()
        home = tempfile.mkdtemp(prefix="avi-relabel-gpg-")
        self.addCleanup(shutil.rmtree, home, True)
        gpg_env = dict(os.environ, GNUPGHOME=home)
        self.addCleanup(subprocess.run, ["gpgconf", "--kill", "all"], env=gpg_env)
        shown = run(readme_command("gpg --show-keys").split(), cwd=signed, env=gpg_env,
                    text=True)
        self.assertIn(keys["AVI_RELABEL_GPG_KEY"], shown)
        run(readme_command("gpg --import").split(), cwd=signed, env=gpg_env)
        verified = subprocess.run(readme_command("gpg --verify").split(), cwd=signed,
                                  env=gpg_env, capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertIn("Good signature from", verified.stderr)
        # SHA256SUMS names every file of the release but itself and its signature.
        with open(os.path.join(signed, "SHA256SUMS")) as f:
            self.assertEqual(sorted(line.split()[1] for line in f),
                             sorted(set(os.listdir(signed)) - {"SHA256SUMS", "SHA256SUMS.asc"}))
        run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=signed)
        # gpgv with nothing but the released binary key, as CONTRIBUTING shows: the
        # sums and each Arch package's .sig, and not a changed SHA256SUMS. Both
        # released forms are the same key.
        keyring = os.path.join(signed, "avi-relabel-signing-key.pgp")
        dearmored = os.path.join(home, "release.gpg")
        run(["gpg", "--batch", "--yes", "--output", dearmored, "--dearmor",
             os.path.join(signed, "avi-relabel-signing-key.asc")])
        with open(dearmored, "rb") as f, open(keyring, "rb") as g:
            self.assertTrue(f.read() == g.read(), "the .asc and the .pgp key differ")
        run(["gpgv", "--keyring", "./avi-relabel-signing-key.pgp", "SHA256SUMS.asc",
             "SHA256SUMS"], cwd=signed)
        for name in os.listdir(signed):
            if name.endswith(".sig"):
                run(["gpgv", "--keyring", keyring, name, name[:-len(".sig")]], cwd=signed)
        with open(os.path.join(signed, "SHA256SUMS"), "rb") as f:
            changed = f.read().replace(b"  avi-relabel_", b"  avi-relabel-", 1)
        with open(os.path.join(home, "SHA256SUMS"), "wb") as f:
            f.write(changed)
        self.assertNotEqual(subprocess.run(
            ["gpgv", "--keyring", keyring, os.path.join(signed, "SHA256SUMS.asc"),
             os.path.join(home, "SHA256SUMS")], capture_output=True).returncode, 0)

    def test_each_signed_rpm_installs_where_every_package_must_verify(self):
        # rpm with the README's key import, in a root of its own, where every package
        # must be signed (RPM 6's default); dnf and zypper where they run, with the key
        # and without. The unsigned release's packages are refused there, and taken
        # as the README says.
        signed, _, _ = self.signed_release()
        demand = ["--define", "_pkgverify_level all"]
        key = readme_command("sudo rpm --import").split()[2:]
        install = readme_command("sudo rpm -i avi-relabel").split()[1:]
        self.assertEqual(install[:2], ["rpm", "-i"])
        for processor in RPM_PROCESSORS:
            with self.subTest(processor=processor):
                name = "avi-relabel-%s-1.%s.rpm" % (options.version, processor)
                root = tempfile.mkdtemp(prefix="avi-relabel-rpm-root-")
                self.addCleanup(shutil.rmtree, root, True)
                run(["rpm", "--root", root, "--initdb"])
                self.assertNotEqual(subprocess.run(
                    ["rpm", "--root", root] + demand + ["-i", "--nodeps", "--ignorearch",
                                                        self.path(name)],
                    capture_output=True).returncode, 0, "an unsigned RPM was taken")
                run(["rpm", "--root", root] + key, cwd=signed)
                checked = run(["rpm", "--root", root, "-K", name], cwd=signed, text=True)
                self.assertEqual(checked, "%s: digests signatures OK\n" % name)
                run(["rpm", "--root", root] + demand + ["-i", "--nodeps", "--ignorearch",
                                                        name], cwd=signed)
                self.assertEqual(run(["rpm", "--root", root, "-V", "avi-relabel"], text=True), "")
        # rpmlint's one finding that a signature answers is gone; it finds the key
        # unknown, as this machine's rpm database does not hold it.
        config = os.path.join(self.dir, "rpmlint-signed.toml")
        with open(os.path.join(options.source_dir, "dist", "rpmlint.toml")) as f:
            reasons = f.read()
        self.assertIn('  "no-signature",\n', reasons)
        with open(config, "w") as f:
            f.write(reasons.replace('  "no-signature",\n', ""))
        linted = subprocess.run(["rpmlint", "-c", config] + [
            os.path.join(signed, "avi-relabel-%s-1.%s.rpm" % (options.version, processor))
            for processor in RPM_PROCESSORS], capture_output=True, text=True)
        findings = [line.split(": ", 2)[2].split()[0] for line in linted.stdout.splitlines()
                    if re.match(r"avi-relabel\.\w+: [EW]: ", line)]
        self.assertEqual(findings, ["unknown-key"] * len(RPM_PROCESSORS), linted.stdout)
        # dnf, checking local packages as Fedora's enforcement does, and zypper: with
        # the key and without, and the README's way for an unsigned package.
        name = "avi-relabel-%s-1.x86_64.rpm" % options.version
        with open(os.path.join(options.source_dir, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        # dnf's configuration as a system's that checks local packages sets it.
        dnf_config = os.path.join(self.dir, "dnf.conf")
        with open(dnf_config, "w") as f:
            f.write("[main]\nlocalpkg_gpgcheck=1\n")
        managers = {
            "dnf": (["--config=" + dnf_config, "--installroot={root}",
                     "--setopt=reposdir=/nonexistent", "--releasever=40", "-y"],
                    "--nogpgcheck"),
            "zypper": (["--root", "{root}", "--non-interactive"], "--allow-unsigned-rpm")}
        for manager, (options_for_root, unsigned_option) in managers.items():
            if not shutil.which(manager):
                print("%s is not installed: its installs are not tried" % manager,
                      file=sys.stderr)
                continue
            command = readme_command("sudo %s install ./" % manager).split()[1:]
            self.assertEqual(command, [manager, "install", "./" + name])
            self.assertIn("`sudo %s install %s ./%s`" % (manager, unsigned_option, name), readme)
            unsigned = [manager, "install", unsigned_option, "./" + name]
            for folder, words, with_key, taken in ((signed, command, True, True),
                                                   (signed, command, False, False),
                                                   (self.files, command, False, False),
                                                   (self.files, unsigned, False, True)):
                with self.subTest(command=words, folder=folder, key=with_key):
                    root = tempfile.mkdtemp(prefix="avi-relabel-%s-root-" % manager)
                    self.addCleanup(shutil.rmtree, root, True)
                    if with_key:
                        run(["rpm", "--root", root] + key, cwd=signed)
                    proc = subprocess.run(
                        [manager] + [word.format(root=root) for word in options_for_root] +
                        words[1:], cwd=folder, capture_output=True, text=True, timeout=300)
                    self.assertEqual(proc.returncode == 0, taken, proc.stdout + proc.stderr)
                    self.assertEqual(os.path.exists(os.path.join(root, "usr/bin/avi-relabel")),
                                     taken)

    def test_each_signed_arch_package_installs_where_pacman_demands_a_signature(self):
        # pacman-key as the README uses it; pacman with every local package's signature
        # required takes the signed packages and refuses the unsigned release's.
        signed, keys, _ = self.signed_release()
        work = tempfile.mkdtemp(prefix="avi-relabel-pacman-")
        self.addCleanup(shutil.rmtree, work, True)
        keyring = os.path.join(work, "gnupg")
        pacman_key = ["pacman-key", "--gpgdir", keyring]
        run(pacman_key + ["--init"])
        self.addCleanup(subprocess.run, ["gpgconf", "--kill", "all"],
                        env=dict(os.environ, GNUPGHOME=keyring))
        run(pacman_key + readme_command("sudo pacman-key --add avi-relabel-signing-key").split()[2:], cwd=signed)
        lsign = readme_command("sudo pacman-key --lsign-key").split()[2:]
        self.assertEqual(lsign, ["--lsign-key", "FINGERPRINT"])
        run(pacman_key + ["--lsign-key", keys["AVI_RELABEL_GPG_KEY"]])
        config = os.path.join(work, "pacman.conf")
        with open(config, "w") as f:
            f.write("[options]\nSigLevel = Required DatabaseOptional\n"
                    "LocalFileSigLevel = Required\n")
        self.assertEqual(readme_command("sudo pacman -U").split()[1:3], ["pacman", "-U"])
        for processor in ARCH_PROCESSORS:
            name = "avi-relabel-%s-1-%s.pkg.tar.zst" % (options.version, processor)
            for folder, taken in ((signed, True), (self.files, False)):
                with self.subTest(processor=processor, signed=taken):
                    root = tempfile.mkdtemp(prefix="avi-relabel-pacman-root-", dir=work)
                    database = os.path.join(root, "var", "lib", "pacman")
                    os.makedirs(database)
                    proc = subprocess.run(
                        ["pacman", "--config", config, "--root", root, "--dbpath", database,
                         "--gpgdir", keyring, "--arch", processor, "--noconfirm", "-U", name],
                        cwd=folder, capture_output=True, text=True)
                    self.assertEqual(proc.returncode == 0, taken, proc.stdout + proc.stderr)
                    if not taken:
                        self.assertIn("package missing required signature", proc.stderr)

    def test_every_signed_windows_program_and_installer_verifies(self):
        # osslsigncode verify against the test authority: each installer, the program in
        # each ZIP, and the program that each installer installs.
        signed, _, authority = self.signed_release()
        for processor in WINDOWS:
            folder = "avi-relabel-%s-windows-%s" % (options.version, processor)
            extracted = os.path.join(self.dir, "msi-" + processor)
            os.makedirs(extracted)
            run(["msiextract", "-C", extracted, os.path.join(signed, folder + ".msi")])
            programs = [os.path.join(root, name) for root, _, names in os.walk(extracted)
                        for name in names if name == "avi-relabel.exe"]
            self.assertEqual(len(programs), 1)
            with zipfile.ZipFile(os.path.join(signed, folder + ".zip")) as z:
                zipped = os.path.join(self.dir, processor + ".exe")
                with open(zipped, "wb") as f:
                    f.write(z.read(folder + "/avi-relabel.exe"))
            # A day after the certificate's end (it is valid 30 days) the time stamp
            # keeps each signature valid; one without a stamp is not.
            later = str(int(time.time()) + 31 * 86400)
            for path in [os.path.join(signed, folder + ".msi"), zipped] + programs:
                with self.subTest(path=os.path.relpath(path, self.dir)):
                    shown = run(["osslsigncode", "verify", "-CAfile", authority, "-in", path],
                                text=True)
                    self.assertIn("Signature verification: ok", shown)
                    self.assertIn("Subject: /CN=avi-relabel test release", shown)
                    shown = run(["osslsigncode", "verify", "-CAfile", authority, "-TSA-CAfile",
                                 self.stamp_authority, "-time", later, "-in", path], text=True)
                    self.assertIn("Timestamp Server Signature verification: ok", shown)
                    self.assertIn("Signature verification: ok", shown)
            unstamped = os.path.join(self.dir, processor + "-unstamped.exe")
            keys = self.signed_release()[1]
            run(["osslsigncode", "sign", "-pkcs12", keys["AVI_RELABEL_CODESIGN_PFX"], "-pass",
                 keys["AVI_RELABEL_CODESIGN_PASSWORD"], "-n", "avi-relabel", "-h", "sha256",
                 "-in", self.path(folder + ".zip").replace(".zip", ".msi"), "-out", unstamped])
            proc = subprocess.run(["osslsigncode", "verify", "-CAfile", authority, "-time", later,
                                   "-in", unstamped], capture_output=True, text=True)
            self.assertNotEqual(proc.returncode, 0)
            self.assertIn("certificate has expired", proc.stdout + proc.stderr)
            # The unsigned release's carry none.
            self.assertNotEqual(subprocess.run(
                ["osslsigncode", "verify", "-CAfile", authority, "-in",
                 self.path(folder + ".msi")], capture_output=True).returncode, 0)

    def test_a_key_named_wrongly_stops_the_release_and_keeps_the_last_one(self):
        copy = os.path.join(self.dir, "wrong-key")
        os.makedirs(os.path.join(self.dir, "keys", "empty"), 0o700, exist_ok=True)
        copy_source_tree(options.source_dir, copy)
        os.makedirs(os.path.join(copy, "build", "release-files"))
        with open(os.path.join(copy, "build", "release-files", "SHA256SUMS"), "w"):
            pass
        pfx = os.path.join(self.dir, "keys", "own.pfx")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
             pfx + ".key", "-out", pfx + ".crt", "-days", "1", "-subj", "/CN=own"])
        run(["openssl", "pkcs12", "-export", "-inkey", pfx + ".key", "-in", pfx + ".crt",
             "-out", pfx, "-passout", "pass:right"])
        for keys, said in (({"AVI_RELABEL_GPG_KEY": "--homedir=/"}, "not a key's fingerprint"),
                           ({"AVI_RELABEL_CODESIGN_PFX": pfx,
                             "AVI_RELABEL_CODESIGN_PASSWORD": "wrong"},
                            "AVI_RELABEL_CODESIGN_PASSWORD does not open"),
                           ({"AVI_RELABEL_GPG_KEY": "0" * 40}, "holds no secret key"),
                           ({"AVI_RELABEL_CODESIGN_PFX": os.path.join(self.dir, "none.pfx")},
                            "AVI_RELABEL_CODESIGN_PFX needs a readable file"),
                           ({"AVI_RELABEL_TIMESTAMP_URL": "http://127.0.0.1:9"},
                            "names a time-stamp server but no code-signing key"),
                           ({"AVI_RELABEL_CODESIGN_PFX": pfx,
                             "AVI_RELABEL_CODESIGN_PASSWORD": "right",
                             "AVI_RELABEL_TIMESTAMP_URL": "http://host\nAVI=1"},
                            "AVI_RELABEL_TIMESTAMP_URL is not an http")):
            with self.subTest(keys=keys):
                proc = subprocess.run(["scripts/release"], cwd=copy, capture_output=True,
                                      text=True, stdin=subprocess.DEVNULL,
                                      env=dict(os.environ, SOURCE_DATE_EPOCH="0",
                                               GNUPGHOME=os.path.join(self.dir, "keys",
                                                                      "empty"), **keys))
                self.assertEqual(proc.returncode, 1)
                self.assertIn(said, proc.stderr)
                self.assertEqual(os.listdir(os.path.join(copy, "build", "release-files")),
                                 ["SHA256SUMS"])

    def test_two_builds_of_one_user_without_user_namespaces_agree_side_by_side(self):
        # Where the system refuses user namespaces (a stand-in unshare here), an ordinary
        # user's builds make the Arch packages in /tmp/avi-relabel-makepkg itself, one at
        # a time; two at once both end well, with the release's sums. A folder of another
        # user's there stops a build before anything is emptied.
        prefix = unprivileged()
        self.assertTrue(prefix, "the check runs as root, to be another user")
        self.assertFalse(os.path.exists(MAKEPKG_FOLDER), "a makepkg folder is left")
        refusing = stand_in(os.path.join(self.dir, "no-namespaces"), "unshare",
                            "echo 'unshare: unshare failed: Operation not permitted' >&2\n"
                            "exit 1\n")
        os.chmod(self.dir, 0o755)
        copies = []
        for name in ("side-a", "side-b"):
            copy = os.path.join(self.dir, name)
            copy_source_tree(options.source_dir, copy)
            for folder, _, names in os.walk(copy):
                for entry in [folder] + [os.path.join(folder, n) for n in names]:
                    os.chown(entry, 65534, 65534)
            copies.append(copy)
        env = lambda copy: dict(
            os.environ, PATH=refusing + os.pathsep + os.environ["PATH"], HOME=copy,
            SOURCE_DATE_EPOCH=commit_time(options.source_dir),
            SOURCE_COMMIT=run(["git", "rev-parse", "HEAD"], text=True,
                              cwd=options.source_dir).strip())
        self.addCleanup(shutil.rmtree, MAKEPKG_FOLDER, True)
        self.addCleanup(lambda: os.path.exists(MAKEPKG_FOLDER + ".lock") and
                        os.remove(MAKEPKG_FOLDER + ".lock"))
        builds = [subprocess.Popen(prefix + ["bash", "-c", release_command()], cwd=copy,
                                   env=env(copy), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                  for copy in copies]
        for build in builds:
            self.addCleanup(end_process, build)
        outputs = [build.communicate(timeout=1200)[0] for build in builds]
        for build, out in zip(builds, outputs):
            self.assertEqual(build.returncode, 0, out[-3000:])
        made = []
        for copy in copies:
            with open(os.path.join(copy, "build", "release-files", "SHA256SUMS")) as f:
                made.append(f.read())
        self.assertEqual(made[0], made[1])
        with open(self.path("SHA256SUMS")) as f:
            self.assertEqual(made[0], f.read())
        # Another user's folder: refused before the last release is emptied.
        os.mkdir(MAKEPKG_FOLDER, 0o700)
        os.chown(MAKEPKG_FOLDER, 12345, 12345)
        proc = subprocess.run(prefix + ["bash", "-c", release_command()], cwd=copies[0],
                              env=env(copies[0]), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=600)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("%s belongs to another user" % MAKEPKG_FOLDER, proc.stderr)
        self.assertTrue(os.path.exists(os.path.join(copies[0], "build", "release-files",
                                                    "SHA256SUMS")))

    def test_the_source_archive_holds_the_commits_files_and_gives_the_release_again(self):
        # Every tracked file, as the checkout holds it, in one folder, and where the
        # sources came from; unpacked without git, the README's build command and the
        # quick tier pass there, and scripts/release makes this release again, the
        # commit and its time taken from SOURCE-COMMIT.txt.
        name = source_archive(options.version)
        top = name[:-len(".tar.gz")]
        tracked = tracked_modes(options.source_dir)
        with tarfile.open(self.path(name)) as archive:
            members = archive.getmembers()
            self.assertTrue(all(m.name == top or m.name.startswith(top + "/") for m in members))
            files = {m.name[len(top) + 1:]: archive.extractfile(m).read()
                     for m in members if m.isfile()}
        self.assertEqual(sorted(files), sorted(list(tracked) + ["SOURCE-COMMIT.txt"]))
        for path in tracked:
            with open(os.path.join(options.source_dir, path), "rb") as f:
                self.assertTrue(files[path] == f.read(), path)
        commit = run(["git", "rev-parse", "HEAD"], text=True, cwd=options.source_dir).strip()
        self.assertIn(("SOURCE_COMMIT=%s\nSOURCE_DATE_EPOCH=%s\n"
                       % (commit, commit_time(options.source_dir))).encode(),
                      files["SOURCE-COMMIT.txt"])
        sources = os.path.join(self.unpacked(name), top)
        self.assertFalse(os.path.exists(os.path.join(sources, ".git")))
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("SOURCE_DATE_EPOCH", "SOURCE_COMMIT")}
        build = readme_command("scripts/install-packages cmake make g++ && cmake -B build")
        run(["bash", "-c", build], cwd=sources, stdin=subprocess.DEVNULL, env=environment)
        run(["scripts/test", "--quick"], cwd=sources, stdin=subprocess.DEVNULL, env=environment)
        run(["scripts/release"], cwd=sources, stdin=subprocess.DEVNULL, env=environment)
        with open(os.path.join(sources, "build", "release-files", "SHA256SUMS"), "rb") as f, \
                open(self.path("SHA256SUMS"), "rb") as g:
            self.assertTrue(f.read() == g.read(), "the archive's release differs")
        with open(os.path.join(sources, "build", "release-files", "BUILDINFO.txt")) as f:
            self.assertIn("Commit: %s\n" % commit, f.read())

    def test_no_archive_carries_the_builders_user(self):
        # Entries owned by 0/0, by number, whoever built them; no ZIP extra fields,
        # which hold a user's ids.
        for name in release_files(options.version):
            with self.subTest(name=name):
                if name.endswith(".tar.gz"):
                    with tarfile.open(self.path(name)) as archive:
                        for entry in archive.getmembers():
                            self.assertEqual((entry.uid, entry.gid, entry.uname, entry.gname),
                                             (0, 0, "", ""), entry.name)
                elif name.endswith(".zip"):
                    with zipfile.ZipFile(self.path(name)) as archive:
                        for entry in archive.infolist():
                            self.assertEqual(entry.extra, b"", entry.filename)

    def assert_readable_by_all(self, package):
        """Every folder of package (a .deb or a .tar.gz) is 0755, every program 0755 and
        every other file 0644."""
        if package.endswith(".deb"):
            listing = run(["dpkg-deb", "--contents", package], text=True)
            for line in listing.splitlines():
                mode, path = line.split()[0], line.split()[-1]
                executable = mode[0] == "d" or "/bin/" in path
                self.assertEqual(mode[1:], "rwxr-xr-x" if executable else "rw-r--r--", path)
        elif os.path.basename(package) == source_archive(options.version):
            # The scripts of the sources are executable, as git keeps them.
            executables = {name for name, executable in
                           tracked_modes(options.source_dir).items() if executable}
            with tarfile.open(package) as t:
                for member in t.getmembers():
                    executable = member.isdir() or member.name.split("/", 1)[-1] in executables
                    self.assertEqual(member.mode, 0o755 if executable else 0o644, member.name)
        elif package.endswith(".tar.gz"):
            with tarfile.open(package) as t:
                for member in t.getmembers():
                    executable = member.isdir() or "/bin/" in member.name
                    self.assertEqual(member.mode, 0o755 if executable else 0o644, member.name)

    def test_every_folder_and_file_in_the_packages_is_readable_by_all(self):
        for name in release_files(options.version):
            with self.subTest(name=name):
                self.assert_readable_by_all(self.path(name))

    def test_a_plain_cpack_under_umask_077_makes_folders_readable_by_all_too(self):
        # Without scripts/release, which sets umask 022: cpack in the release's own
        # build of the static x86-64 program.
        build = os.path.join(options.source_dir, "build", "release", "linux-x86_64")
        packages = tempfile.mkdtemp(prefix="avi-relabel-cpack-")
        self.addCleanup(shutil.rmtree, packages, True)
        run(["bash", "-c", "umask 077 && cpack -B \"$0\"", packages], cwd=build)
        made = [os.path.join(packages, n) for n in os.listdir(packages)
                if n.endswith((".deb", ".tar.gz"))]
        self.assertEqual(len(made), 2, made)
        for package in made:
            with self.subTest(package=os.path.basename(package)):
                self.assert_readable_by_all(package)

    def test_a_copy_without_git_history_asks_for_the_package_time(self):
        # Also one unpacked inside another git work tree, whose commit is not its own.
        outer = os.path.join(self.dir, "outer")
        os.makedirs(outer)
        run(["git", "init", "-q"], cwd=outer)
        run(["git", "-c", "user.name=x", "-c", "user.email=x@example.org", "commit", "-q",
             "--allow-empty", "-m", "outer"], cwd=outer)
        for copy in (os.path.join(self.dir, "archive"), os.path.join(outer, "unpacked")):
            with self.subTest(copy=os.path.relpath(copy, self.dir)):
                copy_source_tree(options.source_dir, copy)
                environment = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
                proc = subprocess.run(["bash", "-c", release_command()], cwd=copy,
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                      env=dict(environment, GIT_CEILING_DIRECTORIES=self.dir))
                self.assertNotEqual(proc.returncode, 0)
                self.assertIn("set SOURCE_DATE_EPOCH", proc.stderr)
                self.assertIn("BUILDINFO.txt", proc.stderr)
                self.assertEqual(proc.stderr.count("scripts/release:"), 1, proc.stderr)
                self.assertEqual(os.listdir(os.path.join(copy, "build", "release-files")), [])

    def test_a_failed_build_stops_the_release_and_leaves_no_sums(self):
        copy = os.path.join(self.dir, "broken")
        copy_source_tree(options.source_dir, copy)
        # A release from before is in the folder.
        os.makedirs(os.path.join(copy, "build", "release-files"))
        for name in ("SHA256SUMS", "avi-relabel_1.2.0_amd64.deb"):
            with open(os.path.join(copy, "build", "release-files", name), "w") as f:
                f.write("from before\n")
        # A 64-bit ARM compiler that fails, found before the real one.
        broken = os.path.join(self.dir, "broken-compiler")
        for name in ("aarch64-linux-gnu-gcc", "aarch64-linux-gnu-g++"):
            stand_in(broken, name, "echo 'internal compiler error' >&2\nexit 1\n")
        # Signed without a time-stamp server: said once, before the build.
        pfx = os.path.join(self.dir, "broken-own.pfx")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
             pfx + ".key", "-out", pfx + ".crt", "-days", "1", "-subj", "/CN=own"])
        run(["openssl", "pkcs12", "-export", "-inkey", pfx + ".key", "-in", pfx + ".crt",
             "-out", pfx, "-passout", "pass:"])
        proc = subprocess.run(["bash", "-c", release_command()], cwd=copy,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              env=dict(os.environ, PATH=broken + ":" + os.environ["PATH"],
                                       SOURCE_DATE_EPOCH=commit_time(options.source_dir),
                                       AVI_RELABEL_CODESIGN_PFX=pfx,
                                       AVI_RELABEL_CODESIGN_PASSWORD=""))
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("scripts/release: failed while building linux-aarch64", proc.stderr)
        self.assertEqual(proc.stderr.count("scripts/release: failed"), 1, proc.stderr)
        self.assertEqual(proc.stderr.count(
            "scripts/release: no time-stamp server is named (AVI_RELABEL_TIMESTAMP_URL): the "
            "Windows signatures become invalid when the certificate ends\n"), 1, proc.stderr)
        self.assertEqual(proc.stderr.count("scripts/release:"), 2, proc.stderr)
        # What came before the failed step: the source archive, made first, and the
        # x86-64 build's packages.
        made = sorted(os.listdir(os.path.join(copy, "build", "release-files")))
        self.assertEqual(made, sorted([source_archive(options.version),
                                       "avi-relabel-%s-1.x86_64.rpm" % options.version,
                                       "avi-relabel-%s-linux-x86_64.tar.gz" % options.version,
                                       "avi-relabel_%s_amd64.deb" % options.version]))

    def test_a_step_that_fails_inside_a_function_says_so_and_leaves_nothing(self):
        # mkdir fails for the Arch package's folder, inside the function that makes it:
        # the release says which step failed, and no folder of that step is left.
        copy = os.path.join(self.dir, "broken-arch")
        copy_source_tree(options.source_dir, copy)
        broken = stand_in(os.path.join(self.dir, "broken-mkdir"), "mkdir",
                          'case "$*" in *arch-x86_64*) exit 1 ;; esac\nexec /bin/mkdir "$@"\n')
        proc = subprocess.run(["bash", "-c", release_command()], cwd=copy,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              env=dict(os.environ, PATH=broken + ":" + os.environ["PATH"],
                                       SOURCE_DATE_EPOCH=commit_time(options.source_dir)))
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("scripts/release: failed while making the Arch Linux package for x86_64",
                      proc.stderr)
        self.assertFalse(os.path.exists(os.path.join(copy, "build", "release-files",
                                                     "SHA256SUMS")))
        self.assertEqual([name for name in os.listdir(os.path.join(copy, "build", "release"))
                          if name.startswith("arch-") and not name.endswith(".log")], [])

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
                if processor in STATIC_PIE:
                    # Position independent (loaded at a random address), relocating
                    # itself: a dynamic section, but no library needed.
                    self.assertIn("DYN (Position-Independent Executable file)", header)
                    self.assertNotIn("(NEEDED)", header)
                else:
                    self.assertIn("EXEC (Executable file)", header)
                    self.assertIn("There is no dynamic section in this file.", header)
                for code in ARM_CODE if processor == "arm" else ():
                    self.assertIn(code, header)
                self.assert_relabels(QEMU.get(processor, []) + [program], program)

    def test_each_program_is_built_hardened_and_each_linux_one_is_the_program_shipped(self):
        # The release's own build folders (scripts/release keeps them beside the release
        # folder): every compile of the tool's sources has a stack protector, the C
        # library's checked calls, stack clash protection and, on x86, control-flow
        # protection; the objects carry them (calls of __stack_chk_fail and *_chk, the
        # IBT and SHSTK notes); the program's relocations are read-only once it runs,
        # and a position independent one binds at once; stripped as the packages strip
        # it, it is the program the tar.gz holds.
        builds = os.path.join(os.path.dirname(os.path.abspath(options.release_files)),
                              "release")
        flags = ["-fstack-protector-strong", "-D_FORTIFY_SOURCE=3", "-fstack-clash-protection"]
        for processor, build in (("x86_64", "linux-x86_64"), ("aarch64", "linux-aarch64"),
                                 ("arm", "linux-arm"), ("i686", "linux-i686"),
                                 ("riscv64", "linux-riscv64")):
            with self.subTest(processor=processor):
                folder = os.path.join(builds, build)
                x86 = processor in ("x86_64", "i686")
                with open(os.path.join(folder, "compile_commands.json")) as f:
                    commands = [e for e in json.load(f)
                                if os.path.relpath(e["file"], options.source_dir).startswith("src")]
                self.assertTrue(commands)
                for entry in commands:
                    words = entry["command"].split()
                    for flag in flags + (["-fcf-protection"] if x86 else []) + ["-O3"]:
                        self.assertIn(flag, words, entry["file"])
                objects = [os.path.join(top, name)
                           for top, _, names in os.walk(os.path.join(folder, "CMakeFiles"))
                           for name in names if name.endswith(".cpp.o")]
                self.assertEqual(len(objects), len(commands))
                undefined = set()
                for path in objects:
                    symbols = run(["readelf", "--syms", "--wide", path], text=True)
                    undefined |= set(re.findall(r"\bUND (\S+)$", symbols, re.M))
                    if x86:
                        self.assertIn("x86 feature: IBT, SHSTK",
                                      run(["readelf", "--notes", path], text=True), path)
                # (32-bit PCs call the program's own __stack_chk_fail_local.)
                self.assertTrue(undefined & {"__stack_chk_fail", "__stack_chk_fail_local"},
                                sorted(undefined))
                self.assertTrue([name for name in undefined if name.endswith("_chk")
                                 and not name.startswith("__stack_chk_fail")], sorted(undefined))
                program = os.path.join(folder, "avi-relabel")
                header = elf_header(program)
                self.assertIn("GNU_RELRO", header)
                if processor in STATIC_PIE:
                    self.assertRegex(header, r"\(FLAGS\)\s+BIND_NOW")
                with open(os.path.join(folder, "CMakeCache.txt")) as f:
                    strip = re.search(r"^CMAKE_STRIP:FILEPATH=(.*)$", f.read(), re.M).group(1)
                stripped = os.path.join(self.dir, "stripped-" + processor)
                run([strip, "-o", stripped, program])
                name = "avi-relabel-%s-linux-%s" % (options.version, processor)
                shipped = os.path.join(self.unpacked(name + ".tar.gz"), name, "bin", "avi-relabel")
                with open(stripped, "rb") as a, open(shipped, "rb") as b:
                    self.assertTrue(a.read() == b.read(),
                                    "the build's program is not the shipped one")
        # The Windows programs: loaded at a random address (high entropy on x86-64), their
        # data never run (DEP).
        for processor, wanted in (("x86_64", ["HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT"]),
                                  ("i686", ["DYNAMIC_BASE", "NX_COMPAT"])):
            with self.subTest(processor="windows-" + processor):
                name = "avi-relabel-%s-windows-%s" % (options.version, processor)
                program = os.path.join(self.unpacked(name + ".zip"), name, "avi-relabel.exe")
                headers = run(["%s-w64-mingw32-objdump" % processor, "-p", program], text=True)
                characteristics = re.search(r"^DllCharacteristics\s+\w+\n((?:\t\t.*\n)*)",
                                            headers, re.M)
                self.assertIsNotNone(characteristics, headers)
                for flag in wanted:
                    self.assertIn(flag, characteristics.group(1).split(), headers)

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

    def test_each_deb_carries_the_static_program_of_its_processor_and_needs_nothing(self):
        for architecture, processor in DEB_PROGRAMS.items():
            with self.subTest(architecture=architecture):
                name = "avi-relabel_%s_%s.deb" % (options.version, architecture)
                control = run(["dpkg-deb", "--field", self.path(name)], text=True)
                self.assertIn("Architecture: %s\n" % architecture, control)
                self.assertNotIn("Depends:", control)
                # What a user reads before installing: the wait, and the menu entry.
                description = " ".join(control.split("Description:", 1)[1].split())
                self.assertIn("then the tool waits for Enter", description)
                self.assertIn("adds 'Relabel as XVID' to the right-click menu of AVI files",
                              description)
                listing = run(["dpkg-deb", "--contents", self.path(name)], text=True)
                files = sorted(line.split()[-1][len("./"):] for line in listing.splitlines()
                               if not line.startswith("d"))
                self.assertEqual(files, sorted("usr/" + f for f in LINUX_FILES + DEB_ONLY_FILES))
                # Control and data in gzip, which every dpkg from Debian 10 on reads.
                self.assertEqual(run(["ar", "t", self.path(name)], text=True).split(),
                                 ["debian-binary", "control.tar.gz", "data.tar.gz"])
                program = os.path.join(self.unpacked(name), "usr", "bin", "avi-relabel")
                tar = "avi-relabel-%s-linux-%s.tar.gz" % (options.version, processor)
                static = os.path.join(self.unpacked(tar), tar[:-len(".tar.gz")], "bin",
                                      "avi-relabel")
                with open(program, "rb") as f, open(static, "rb") as g:
                    self.assertTrue(f.read() == g.read(), "not the program of " + tar)

    def test_every_package_notes_the_libraries_its_program_holds(self):
        # The static programs hold the C library (LGPL-2.1-or-later) and GCC's
        # runtime (GPL-3 with the runtime library exception); MinGW-w64's runtime on
        # Windows. Each package carries the notices of its processor's program: the
        # packages of this machine that gave each library, their copyright files and
        # licences as this machine holds them; each .deb names their sources in
        # Built-Using.
        def package_of(compiler, library):
            path = os.path.realpath(run([compiler, "-print-file-name=" + library],
                                        text=True).strip())
            package = run(["dpkg-query", "-S", path], text=True).split(":")[0]
            version, source, source_version = run(
                ["dpkg-query", "-W", "-f", "${Version}\t${source:Package}\t${source:Version}",
                 package], text=True).split("\t")
            return package, version, source, source_version

        def assert_notices(text, compiler, libraries):
            for library in libraries:
                package, version, _, _ = package_of(compiler, library)
                self.assertRegex(text, r"\n- (\S+, )*%s(, \S+)*: from the Debian package %s %s,"
                                 % (re.escape(library), re.escape(package), re.escape(version)))
                with open("/usr/share/doc/%s/copyright" % package, encoding="utf-8") as f:
                    self.assertIn(f.read().rstrip("\n"), text)
            for licence in ("LGPL-2.1", "GPL-3"):
                with open("/usr/share/common-licenses/" + licence, encoding="utf-8") as f:
                    self.assertIn(f.read().rstrip("\n"), text)
            self.assertIn("GCC RUNTIME LIBRARY EXCEPTION", text)
            self.assertIn("avi-relabel-%s.tar.gz of the same release" % options.version, text)

        compilers = {"x86_64": "g++", "aarch64": "aarch64-linux-gnu-g++",
                     "arm": "arm-linux-gnueabi-g++", "i686": "i686-linux-gnu-g++",
                     "riscv64": "riscv64-linux-gnu-g++"}
        notices = "share/doc/avi-relabel/THIRD-PARTY-NOTICES"
        for processor, compiler in compilers.items():
            with self.subTest(processor=processor):
                tar = "avi-relabel-%s-linux-%s.tar.gz" % (options.version, processor)
                with open(os.path.join(self.unpacked(tar), tar[:-len(".tar.gz")], notices),
                          encoding="utf-8") as f:
                    text = f.read()
                assert_notices(text, compiler, ["libc.a", "libstdc++.a", "libgcc.a"])
                # The same notices in every package of that program.
                for architecture in [a for a, p in DEB_PROGRAMS.items() if p == processor]:
                    deb = "avi-relabel_%s_%s.deb" % (options.version, architecture)
                    with open(os.path.join(self.unpacked(deb), "usr", notices),
                              encoding="utf-8") as f:
                        self.assertTrue(f.read() == text, deb)
                    sources = []
                    for library in ("libc.a", "libstdc++.a"):
                        _, _, source, version = package_of(compiler, library)
                        if "%s (= %s)" % (source, version) not in sources:
                            sources.append("%s (= %s)" % (source, version))
                    field = run(["dpkg-deb", "--field", self.path(deb), "Built-Using"],
                                text=True).strip()
                    self.assertEqual(field, ", ".join(sources), deb)
                if processor in RPM_PROCESSORS:
                    rpm = "avi-relabel-%s-1.%s.rpm" % (options.version, processor)
                    packed = run(["sh", "-c", 'rpm2cpio "$1" | cpio -i --quiet --to-stdout '
                                  '"./usr/%s"' % notices, "sh", self.path(rpm)], text=True)
                    self.assertTrue(packed == text, rpm)
                    arch = "avi-relabel-%s-1-%s.pkg.tar.zst" % (options.version, processor)
                    packed = run(["bsdtar", "-xOf", self.path(arch), "usr/" + notices],
                                 text=True)
                    self.assertTrue(packed == text, arch)
        for processor in WINDOWS:
            with self.subTest(processor=processor):
                folder = "avi-relabel-%s-windows-%s" % (options.version, processor)
                with zipfile.ZipFile(self.path(folder + ".zip")) as z:
                    data = z.read(folder + "/THIRD-PARTY-NOTICES.txt")
                self.assertNotIn(b"\n", data.replace(b"\r\n", b""))
                assert_notices(data.decode("utf-8").replace("\r\n", "\n"),
                               "%s-w64-mingw32-g++" % processor,
                               ["libmingw32.a", "libmsvcrt.a", "libstdc++.a"])

    def rpm_query(self, package, query):
        return run(["rpm", "-qp", "--queryformat", query, package], text=True)

    def test_each_rpm_says_what_the_deb_says_for_its_processor(self):
        deb = run(["dpkg-deb", "--field", self.path("avi-relabel_%s_amd64.deb" % options.version),
                   "Description"], text=True).split("\n", 1)
        summary, description = deb[0], "\n".join(line[1:] for line in deb[1].splitlines())
        for processor in RPM_PROCESSORS:
            with self.subTest(processor=processor):
                package = self.path("avi-relabel-%s-1.%s.rpm" % (options.version, processor))
                header = self.rpm_query(
                    package, "%{LICENSE}|%{ARCH}|%{SUMMARY}|%{BUILDHOST}|%{BUILDTIME}|"
                    "%{PREFIXES}\n")
                license_, arch, rpm_summary, host, built, prefixes = header.strip().split("|")
                self.assertEqual((license_, arch, host), (STATIC_LICENSE, processor, "reproducible"))
                self.assertEqual(rpm_summary, summary[0].upper() + summary[1:])
                self.assertEqual(self.rpm_query(package, "%{DESCRIPTION}").strip(),
                                 description.strip())
                self.assertEqual(int(built), int(commit_time(options.source_dir)))
                self.assertEqual(prefixes, "(none)", "the package is relocatable")
                # Nothing but rpm's own features: the program is static.
                requires = self.rpm_query(package, "[%{REQUIRENAME}\n]").split()
                self.assertTrue(all(r.startswith("rpmlib(") for r in requires), requires)
                self.assertEqual(run(["rpm", "-qpL", package], text=True),
                                 "/usr/share/licenses/avi-relabel/LICENSE\n"
                                 "/usr/share/licenses/avi-relabel/THIRD-PARTY-NOTICES\n")
                changelog = run(["rpm", "-qp", "--changelog", package], text=True)
                self.assertTrue(changelog.startswith("* ") and changelog.split("\n", 1)[0]
                                .endswith(" - %s-1" % options.version), changelog[:200])
                # Its own folders and those of the file managers that it shares, none
                # of the system's; every folder 0755, every file of its time.
                listing = run(["rpm", "-qplv", package], text=True).splitlines()
                folders = [line.split()[-1] for line in listing if line.startswith("d")]
                self.assertEqual(folders, ["/usr/share/doc/avi-relabel", "/usr/share/kio",
                                           "/usr/share/kio/servicemenus", "/usr/share/kservices5",
                                           "/usr/share/kservices5/ServiceMenus",
                                           "/usr/share/licenses/avi-relabel", "/usr/share/nemo",
                                           "/usr/share/nemo/actions"])
                self.assertTrue(all(line.startswith(("drwxr-xr-x", "-rw-r--r--", "-rwxr-xr-x"))
                                    for line in listing), listing)
                times = set(run(["rpm", "-qp", "--queryformat", "[%{FILEMTIMES}\n]", package],
                                text=True).split())
                self.assertEqual(times, {commit_time(options.source_dir)})

    def test_rpmlint_finds_nothing_but_what_its_configuration_gives_a_reason_for(self):
        rpms = [self.path(n) for n in release_files(options.version) if n.endswith(".rpm")]
        proc = subprocess.run(["rpmlint", "-c", os.path.join(options.source_dir, "dist",
                                                              "rpmlint.toml")] + rpms,
                              capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("0 errors, 0 warnings", proc.stdout)

    def test_each_rpm_installs_into_an_empty_root_relabels_and_leaves_nothing(self):
        for processor in RPM_PROCESSORS:
            with self.subTest(processor=processor):
                package = self.path("avi-relabel-%s-1.%s.rpm" % (options.version, processor))
                root = tempfile.mkdtemp(prefix="avi-relabel-rpm-root-")
                self.addCleanup(shutil.rmtree, root, True)
                run(["rpm", "--root", root, "--initdb"])
                database = set(self.files_below(root))
                # As the README installs it, where every package must verify (RPM 6's
                # default); --ignorearch: the packages of other processors are tried here.
                with open(os.path.join(options.source_dir, "README.md")) as f:
                    self.assertIn("`sudo rpm -i --nosignature avi-relabel-", f.read())
                run(["rpm", "--root", root, "--define", "_pkgverify_level all", "-i",
                     "--nosignature", "--nodeps", "--ignorearch", package])
                self.assertEqual(run(["rpm", "--root", root, "-V", "avi-relabel"], text=True), "")
                # The README's way to see the version installed.
                self.assertEqual(run(["rpm", "--root", root, "-q", "avi-relabel"], text=True),
                                 "avi-relabel-%s-1.%s\n" % (options.version, processor))
                program = os.path.join(root, "usr", "bin", "avi-relabel")
                self.assert_relabels(QEMU.get(processor, []) + [program], program)
                # Installed without documentation, it keeps the licences and notices.
                run(["rpm", "--root", root, "-e", "avi-relabel"])
                run(["rpm", "--root", root, "-i", "--excludedocs", "--nosignature", "--nodeps",
                     "--ignorearch", package])
                licences = os.path.join(root, "usr", "share", "licenses", "avi-relabel")
                self.assertEqual(sorted(os.listdir(licences)), ["LICENSE", "THIRD-PARTY-NOTICES"])
                self.assertFalse(os.path.exists(os.path.join(root, "usr", "share", "doc",
                                                             "avi-relabel")))
                run(["rpm", "--root", root, "-e", "avi-relabel"])
                # Only rpm's own database is left, and the folders the system's own
                # filesystem package holds: none that would be a file manager's.
                database_folders = {os.path.dirname(f) for f in database}
                left = [f for f in self.files_below(root)
                        if os.path.dirname(f) not in database_folders]
                self.assertEqual(left, [], "files left after rpm -e")
                # The database's folders and those above them are rpm's.
                rpms = {"."}
                for folder in database_folders:
                    while folder and folder not in rpms:
                        rpms.add(folder)
                        folder = os.path.dirname(folder)
                folders = sorted(os.path.relpath(folder, root) for folder, _, _ in os.walk(root))
                self.assertEqual([f for f in folders if f not in rpms | SYSTEM_FOLDERS], [],
                                 "folders left after rpm -e")

    def test_every_package_of_a_processor_holds_the_same_program(self):
        # The tar.gz, the .deb, the .rpm, the Arch package and the container image: no
        # packaging tool changes the program on its way in.
        for processor in TAR_PROCESSORS:
            with self.subTest(processor=processor):
                tar = os.path.join(self.unpacked("avi-relabel-%s-linux-%s.tar.gz" % (
                    options.version, processor)), "avi-relabel-%s-linux-%s" % (
                    options.version, processor), "bin", "avi-relabel")
                with open(tar, "rb") as f:
                    program = f.read()
                others = {}
                for deb, of in DEB_PROGRAMS.items():
                    if of == processor:
                        name = "avi-relabel_%s_%s.deb" % (options.version, deb)
                        others[name] = os.path.join(self.unpacked(name), "usr/bin/avi-relabel")
                if processor in RPM_PROCESSORS:
                    name = "avi-relabel-%s-1.%s.rpm" % (options.version, processor)
                    folder = os.path.join(self.dir, "rpm-" + processor)
                    if not os.path.isdir(folder):
                        os.makedirs(folder)
                        subprocess.run("rpm2cpio '%s' | cpio -idm --quiet"
                                       % os.path.abspath(self.path(name)),
                                       shell=True, cwd=folder, check=True)
                    others[name] = os.path.join(folder, "usr/bin/avi-relabel")
                    name = "avi-relabel-%s-1-%s.pkg.tar.zst" % (options.version, processor)
                    folder = os.path.join(self.dir, "arch-" + processor)
                    if not os.path.isdir(folder):
                        os.makedirs(folder)
                        run(["bsdtar", "-xf", os.path.abspath(self.path(name)), "-C", folder])
                    others[name] = os.path.join(folder, "usr/bin/avi-relabel")
                for name, path in others.items():
                    with open(path, "rb") as f:
                        self.assertTrue(f.read() == program, "%s holds another program" % name)
                self.assertEqual(len(others), {"arm": 2, "x86_64": 3, "i686": 3,
                                               "aarch64": 3, "riscv64": 3}[processor])
                self.assertFalse(b" .comment " in run(["readelf", "-S", "-W", tar]),
                                 "the program keeps the compilers' .comment section")

    def test_each_arch_package_holds_the_files_of_the_tar_gz_and_the_licence(self):
        maintainer = re.search(r'set\(AVI_RELABEL_MAINTAINER "([^"]*)"',
                               open(os.path.join(options.source_dir, "CMakeLists.txt")).read())
        for processor in ARCH_PROCESSORS:
            with self.subTest(processor=processor):
                package = self.path("avi-relabel-%s-1-%s.pkg.tar.zst" % (options.version,
                                                                         processor))
                info = dict(line.split(" = ", 1) for line in
                            run(["bsdtar", "-xOf", package, ".PKGINFO"], text=True).splitlines()
                            if " = " in line)
                self.assertEqual((info["pkgname"], info["pkgver"], info["arch"], info["license"]),
                                 ("avi-relabel", options.version + "-1", processor,
                                  STATIC_LICENSE))
                self.assertEqual(info["builddate"], commit_time(options.source_dir))
                self.assertEqual(info["packager"], maintainer.group(1))
                listing = run(["bsdtar", "-tvf", package, "--numeric-owner"],
                              text=True).splitlines()
                files = sorted(line.split()[-1] for line in listing if line.startswith("-")
                               and not line.split()[-1].startswith("."))
                self.assertEqual(files, sorted(["usr/" + f for f in LINUX_FILES] +
                                               ["usr/share/licenses/avi-relabel/LICENSE",
                                                "usr/share/licenses/avi-relabel/THIRD-PARTY-NOTICES"]))
                for line in listing:
                    mode, owner, group, path = line.split()[0], line.split()[2], \
                        line.split()[3], line.split()[-1]
                    self.assertEqual((owner, group), ("0", "0"), path)
                    executable = mode[0] == "d" or path == "usr/bin/avi-relabel"
                    self.assertEqual(mode[1:], "rwxr-xr-x" if executable else "rw-r--r--", path)

    def test_each_arch_package_installs_with_pacman_into_an_empty_root(self):
        for processor in ARCH_PROCESSORS:
            with self.subTest(processor=processor):
                package = self.path("avi-relabel-%s-1-%s.pkg.tar.zst" % (options.version,
                                                                         processor))
                root = tempfile.mkdtemp(prefix="avi-relabel-pacman-root-")
                self.addCleanup(shutil.rmtree, root, True)
                database = os.path.join(root, "var", "lib", "pacman")
                os.makedirs(database)
                pacman = ["pacman", "--root", root, "--dbpath", database, "--arch", processor,
                          "--noconfirm"]
                run(pacman + ["-U", package])
                self.assertIn("0 altered files", run(pacman + ["-Qkk", "avi-relabel"], text=True))
                self.assertEqual(run(pacman + ["-Q", "avi-relabel"], text=True),
                                 "avi-relabel %s-1\n" % options.version)
                program = os.path.join(root, "usr", "bin", "avi-relabel")
                self.assert_relabels(QEMU.get(processor, []) + [program], program)
                run(pacman + ["-R", "avi-relabel"])
                self.assertEqual([f for f in self.files_below(root) if not
                                  f.startswith(os.path.join("var", "lib", "pacman"))], [])

    def msi_table(self, msi, table):
        """The rows of one table of an installer, each a list of its columns."""
        text = run(["msiinfo", "export", msi, table], text=True)
        return [line.split("\t") for line in text.splitlines()[3:]]

    def test_each_msi_has_the_one_upgrade_code_and_a_product_code_from_its_version(self):
        # Both processors' installers are one family, which also replaces the 32-bit
        # family of 1.5.0 and before, and finds a newer version without replacing it.
        family, family_32 = "{6E0B2B44-5C55-4F52-9E5B-8D1F0A6C7A31}", \
            "{A3C8D0F1-2E6B-4B7C-8F90-1D2E3F4A5B61}"
        for processor in WINDOWS:
            with self.subTest(processor=processor):
                msi = self.path("avi-relabel-%s-windows-%s.msi" % (options.version, processor))
                properties = dict(row[:2] for row in self.msi_table(msi, "Property"))
                self.assertEqual(properties["UpgradeCode"], family)
                # Code, lowest, highest, language, attributes, features, property: 256
                # takes the lowest in, 512 the highest, 2 makes a row detect only.
                self.assertEqual(sorted(self.msi_table(msi, "Upgrade")), sorted([
                    [family, "0.0.0", options.version, "", "768", "", "REPLACEDPRODUCTS"],
                    [family, options.version, "", "", "2", "", "NEWERVERSIONFOUND"],
                    [family_32, "0.0.0", options.version, "", "256", "", "REPLACEDPRODUCTS32"]]))
                self.assertEqual(set(properties["SecureCustomProperties"].split(";")),
                                 {"REPLACEDPRODUCTS", "NEWERVERSIONFOUND", "REPLACEDPRODUCTS32"})
                [condition] = self.msi_table(msi, "LaunchCondition")
                self.assertEqual(condition, ["NOT NEWERVERSIONFOUND OR Installed",
                                             "A newer version of avi-relabel is already "
                                             "installed. Remove it first (Apps, or Programs "
                                             "and Features) to install this one."])
                self.assertEqual(properties["ProductVersion"], options.version)
                product = uuid.uuid5(uuid.NAMESPACE_URL, "avi-relabel/product/%s/%s"
                                     % (options.version, processor))
                self.assertEqual(properties["ProductCode"], "{%s}" % str(product).upper())
                summary = run(["msiinfo", "suminfo", msi], text=True)
                built = time.asctime(time.gmtime(int(commit_time(options.source_dir))))
                self.assertIn("Created: %s\n" % built, summary)

    def wine_prefix(self):
        """A fresh Wine folder of the test's own. Returns a function that runs a Wine
        program there (its words, lang= the locale) and gives its finished process,
        and the folder's drive C:."""
        prefix = tempfile.mkdtemp(prefix="avi-relabel-msi-wine-")
        self.addCleanup(shutil.rmtree, prefix, True)
        # Wine quiet and without its offer of engines, as setUpClass set it.
        environment = dict(os.environ, WINEPREFIX=prefix)

        def wine(*words, lang="C.UTF-8"):
            ran = subprocess.run(["wine"] + list(words), capture_output=True, timeout=300,
                                 env=dict(environment, LANG=lang, LC_ALL=lang), cwd=prefix)
            # What an installer did is seen by the next program only once Wine has
            # written its registry.
            subprocess.run(["wineserver", "-w"], env=environment)
            return ran
        self.addCleanup(subprocess.run, ["wineserver", "-k"], env=environment)
        wine("wineboot", "--init")
        return wine, os.path.join(prefix, "drive_c")

    def installed_entries(self, wine):
        """The installed-programs entries named avi-relabel, by product code, each a
        dict of its values, from the 64-bit and the 32-bit view of the registry."""
        entries = {}
        for view in ("/reg:64", "/reg:32"):
            shown = wine("reg", "query", r"HKLM\Software\Microsoft\Windows\CurrentVersion"
                         r"\Uninstall", "/s", view).stdout.decode(errors="replace")
            for block in re.split(r"\r?\n(?=HKEY_)", shown):
                values = dict(re.findall(r"^    (\S+)    REG_\w+    ?(.*?)\r?$", block, re.M))
                if values.get("DisplayName") == "avi-relabel":
                    entries[block.split(None, 1)[0].rsplit("\\", 1)[-1]] = values
        return entries

    def msi(self, processor, version=None):
        return os.path.abspath(self.path("avi-relabel-%s-windows-%s.msi"
                                         % (version or options.version, processor)))

    def test_each_msi_installs_under_wine_and_its_removal_leaves_nothing(self):
        # Installed, the program relabels a file from a console window through the
        # PATH; the right-click entry is German where the user's language is, and
        # names the program's own string for Explorer; the installed-programs entry
        # tells its folder, size and guide; the guides are an installed program's;
        # uninstalled, every file, link and entry is gone.
        wine, drive = self.wine_prefix()
        before = set(self.files_below(drive))
        environment_key = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
        first_path = re.search(r"PATH\s+REG_EXPAND_SZ\s+(.*?)\r?$", wine(
            "reg", "query", environment_key, "/v", "PATH").stdout.decode(), re.M).group(1)
        menu = r"HKLM\Software\Classes\SystemFileAssociations\.avi\shell\avi-relabel"
        for processor, folder in (("x86_64", "Program Files"), ("i686", "Program Files (x86)")):
            for lang, entry in (("C.UTF-8", "Relabel as XVID"),
                                ("de_DE.UTF-8", "Als XVID kennzeichnen")):
                with self.subTest(processor=processor, language=lang):
                    msi = self.msi(processor)
                    self.assertEqual(wine("msiexec", "/i", msi, "/qn", lang=lang).returncode, 0)
                    installed = os.path.join(drive, folder, "avi-relabel")
                    self.assertEqual(sorted(os.listdir(installed)), WINDOWS_FILES)
                    shown = wine("reg", "query", menu, "/s", lang=lang).stdout.decode(errors="replace")
                    self.assertIn("REG_SZ    %s" % entry, shown)
                    self.assertIn(r'"C:\%s\avi-relabel\avi-relabel.exe" "%%1"' % folder, shown)
                    self.assertIn(r"MUIVerb    REG_SZ    @C:\%s\avi-relabel\avi-relabel.exe,-1"
                                  % folder, shown)
                    # No Send to link: the guides tell each user how to add one.
                    self.assertEqual([f for f in self.files_below(drive) if "SendTo" in f
                                      and "avi-relabel" in f], [])
                    [values] = self.installed_entries(wine).values()
                    place = "C:\\%s\\avi-relabel\\" % folder
                    size = sum(os.path.getsize(os.path.join(installed, f)) for f in WINDOWS_FILES)
                    self.assertEqual((values["DisplayVersion"], values["NoModify"],
                                      values["InstallLocation"], values["HelpLink"],
                                      values["ReadMe"], values["Size"]),
                                     (options.version, "0x1", place, place + "README.txt",
                                      place + "README.txt", str((size + 1023) // 1024)))
                    self.assert_installed_guides(installed)
                    # The machine's PATH keeps every entry it had, in its order, and
                    # gains the program's folder.
                    now = re.search(r"PATH\s+REG_EXPAND_SZ\s+(.*?)\r?$", wine(
                        "reg", "query", environment_key, "/v", "PATH").stdout.decode(),
                        re.M).group(1)
                    entries = [e for e in now.split(";") if e]
                    self.assertEqual([e for e in entries if "avi-relabel" not in e],
                                     [e for e in first_path.split(";") if e], now)
                    self.assertEqual(len([e for e in entries if "avi-relabel" in e]), 1, now)
                    # A new console finds the program on the PATH.
                    film = os.path.join(os.path.dirname(drive), "film.avi")
                    with open(film, "wb") as f:
                        f.write(avi_bytes())
                    ran = wine("cmd", "/c", "avi-relabel.exe film.avi <nul", lang=lang)
                    self.assertEqual(ran.stdout, Program("x", line_end=b"\r\n", encoding="cp850")
                                     .screen((CHANGED, b"film.avi")), ran.stderr)
                    with open(film, "rb") as f:
                        self.assertTrue(f.read() == relabelled(avi_bytes()))
                    os.remove(film)
                    self.assertEqual(wine("msiexec", "/x", msi, "/qn", lang=lang).returncode, 0)
                    self.assertEqual(sorted(set(self.files_below(drive)) - before), [])
                    self.assertNotEqual(wine("reg", "query", menu).returncode, 0)
                    self.assertEqual(self.installed_entries(wine), {})
                    path = wine("reg", "query", environment_key, "/v", "PATH").stdout
                    self.assertNotIn(b"avi-relabel", path)
                    # Wine's removal of the entry leaves its separator (Windows' does
                    # not), and Wine's cmd then searches no folder after an empty one:
                    # the next round starts from the PATH of a fresh Wine.
                    wine("reg", "add", environment_key, "/v", "PATH", "/t", "REG_EXPAND_SZ",
                         "/d", first_path, "/f")

    def assert_installed_guides(self, installed):
        """The guides in the folder installed tell an installed program's use and none
        of the ZIP's steps, with the program's German and English menu entry."""
        for guide, menu, removal, zip_step, send_to in (
                ("README.txt", '"Relabel as XVID"', '"Uninstall"', "Extract the ZIP",
                 "Each user adds it once: type shell:sendto"),
                ("LIESMICH.txt", '"Als XVID kennzeichnen"', '"Deinstallieren"',
                 "Entpacken Sie die ZIP-Datei", "Jeder Benutzer trägt es einmal ein")):
            with open(os.path.join(installed, guide), "rb") as f:
                text = f.read()
            self.assertTrue(text.startswith(b"\xef\xbb\xbf"), guide)
            self.assertNotIn(b"\n", text.replace(b"\r\n", b""), guide)
            text = text.decode("utf-8-sig")
            for said in (menu, removal, 'avi-relabel.exe "a b.avi"', send_to, " 15 "):
                self.assertIn(" ".join(said.split()), " ".join(text.split()), guide)
            for zip_only in (zip_step, "{", "@PROJECT_VERSION@"):
                self.assertNotIn(zip_only, text, guide)

    def installer_a_patch_version_higher(self, processor):
        """The installer of this release's ZIP for processor renamed one patch version
        higher (the program inside is the same), made by scripts/make-msi."""
        major, minor, patch = options.version.split(".")
        newer = "%s.%s.%d" % (major, minor, int(patch) + 1)
        old_name = "avi-relabel-%s-windows-%s" % (options.version, processor)
        new_name = "avi-relabel-%s-windows-%s" % (newer, processor)
        folder = os.path.join(self.dir, "newer")
        os.makedirs(folder, exist_ok=True)
        with zipfile.ZipFile(self.path(old_name + ".zip")) as source, \
                zipfile.ZipFile(os.path.join(folder, new_name + ".zip"), "w") as target:
            for entry in source.infolist():
                data = source.read(entry)
                entry.filename = entry.filename.replace(old_name, new_name, 1)
                target.writestr(entry, data)
        # From the folder of the ZIP, with paths relative to it, as a maintainer may.
        run([os.path.join(options.source_dir, "scripts", "make-msi"),
             new_name + ".zip", new_name + ".msi"], cwd=folder,
            env=dict(os.environ, SOURCE_DATE_EPOCH=commit_time(options.source_dir)))
        return newer, os.path.join(folder, new_name + ".msi")

    def installer_of_the_old_32_bit_family(self):
        """This release's 32-bit installer made into one of 1.5.0's 32-bit family: that
        family's upgrade code, version 1.5.0, a product and package code of its own, and
        no upgrade rows or launch condition, as 1.5.0's own had none that matter here."""
        folder = os.path.join(self.dir, "old-family")
        os.makedirs(folder, exist_ok=True)
        msi = os.path.join(folder, "avi-relabel-1.5.0-windows-i686.msi")
        shutil.copyfile(self.msi("i686"), msi)
        product, package = ("{%s}" % str(uuid.uuid5(
            uuid.NAMESPACE_URL, "avi-relabel/%s/1.5.0/i686" % kind)).upper()
            for kind in ("product", "package"))
        updates = {"UpgradeCode": "{A3C8D0F1-2E6B-4B7C-8F90-1D2E3F4A5B61}",
                   "ProductVersion": "1.5.0", "ProductCode": product}
        queries = ["UPDATE `Property` SET `Value` = '%s' WHERE `Property` = '%s'" % (value, name)
                   for name, value in updates.items()]
        queries += ["DELETE FROM `Upgrade`", "DELETE FROM `LaunchCondition`"]
        run(["msibuild", msi] + [word for query in queries for word in ("-q", query)])
        run(["msibuild", msi, "-s", "avi-relabel 1.5.0", "the avi-relabel developers",
             "Intel;1033", package])
        return msi

    def test_the_installers_replace_each_other_upgrade_and_refuse_a_downgrade_under_wine(self):
        # One program at a time: the other processor's installer replaces it, and the
        # right-click command names the one installed; a newer version
        # replaces it, also one of 1.5.0's 32-bit family; an older one is refused and
        # leaves the newer in place; the last removal leaves nothing. Each sequence in
        # a Wine folder of its own.
        menu = r"HKLM\Software\Classes\SystemFileAssociations\.avi\shell\avi-relabel\command"
        folders = {"x86_64": "Program Files", "i686": "Program Files (x86)"}
        newer, newer_msi = self.installer_a_patch_version_higher("x86_64")
        old_family_msi = self.installer_of_the_old_32_bit_family()

        def assert_installed(wine, drive, processor, version):
            entries = self.installed_entries(wine)
            self.assertEqual([e["DisplayVersion"] for e in entries.values()], [version])
            program = r"C:\%s\avi-relabel\avi-relabel.exe" % folders[processor]
            shown = wine("reg", "query", menu, "/ve").stdout.decode(errors="replace")
            self.assertIn('"%s" "%%1"' % program, shown)
            self.assertTrue(os.path.isfile(os.path.join(drive, folders[processor],
                                                        "avi-relabel", "avi-relabel.exe")))
            other = [p for p in folders if p != processor][0]
            self.assertFalse(os.path.exists(os.path.join(drive, folders[other], "avi-relabel")))
            path = wine("reg", "query", r"HKLM\System\CurrentControlSet\Control\Session Manager"
                        r"\Environment", "/v", "PATH").stdout.decode(errors="replace")
            self.assertEqual(path.count("avi-relabel"), 1, path)

        sequences = [
            ("x86_64 then i686", [("/i", self.msi("x86_64"), 0, ("x86_64", options.version)),
                                  ("/i", self.msi("i686"), 0, ("i686", options.version)),
                                  ("/x", self.msi("i686"), 0, None)]),
            ("i686 then x86_64", [("/i", self.msi("i686"), 0, ("i686", options.version)),
                                  ("/i", self.msi("x86_64"), 0, ("x86_64", options.version)),
                                  ("/x", self.msi("x86_64"), 0, None)]),
            ("upgrade and downgrade", [("/i", self.msi("x86_64"), 0, ("x86_64", options.version)),
                                       ("/i", newer_msi, 0, ("x86_64", newer)),
                                       ("/i", self.msi("x86_64"), 1603, ("x86_64", newer)),
                                       ("/i", self.msi("i686"), 1603, ("x86_64", newer)),
                                       ("/x", newer_msi, 0, None)]),
            ("1.5.0's 32-bit family, then x86_64",
             [("/i", old_family_msi, 0, ("i686", "1.5.0")),
              ("/i", self.msi("x86_64"), 0, ("x86_64", options.version)),
              ("/x", self.msi("x86_64"), 0, None)]),
        ]
        for name, steps in sequences:
            with self.subTest(sequence=name):
                wine, drive = self.wine_prefix()
                before = set(self.files_below(drive))
                for action, msi, status, expected in steps:
                    done = wine("msiexec", action, msi, "/qn")
                    # A Linux exit status keeps the low 8 bits of Windows' (1603: 67).
                    self.assertEqual(done.returncode, status & 0xFF,
                                     "msiexec %s %s" % (action, os.path.basename(msi)))
                    if expected:
                        assert_installed(wine, drive, *expected)
                self.assertEqual(self.installed_entries(wine), {})
                self.assertNotEqual(wine("reg", "query", menu).returncode, 0)
                self.assertEqual(sorted(set(self.files_below(drive)) - before), [])

    def test_each_msi_meets_the_validators_rules_its_tables_show(self):
        # The rules of Windows Installer's validator (ICE) that the tables show, as
        # dist/windows/avi-relabel.wxs notes them.
        user_folders = {"SendToFolder", "AppDataFolder", "LocalAppDataFolder",
                        "DesktopFolder", "StartMenuFolder", "ProgramMenuFolder",
                        "PersonalFolder", "StartupFolder", "FavoritesFolder", "TempFolder"}
        guid = re.compile(r"\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}")
        for processor in WINDOWS:
            with self.subTest(processor=processor):
                msi = self.msi(processor)
                files = self.msi_table(msi, "File")
                hashes = self.msi_table(msi, "MsiFileHash")
                components = self.msi_table(msi, "Component")
                registry = self.msi_table(msi, "Registry")
                directories = self.msi_table(msi, "Directory")
                properties = dict((row[0], row[1]) for row in self.msi_table(msi, "Property"))
                # ICE60: a versioned file has a language, and no hash (which is for
                # unversioned files alone).
                versioned = {row[0] for row in files if row[4]}
                self.assertEqual(versioned, {"Program"})
                self.assertTrue(all(row[5] for row in files if row[4]))
                self.assertEqual([row[0] for row in hashes if row[0] in versioned], [])
                self.assertEqual({row[0] for row in hashes}, {row[0] for row in files} - versioned)
                # ICE38, 43, 57, 64, 91: nothing per-user: no HKCU value (root 1), no
                # shortcut, no folder of a user's profile.
                self.assertEqual([row for row in registry if row[1] == "1"], [])
                self.assertEqual(self.msi_table(msi, "Shortcut"), [])
                names = {row[0] for row in directories}
                self.assertEqual(names & user_folders, set())
                self.assertEqual([row for row in self.msi_table(msi, "RemoveFile")], [])
                # ICE03: component codes are GUIDs as the installer writes them; each
                # component's key path is one of its own rows.
                for component, code, _, _, _, key in components:
                    self.assertRegex(code, guid)
                    owned = ({row[0] for row in files if row[1] == component} |
                             {row[0] for row in registry if row[5] == component})
                    self.assertIn(key, owned, component)
                # ICE61: the action properties are secure.
                self.assertEqual(set(properties["SecureCustomProperties"].split(";")),
                                 {row[6] for row in self.msi_table(msi, "Upgrade")})
                # ICE69: no value names a file of another component.
                self.assertEqual([row for row in registry if "[#" in row[4] or "[$" in row[4]], [])

    def test_each_msi_gives_the_programs_file_version(self):
        for processor in WINDOWS:
            with self.subTest(processor=processor):
                [row] = [r for r in self.msi_table(self.msi(processor), "File")
                         if r[0] == "Program"]
                self.assertEqual(row[4:6], [options.version + ".0", "1033"])
                # As the program's version resource gives it, and its German and
                # English menu strings, which the MUIVerb names.
                program = os.path.join(self.unpacked("avi-relabel-%s-windows-%s.zip" % (
                    options.version, processor)), "avi-relabel-%s-windows-%s" % (
                    options.version, processor), "avi-relabel.exe")
                resources = run(["x86_64-w64-mingw32-windres", "-i", program, "-O", "rc"],
                                text=True)
                self.assertIn("FILEVERSION %s, 0" % options.version.replace(".", ", "), resources)
                self.assertRegex(resources, r'LANGUAGE 0, 0\s+STRINGTABLE\s+BEGIN\s+'
                                 r'1, "Relabel as XVID"')
                self.assertRegex(resources, r'LANGUAGE 7, 0\s+STRINGTABLE\s+BEGIN\s+'
                                 r'1, "Als XVID kennzeichnen"')

    @staticmethod
    def files_below(root):
        """Every file (not folder) below root, as a path relative to it."""
        return [os.path.relpath(os.path.join(folder, name), root)
                for folder, _, names in os.walk(root) for name in names]

    def test_the_armhf_program_runs_on_a_raspberry_pi_1_and_zero(self):
        # Their ARMv6 processor (arm1176) reports armhf and takes armhf packages.
        name = "avi-relabel_%s_armhf.deb" % options.version
        program = os.path.join(self.unpacked(name), "usr", "bin", "avi-relabel")
        self.assert_relabels(["qemu-arm", "-cpu", "arm1176", program], program)

    def test_lintian_finds_nothing_in_any_deb_but_the_static_program_it_is_told_of(self):
        debs = [self.path(n) for n in release_files(options.version) if n.endswith(".deb")]
        proc = subprocess.run(["lintian", "--tag-display-limit", "0"] + debs,
                              capture_output=True, text=True)
        findings = [line for line in proc.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(findings, [])
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        # What is overridden, and the reason lintian shows with it.
        shown = subprocess.run(["lintian", "--tag-display-limit", "0", "--show-overrides"] + debs,
                               capture_output=True, text=True).stdout
        # lintian takes a static-pie program for a shared library lacking its libraries.
        expected = ["O: avi-relabel: %s [usr/bin/avi-relabel]" % (
            "shared-library-lacks-prerequisites" if DEB_PROGRAMS[deb] in STATIC_PIE
            else "statically-linked-binary") for deb in sorted(DEB_PROGRAMS)]
        self.assertEqual(sorted(line for line in shown.splitlines()
                                if line[:2] in ("E:", "W:", "O:")), sorted(expected))
        self.assertIn("N: The program is linked statically on purpose: it needs no library",
                      shown)

    def test_the_deb_holds_the_licence_and_a_manual_page(self):
        folder = self.unpacked("avi-relabel_%s_amd64.deb" % options.version)
        with open(os.path.join(folder, "usr/share/doc/avi-relabel/copyright")) as f:
            copyright_file = f.read()
        self.assertIn("License: Expat\n MIT License\n .\n Copyright (c) 2026", copyright_file)
        # The static program's libraries and their licences, for a system that keeps only
        # copyright files: the texts common-licenses has by their paths, the exception whole.
        paragraphs = copyright_file.split("\n\n")
        self.assertIn("Files: usr/bin/avi-relabel", paragraphs[2])
        self.assertIn("License: Expat and LGPL-2.1+ and GPL-3+ with GCC-exception-3.1 exception",
                      paragraphs[2])
        self.assertIn("/usr/share/common-licenses/LGPL-2.1.", paragraphs[3])
        self.assertTrue(paragraphs[4].startswith("License: GPL-3+ with GCC-exception-3.1"))
        for words in ("GCC RUNTIME LIBRARY EXCEPTION", "Version 3.1, 31 March 2009",
                      "requirements of the license of GCC.",
                      "/usr/share/common-licenses/GPL-3."):
            self.assertIn(words, paragraphs[4])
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
                    # As Notepad shows plain text: CR LF.
                    with open(os.path.join(options.source_dir, "LICENSE"), "rb") as f:
                        self.assertEqual(z.read(top + "/LICENSE.txt"),
                                         f.read().replace(b"\n", b"\r\n"))
                program = os.path.join(self.unpacked(name), top, "avi-relabel.exe")
                self.assertIn("file format " + file_format,
                              run(["x86_64-w64-mingw32-objdump", "-f", program], text=True))
                self.assert_relabels(["wine", program], program)


if __name__ == "__main__":
    options, argv = parse_options()
    unittest.main(argv=argv, verbosity=2)
