"""The package repositories of scripts/publish-repositories, as users take them: two
signed releases made here (this version, and the next one that scripts/new-version
makes in a copy), published and served on 127.0.0.1; apt in a Debian 12 root, dnf,
zypper and pacman in roots of their own, each set up as the README's "Updates" tells
users, install the first, upgrade to the second and remove it; a repository changed
after it was signed is refused. And what the script refuses before it writes anything.

Usage: check_repositories.py --source-dir DIR --release-files DIR --version VERSION
                             [unittest options]
The Debian 12 root is made once from the Debian mirror this machine's apt sources
name, kept in build/debian-bookworm-curl of the source folder, and copied for the case.
"""

import concurrent.futures
import functools
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from check_readme import section  # noqa: E402
from debian_root import debian_root, run_in_root  # noqa: E402
from release_folder import parse_options  # noqa: E402
from source_tree import copy_source_tree  # noqa: E402

options = None


def run(command, **kwargs):
    """Runs command, which must end with status 0 within 20 minutes; returns its output."""
    proc = subprocess.run(command, capture_output=True, timeout=1200, **kwargs)
    if proc.returncode != 0:
        raise AssertionError("%s ended with %d:\n%s\n%s" % (
            " ".join(command), proc.returncode, proc.stdout[-3000:], proc.stderr[-3000:]))
    return proc.stdout


def code_blocks(text):
    """The indented code blocks of text, each a list of its lines."""
    blocks, block = [], []
    for line in text.splitlines() + [""]:
        if line.startswith("    "):
            block.append(line[4:])
        elif line.strip() == "" and block:
            blocks.append(block)
            block = []
    return blocks


def next_version(version):
    major, minor, patch = version.split(".")
    return "%s.%s.%d" % (major, minor, int(patch) + 1)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    """Serves every file whole. The stock handler answers 304 Not Modified when a
    file's time, in whole seconds, is not after the client's If-Modified-Since, so
    an index published again within the second a manager fetched it would be kept
    stale by that manager."""

    def send_head(self):
        del self.headers["If-Modified-Since"]
        return super().send_head()

    def log_message(self, *args):
        pass


class RepositoryCase(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="avi-relabel-repositories-")
        os.chmod(cls.dir, 0o755)
        cls.gnupg = os.path.join(cls.dir, "gnupg")
        os.mkdir(cls.gnupg, 0o700)
        cls.key = cls.make_key("avi-relabel test archive <archive@test.invalid>")
        cls.next = next_version(options.version)
        cls.releases = cls.make_releases()
        # Everything published below served/NAME, at URL/NAME.
        cls.served = os.path.join(cls.dir, "served")
        os.mkdir(cls.served)
        cls.server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(QuietHandler, directory=cls.served))
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.url = "http://127.0.0.1:%d" % cls.server.server_address[1]
        with open(os.path.join(options.source_dir, "README.md"), encoding="utf-8") as f:
            cls.readme = f.read()

    @classmethod
    def make_releases(cls):
        """The two signed releases, built side by side: {version: release folder}."""
        commit = subprocess.run(["git", "rev-parse", "HEAD"], cwd=options.source_dir,
                                capture_output=True, text=True, check=True).stdout.strip()
        when = subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=options.source_dir,
                              capture_output=True, text=True, check=True).stdout.strip()
        env = dict(cls.signing_env(), SOURCE_COMMIT=commit, SOURCE_DATE_EPOCH=when)
        copies = {}
        for version in (options.version, cls.next):
            copy = os.path.join(cls.dir, "sources-" + version)
            copy_source_tree(options.source_dir, copy)
            if version != options.version:
                run(["scripts/new-version", version], cwd=copy)
            copies[version] = copy
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            list(pool.map(lambda copy: run(["scripts/release"], cwd=copy, env=env),
                          copies.values()))
        return {version: os.path.join(copy, "build", "release-files")
                for version, copy in copies.items()}

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        subprocess.run(["gpgconf", "--kill", "all"], env=cls.signing_env())
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def make_key(cls, user):
        """A new signing key without a passphrase in the test's keyring; its fingerprint."""
        env = dict(os.environ, GNUPGHOME=cls.gnupg)
        run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", user, "ed25519", "sign",
             "never"], env=env)
        listing = run(["gpg", "--batch", "--with-colons", "--list-secret-keys", user],
                      env=env, text=True)
        return re.search(r"^fpr:+([0-9A-F]{40}):", listing, re.M).group(1)

    @classmethod
    def signing_env(cls, key=None):
        return dict(os.environ, GNUPGHOME=cls.gnupg, AVI_RELABEL_GPG_KEY=key or cls.key)

    def publish(self, name, versions, env=None):
        """Publishes the releases of versions into served/name; returns the finished
        process and the address the repositories are served at."""
        url = "%s/%s" % (self.url, name)
        proc = subprocess.run(
            [os.path.join(options.source_dir, "scripts", "publish-repositories"), "--url", url,
             "--out", os.path.join(self.served, name)] +
            [v if os.path.isabs(v) else self.releases[v] for v in versions],
            env=env or self.signing_env(), capture_output=True, text=True, timeout=600)
        return proc, url

    def published(self, name, versions):
        proc, url = self.publish(name, versions)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        return url

    def readme_steps(self, marker, url):
        """The README's "Updates" code block that holds marker, each line with URL filled
        in; and the commands the text after the block gives in backticks for an update."""
        text = section(self.readme, "Updates")
        blocks = [b for b in code_blocks(text) if any(marker in line for line in b)]
        self.assertEqual(len(blocks), 1, "one block for %s" % marker)
        after = text.split("\n".join("    " + line for line in blocks[0]), 1)[1]
        update = re.search(r"`(sudo [^`]+)` (?:then )?brings? a new version", after)
        self.assertIsNotNone(update, "no update command after the %s block" % marker)
        return [line.replace("URL", url) for line in blocks[0]], update.group(1)

    def readme_removal(self, manager):
        """The README's command that removes the package with manager."""
        found = re.findall(r"`(sudo %s [^`]*(?:remove|-e|-R) avi-relabel)`" % manager,
                           self.readme)
        self.assertEqual(len(found), 1, manager)
        return found[0]

    def readme_version_query(self, manager):
        """The README's command that shows the installed version with manager."""
        found = re.findall(r"`(%s -[sqQ] avi-relabel)`" % manager, self.readme)
        self.assertEqual(len(found), 1, manager)
        return found[0].split()

    def tamper(self, path, old, new):
        with open(path, "rb") as f:
            data = f.read()
        self.assertIn(old, data)
        os.remove(path)  # the published file may be a link of the release's
        with open(path, "wb") as f:
            f.write(data.replace(old, new, 1))

    def assert_all_gone(self, root, files):
        self.assertTrue(files)
        left = [name for name in files if os.path.lexists(os.path.join(root, name.lstrip("/")))
                and not os.path.isdir(os.path.join(root, name.lstrip("/")))]
        self.assertEqual(left, [])

    # What the script refuses.

    def linked_copy(self, version, name):
        """A copy of the release of version in self.dir/name, its files hard links."""
        copy = os.path.join(self.dir, name)
        os.mkdir(copy)
        for entry in os.listdir(self.releases[version]):
            os.link(os.path.join(self.releases[version], entry), os.path.join(copy, entry))
        return copy

    def rewrite(self, path, data):
        os.remove(path)  # a link: the release's own file stays
        with open(path, "wb") as f:
            f.write(data)

    def resign(self, release, key):
        sums = os.path.join(release, "SHA256SUMS")
        names = sorted(n for n in os.listdir(release) if n.startswith(("avi-relabel", "BUILD")))
        self.rewrite(sums, run(["sha256sum", "--"] + names, cwd=release))
        os.remove(sums + ".asc")
        run(["gpg", "--batch", "--local-user", key, "--armor", "--detach-sign", "--output",
             sums + ".asc", sums], env=self.signing_env())

    def test_refuses_without_a_key_an_unsigned_or_changed_release_and_two_of_one_version(self):
        url = self.published("refused", [options.version])
        before = sorted(os.walk(os.path.join(self.served, "refused")))
        other_key = self.make_key("someone else <other@test.invalid>")
        changed = self.linked_copy(options.version, "changed")
        deb = os.path.join(changed, "avi-relabel_%s_amd64.deb" % options.version)
        with open(deb, "rb") as f:
            self.rewrite(deb, f.read() + b"\0")
        differs = self.linked_copy(options.version, "differs")
        self.rewrite(os.path.join(differs, "BUILDINFO.txt"), b"another build\n")
        self.resign(differs, self.key)
        foreign = self.linked_copy(options.version, "foreign")
        self.resign(foreign, other_key)
        no_key = {k: v for k, v in self.signing_env().items() if k != "AVI_RELABEL_GPG_KEY"}
        for releases, env, said in (
                ([options.version], no_key, "AVI_RELABEL_GPG_KEY names no key"),
                ([options.release_files], None, "is not signed (no SHA256SUMS.asc)"),
                ([changed], None, "do not match its SHA256SUMS"),
                ([foreign], None, "is not signed by the key"),
                ([options.version, differs], None,
                 "two releases of %s differ" % options.version)):
            with self.subTest(said=said):
                proc, _ = self.publish("refused", [os.path.abspath(r) if r != options.version
                                                   else r for r in releases], env=env)
                self.assertNotEqual(proc.returncode, 0)
                self.assertIn(said, proc.stderr)
                self.assertEqual(sorted(os.walk(os.path.join(self.served, "refused"))), before)
                self.assertEqual([n for n in os.listdir(self.served) if ".new." in n], [])
        # Only what SHA256SUMS lists is published, and nothing as a link.
        extra = self.linked_copy(options.version, "extra")
        os.link(os.path.join(extra, "avi-relabel_%s_amd64.deb" % options.version),
                os.path.join(extra, "avi-relabel_9.9.9_amd64.deb"))
        # From another folder, with paths relative to it, as a maintainer may.
        proc = subprocess.run(
            [os.path.relpath(os.path.join(options.source_dir, "scripts", "publish-repositories"),
                             self.dir), "--url", url, "--out", os.path.join("served", "extra"),
             "extra"], cwd=self.dir, env=self.signing_env(), capture_output=True, text=True,
            timeout=600)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        published = [os.path.join(folder, name) for folder, _, names
                     in os.walk(os.path.join(self.served, "extra")) for name in names]
        self.assertIn(os.path.join(self.served, "extra", "apt", "pool", "main",
                                   "avi-relabel_%s_amd64.deb" % options.version), published)
        self.assertEqual([p for p in published if "9.9.9" in p or os.path.islink(p)], [])
        # The folder laid out anew may not hold a release given.
        proc = subprocess.run(
            [os.path.join(options.source_dir, "scripts", "publish-repositories"), "--url", url,
             "--out", os.path.dirname(self.releases[options.version]),
             self.releases[options.version]], env=self.signing_env(), capture_output=True,
            text=True, timeout=600)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("which laying it out would delete", proc.stderr)
        self.assertTrue(os.path.isfile(os.path.join(self.releases[options.version],
                                                    "SHA256SUMS")))
        # A setup file takes the address as it stands: an address that would add a line
        # to it is refused.
        bad = subprocess.run(
            [os.path.join(options.source_dir, "scripts", "publish-repositories"), "--url",
             url + "\ngpgcheck=0", "--out", os.path.join(self.served, "refused"),
             self.releases[options.version]], env=self.signing_env(), capture_output=True,
            text=True, timeout=600)
        self.assertNotEqual(bad.returncode, 0)
        self.assertIn("is not an http:// or https:// address", bad.stderr)
        self.assertEqual(sorted(os.walk(os.path.join(self.served, "refused"))), before)

    # apt, dnf, zypper and pacman, each in a root of its own.

    def test_apt_in_debian_12_installs_upgrades_and_removes_and_refuses_a_changed_release(self):
        master = debian_root(options.source_dir, "bookworm", "debian-bookworm-curl", ["curl"])
        root = os.path.join(self.dir, "apt-root")
        run(["cp", "-a", master, root])
        # Only the repository served here: the root's own sources name the mirror.
        os.remove(os.path.join(root, "etc", "apt", "sources.list"))
        url = self.published("apt", [options.version])
        # The Release file is signed twice: inline (InRelease, which apt reads first)
        # and detached (Release.gpg, for the clients that read only that).
        dists = os.path.join(self.served, "apt", "apt", "dists", "stable")
        for signed in (["InRelease"], ["Release.gpg", "Release"]):
            run(["gpg", "--batch", "--verify"] + [os.path.join(dists, n) for n in signed],
                env=dict(os.environ, GNUPGHOME=self.gnupg))
        steps, update = self.readme_steps("/etc/apt/keyrings", url)
        # A user answers apt's question; here -y does.
        yes = lambda line: re.sub(r"\bapt (install|upgrade|remove)\b", r"apt -y \1", line)
        def in_root(lines):
            proc = run_in_root(root, " && ".join(yes(line.replace("sudo ", ""))
                                                  for line in lines),
                               env={"DEBIAN_FRONTEND": "noninteractive"})
            return proc
        def installed():
            # The README's dpkg -s, as a user reads it: its Version line.
            proc = run_in_root(root, " ".join(self.readme_version_query("dpkg")))
            if proc.returncode != 0:
                return None
            [version] = re.findall(r"^Version: (\S+)$", proc.stdout, re.M)
            return version
        proc = in_root(steps)
        self.assertEqual(proc.returncode, 0, proc.stdout[-3000:] + proc.stderr[-3000:])
        self.assertEqual(installed(), options.version)
        files = run_in_root(root, "dpkg -L avi-relabel").stdout.split()
        self.published("apt", [options.version, self.next])
        proc = in_root([update])
        self.assertEqual(proc.returncode, 0, proc.stdout[-3000:] + proc.stderr[-3000:])
        self.assertEqual(installed(), self.next, proc.stdout[-3000:] + proc.stderr[-3000:])
        # Every version published stays installable.
        madison = run_in_root(root, "apt-cache madison avi-relabel").stdout
        self.assertEqual(re.findall(r"avi-relabel \|\s*(\S+) \|", madison),
                         [self.next, options.version])
        proc = in_root([self.readme_removal("apt")])
        self.assertEqual(proc.returncode, 0, proc.stdout[-3000:] + proc.stderr[-3000:])
        self.assertIsNone(installed())
        self.assert_all_gone(root, files)
        # A Release file changed after it was signed: apt takes nothing from it.
        release = os.path.join(self.served, "apt", "apt", "dists", "stable")
        for name in ("Release", "InRelease"):
            self.tamper(os.path.join(release, name), b"Suite: stable", b"Suite: stable-x")
        # apt keeps what it had; from a root without it, nothing can be installed.
        proc = run_in_root(root, "rm -rf /var/lib/apt/lists/* && apt-get update")
        self.assertIn("The following signatures were invalid: BADSIG", proc.stdout + proc.stderr)
        proc = in_root(["apt install avi-relabel"])
        self.assertNotEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIsNone(installed())

    def rpm_version(self, root):
        """The installed version as the README's rpm -q names it (name-version-release.arch)."""
        query = self.readme_version_query("rpm")
        proc = subprocess.run(query[:1] + ["--root", root] + query[1:], capture_output=True,
                              text=True)
        if proc.returncode != 0:
            return None
        return re.fullmatch(r"avi-relabel-([0-9.]+)-1\.(x86_64|i686)\n", proc.stdout).group(1)

    def test_dnf_installs_upgrades_and_removes_and_refuses_a_changed_repomd(self):
        url = self.published("dnf", [options.version])
        steps, update = self.readme_steps("/etc/yum.repos.d", url)
        # x86_64, as this machine is, and i686, whose packages are in rpm/i386.
        for arch, processor in (("x86_64", "x86_64"), ("i686", "i686")):
            with self.subTest(arch=arch):
                self.published("dnf", [options.version])
                root = tempfile.mkdtemp(prefix="dnf-root-", dir=self.dir)
                dnf = ["dnf", "--installroot", root, "--releasever", "40", "--forcearch", arch,
                       "-y"]
                def command(line):
                    words = line.replace("sudo ", "").split()
                    if words[0] == "curl":
                        return [w.replace("/etc/", root + "/etc/", 1) if w.startswith("/etc/")
                                else w for w in words]
                    self.assertEqual(words[0], "dnf")
                    return dnf + words[1:]
                os.makedirs(os.path.join(root, "etc", "yum.repos.d"))
                for line in steps:
                    run(command(line))
                self.assertEqual(self.rpm_version(root), options.version)
                arch_of = subprocess.run(["rpm", "--root", root, "-q", "--qf", "%{ARCH}",
                                          "avi-relabel"], capture_output=True, text=True).stdout
                self.assertEqual(arch_of, processor)
                files = run(["rpm", "--root", root, "-ql", "avi-relabel"], text=True).split()
                self.published("dnf", [options.version, self.next])
                out = run(command(update), text=True)
                self.assertEqual(self.rpm_version(root), self.next, out[-3000:])
                listed = run(dnf + ["--showduplicates", "list", "--available", "avi-relabel"],
                             text=True)
                self.assertEqual(len(re.findall(r"^avi-relabel\.", listed, re.M)), 2, listed)
                run(["rpm", "--root", root] + self.readme_removal("rpm").split()[2:])
                self.assertIsNone(self.rpm_version(root))
                self.assert_all_gone(root, files)
                # A repomd.xml changed after it was signed: dnf takes nothing from it.
                basearch = "i386" if arch == "i686" else arch
                self.tamper(os.path.join(self.served, "dnf", "rpm", basearch, "repodata",
                                         "repomd.xml"), b"<revision>", b"<revision>1")
                proc = subprocess.run(dnf + ["--refresh", "install", "avi-relabel"],
                                      capture_output=True, text=True, timeout=600)
                self.assertNotEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                self.assertIn("repomd.xml GPG signature verification error", proc.stderr)
                self.assertIsNone(self.rpm_version(root))

    def test_zypper_adds_the_repository_installs_upgrades_and_removes(self):
        url = self.published("zypper", [options.version])
        steps, update = self.readme_steps("zypper addrepo", url)
        root = tempfile.mkdtemp(prefix="zypper-root-", dir=self.dir)
        # A user answers zypper's question about the key; here the options do.
        zypper = ["zypper", "--root", root, "--non-interactive", "--gpg-auto-import-keys"]
        def run_line(line):
            """Runs each command of line; returns what they printed."""
            out = b""
            for part in line.split("&&"):
                words = part.replace("sudo ", "").split()
                self.assertEqual(words[0], "zypper")
                out += run(zypper + words[1:])
            return out.decode(errors="replace")
        for line in steps:
            run_line(line)
        self.assertEqual(self.rpm_version(root), options.version)
        files = run(["rpm", "--root", root, "-ql", "avi-relabel"], text=True).split()
        self.published("zypper", [options.version, self.next])
        out = run_line(update)
        self.assertEqual(self.rpm_version(root), self.next, out[-3000:])
        # The README's removal: zypper's own ends here (Debian's rpm keeps its database
        # elsewhere than zypper caches it from), after removing the package.
        run(["rpm", "--root", root] + self.readme_removal("rpm").split()[2:])
        self.assertIsNone(self.rpm_version(root))
        self.assert_all_gone(root, files)

    def test_pacman_demanding_signatures_installs_upgrades_removes_and_refuses_a_changed_db(self):
        url = self.published("pacman", [options.version])
        steps, update = self.readme_steps("pacman-key --add", url)
        root = tempfile.mkdtemp(prefix="pacman-root-", dir=self.dir)
        work = tempfile.mkdtemp(prefix="pacman-download-", dir=self.dir)
        gpgdir = os.path.join(root, "etc", "pacman.d", "gnupg")
        config = os.path.join(root, "etc", "pacman.conf")
        os.makedirs(os.path.join(root, "var", "lib", "pacman"))
        os.makedirs(os.path.dirname(gpgdir))
        with open(config, "w") as f:
            f.write("[options]\nArchitecture = x86_64\n"
                    "SigLevel = Required DatabaseRequired\n")
        run(["pacman-key", "--gpgdir", gpgdir, "--init"])
        self.addCleanup(subprocess.run, ["gpgconf", "--kill", "all"],
                        env=dict(os.environ, GNUPGHOME=gpgdir))
        pacman = ["pacman", "--config", config, "--root", root, "--dbpath",
                  os.path.join(root, "var", "lib", "pacman"), "--gpgdir", gpgdir,
                  "--cachedir", os.path.join(root, "var", "cache", "pacman", "pkg"),
                  "--noconfirm"]
        def run_line(line):
            line = line.replace("sudo ", "").replace("FINGERPRINT", self.key)
            line = line.replace("/etc/pacman.conf", config)
            if line.startswith("pacman-key "):
                line = "pacman-key --gpgdir %s %s" % (gpgdir, line[len("pacman-key "):])
            elif line.startswith("pacman "):
                line = " ".join(pacman) + line[len("pacman"):]
            return subprocess.run(["sh", "-c", line], cwd=work, capture_output=True,
                                  text=True, timeout=600)
        for line in steps:
            proc = run_line(line)
            self.assertEqual(proc.returncode, 0, line + "\n" + proc.stdout + proc.stderr)
        def installed():
            query = self.readme_version_query("pacman")
            proc = subprocess.run(pacman + query[1:], capture_output=True, text=True)
            return proc.stdout.split()[1] if proc.returncode == 0 else None
        self.assertEqual(installed(), options.version + "-1")
        files = [line.split(" ", 1)[1] for line in
                 run(pacman + ["-Ql", "avi-relabel"], text=True).splitlines()]
        self.published("pacman", [options.version, self.next])
        proc = run_line(update)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(installed(), self.next + "-1", proc.stdout + proc.stderr)
        proc = run_line(self.readme_removal("pacman"))
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIsNone(installed())
        self.assert_all_gone(root, files)
        # A database changed after it was signed (-Syy: fetched again whatever the file's
        # time says).
        database = os.path.join(self.served, "pacman", "arch", "x86_64", "avi-relabel.db")
        with open(database, "rb") as f:
            self.rewrite(database, f.read() + b"\0" * 512)
        proc = subprocess.run(pacman + ["-Syy"], capture_output=True, text=True, timeout=600)
        self.assertNotEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("signature", proc.stderr)


if __name__ == "__main__":
    options, rest = parse_options()
    unittest.main(argv=rest, verbosity=2)
