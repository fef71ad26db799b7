"""What the checks of the release files share: their command line, and unpacking a
release file."""

import argparse
import subprocess
import sys
import tarfile
import zipfile


def parse_options():
    """Reads --source-dir, --release-files and --version. Returns them, and the argument
    list left for unittest.main."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--release-files", required=True)
    parser.add_argument("--version", required=True)
    options, rest = parser.parse_known_args()
    return options, [sys.argv[0]] + rest


def unpack(path, folder):
    """Unpacks the release file at path, a .deb, a .zip or a .tar.gz, into folder."""
    if path.endswith(".deb"):
        subprocess.run(["dpkg-deb", "--extract", path, folder], check=True, capture_output=True)
    elif path.endswith(".zip"):
        with zipfile.ZipFile(path) as z:
            z.extractall(folder)
    else:
        with tarfile.open(path) as t:
            t.extractall(folder)
