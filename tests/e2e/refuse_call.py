"""Runs a program with system calls refused, as a sandbox's seccomp filter refuses a
call it does not know (older container runtimes answer EPERM, some EINVAL or ENOSYS).

Usage: refuse_call.py ERRNO NUMBER[,NUMBER...] PROGRAM [ARGUMENT...]
ERRNO is a name (EPERM) or a number; each NUMBER is a call's number on this machine's
processor (439, faccessat2, is the same on every processor Linux runs on). A program run
under qemu-user asks the host's call, so the filter refuses it there too.
"""

import ctypes
import errno
import os
import platform
import struct
import sys

# The processor field the kernel puts in front of a call for the filter, by machine.
AUDIT_ARCH = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7, "riscv64": 0xC00000F3}

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ERRNO = 0x00050000
SECCOMP_RET_ALLOW = 0x7FFF0000
BPF_LD_W_ABS = 0x20   # load the 32-bit word at an offset of the call's data
BPF_JEQ_K = 0x15      # jump when the word equals a constant
BPF_RET_K = 0x06      # return a constant


def install_filter(numbers, error):
    """Makes the system calls of the numbers fail with error, in this process and all it
    runs."""
    arch = AUDIT_ARCH[platform.machine()]
    count = len(numbers)
    program = [
        (BPF_LD_W_ABS, 0, 0, 4),                      # the processor
        (BPF_JEQ_K, 0, count + 1, arch),              # another one's call: allowed
        (BPF_LD_W_ABS, 0, 0, 0),                      # the call's number
    ] + [
        (BPF_JEQ_K, count - i, 0, number)             # one of them: refused
        for i, number in enumerate(numbers)
    ] + [
        (BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW),
        (BPF_RET_K, 0, 0, SECCOMP_RET_ERRNO | error),
    ]
    code = b"".join(struct.pack("=HBBI", *instruction) for instruction in program)
    buffer = ctypes.create_string_buffer(code, len(code))

    class SockFprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    fprog = SockFprog(len(program), ctypes.addressof(buffer))
    libc = ctypes.CDLL(None, use_errno=True)
    if (libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0):
        raise OSError(ctypes.get_errno(), "the filter was not installed")


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    name, command = sys.argv[1], sys.argv[3:]
    numbers = [int(number) for number in sys.argv[2].split(",")]
    error = int(name) if name.isdigit() else getattr(errno, name)
    install_filter(numbers, error)
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
