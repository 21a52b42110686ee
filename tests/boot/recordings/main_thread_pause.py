# SPDX-License-Identifier: MIT
"""python3 main_thread_pause.py PID SECONDS: holds the main thread of process PID (a
QEMU) stopped for SECONDS while its other threads, the virtual CPU among them, run on,
as a host too busy to schedule that one thread would.

A thread seized with ptrace and interrupted stops alone (PTRACE_INTERRUPT is no group
stop), and runs on when detached; the tracer must be a process other than QEMU's parent,
whose wait for its child would otherwise see the stop. Prints "paused" once the thread
has stopped. A process that ends meanwhile ends the pause."""
import ctypes
import errno
import os
import sys
import time

PTRACE_DETACH = 17
PTRACE_SEIZE = 0x4206
PTRACE_INTERRUPT = 0x4207
WALL = 0x40000000

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def ptrace(request, pid):
    if libc.ptrace(request, pid, None, None) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))


def main(pid, seconds):
    try:
        ptrace(PTRACE_SEIZE, pid)
        ptrace(PTRACE_INTERRUPT, pid)
        os.waitpid(pid, WALL)
    except OSError as error:
        if error.errno == errno.ESRCH:
            return 0
        print(f"main_thread_pause: cannot stop thread {pid}: {error.strerror}", file=sys.stderr)
        return 1
    print("paused", flush=True)
    time.sleep(seconds)
    try:
        ptrace(PTRACE_DETACH, pid)
    except OSError as error:
        if error.errno != errno.ESRCH:
            raise
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), float(sys.argv[2])))
