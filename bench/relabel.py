"""A straightforward Python script that does avi-relabel's job, to compare against."""

import os
import stat
import sys

ACCEPTED = (b"DIVX", b"DX50")


def relabel(name):
    try:
        f = open(name, "r+b", buffering=0)
    except OSError:
        return "%s kann nicht geöffnet werden."
    with f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            return "%s kann nicht geöffnet werden."
        f.seek(112)
        if f.read(4) not in ACCEPTED:
            return "%s ist kein DivX-Format."
        f.seek(188)
        if f.read(4) not in ACCEPTED:
            return "%s ist kein DivX-Format."
        f.seek(112)
        f.write(b"XVID")
        f.seek(188)
        f.write(b"XVID")
        return "%s wurde geändert."


out = sys.stdout.buffer
for name in sys.argv[1:]:
    out.write(relabel(name).encode().replace(b"%s", os.fsencode(name)) + b"\n")
out.write("Bitte die Eingabetaste drücken.".encode())
out.flush()
sys.stdin.read(1)
