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


def debian_root(source_dir, suite, name, packages=()):
    """A minimal Debian root of suite (bullseye, bookworm) with packages, in
    build/NAME of source_dir; made when it is not there yet. Fails, saying why in plain
    words, when the mirror no longer serves suite."""
    root = os.path.join(source_dir, "build", name)
    if os.path.exists(os.path.join(root, "etc", "debian_version")):
        return root
    shutil.rmtree(root, ignore_errors=True)
    mirror = debian_mirror()
    command = ["debootstrap", "--variant=minbase"]
    if packages:
        command.append("--include=" + ",".join(packages))
    made = subprocess.run(command + [suite, root, mirror], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, timeout=1800)
    if made.returncode != 0:
        shutil.rmtree(root, ignore_errors=True)
        if mirror_serves(mirror, suite) is False:
            raise AssertionError(
                "Debian %s is no longer on the mirror %s that the apt sources name, so no "
                "%s root can be made for this test; take the suite from a mirror that still "
                "serves it (such as Debian's archive) or move the test to the oldest suite "
                "the mirror serves" % (suite, mirror, suite))
        raise AssertionError("debootstrap of %s from %s failed:\n%s"
                             % (suite, mirror, made.stderr[-3000:]))
    return root
