"""Debian roots for the tests, made with debootstrap from the Debian mirror this machine's
apt sources name, and kept under build/ of the source folder between runs."""

import glob
import os
import re
import shutil
import subprocess
import urllib.error
import urllib.request


def debian_mirror():
    """The first Debian mirror this machine's apt sources name (not its security one)."""
    uris = []
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*")):
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        if path.endswith(".sources"):
            uris += [u for line in re.findall(r"^URIs:\s*(.+)$", text, re.M) for u in line.split()]
        elif path.endswith(".list"):
            uris += re.findall(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+\S+", text, re.M)
    mirrors = [u for u in uris if "/debian" in u and "security" not in u]
    if not mirrors:
        raise AssertionError("the apt sources name no Debian mirror")
    return mirrors[0]


def mirror_serves(mirror, suite):
    """Whether the mirror still serves suite (its Release file); None when the mirror
    cannot be asked at all."""
    try:
        with urllib.request.urlopen("%s/dists/%s/Release" % (mirror.rstrip("/"), suite),
                                    timeout=60):
            return True
    except urllib.error.HTTPError as error:
        return error.code != 404
    except OSError:
        return None


def run_in_root(root, script, user=None, env=()):
    """Runs the shell script in the Debian root, with /proc and /dev as a machine has
    them, as root or as user (a uid), with a plain environment and env added; returns the
    finished process, its output as text."""
    become = "setpriv --reuid=%d --regid=%d --clear-groups -- " % (user, user) if user else ""
    variables = " ".join("%s=%s" % item for item in dict(env).items())
    mount = ('mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" || exit 125\n'
             'exec chroot "$1" %senv -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 %s '
             'sh -c "$2"' % (become, variables))
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                           mount, "sh", root, script], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=1800)


def debian_root(source_dir, suite, name, packages=()):
    """A minimal Debian root of suite (bullseye, bookworm) with packages, in
    build/NAME of source_dir; made when it is not there yet. Fails, saying why in plain
    words, when the mirror no longer serves suite."""
    root = os.path.join(source_dir, "build", name)
    if os.path.exists(os.path.join(root, "etc", "avi-relabel-root-done")):
        return root
    shutil.rmtree(root, ignore_errors=True)
    mirror = debian_mirror()
    made = subprocess.run(["debootstrap", "--variant=minbase", suite, root, mirror],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=1800)
    if made.returncode != 0:
        shutil.rmtree(root, ignore_errors=True)
        if mirror_serves(mirror, suite) is False:
            raise AssertionError(
                "Debian %s is no longer on the mirror %s that the apt sources name, so no "
                "%s root can be made for this test; take the suite from a mirror that still "
                "serves it (such as Debian's archive) or move the test to the oldest suite "
                "the mirror serves" % (suite, mirror, suite))
        raise AssertionError("debootstrap of %s from %s failed:\n%s"
                             % (suite, mirror, made.stdout[-3000:]))
    if packages:
        # apt in the root itself orders what debootstrap's --include cannot.
        installed = run_in_root(root, "apt-get install -y -q --no-install-recommends "
                                + " ".join(packages), env={"DEBIAN_FRONTEND": "noninteractive"})
        if installed.returncode != 0:
            shutil.rmtree(root, ignore_errors=True)
            raise AssertionError("installing %s in the %s root failed:\n%s"
                                 % (" ".join(packages), suite, installed.stdout[-3000:]
                                    + installed.stderr[-2000:]))
        run_in_root(root, "apt-get clean")
    with open(os.path.join(root, "etc", "avi-relabel-root-done"), "w"):
        pass
    return root
