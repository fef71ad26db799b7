"""A fresh copy of the sources, as a clone of the working tree would give them."""

import os
import shutil
import subprocess


def copy_source_tree(source_dir, destination):
    """Copies every file git keeps or would keep (tracked, or new and not ignored) from
    source_dir to destination, with its mode; nothing built comes along."""
    out = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                         cwd=source_dir, check=True, capture_output=True).stdout
    for name in out.decode().split("\0"):
        path = os.path.join(source_dir, name)
        if name and os.path.isfile(path):
            os.makedirs(os.path.dirname(os.path.join(destination, name)), exist_ok=True)
            shutil.copy2(path, os.path.join(destination, name))
