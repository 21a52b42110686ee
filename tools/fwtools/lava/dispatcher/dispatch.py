# SPDX-License-Identifier: MIT
"""Runs LAVA's own lava-run, as Debian ships it, with its scratch folder moved and its
console kept.

Usage: dispatch.py SCRATCH CONSOLE LAVA_RUN ARGUMENTS...

lava-run keeps the files of every job under the constant
lava_common.constants.DISPATCHER_DOWNLOAD_DIR (/var/lib/lava/dispatcher/tmp), one
folder per job ID, and removes that folder when the job ends. Two runs with the same
job ID at once would share and remove each other's files, so each run gets a folder of
its own: the constant is set here before lava_dispatcher is imported (every module
reads it at import), and lava-run then runs unchanged.

The log holds the console without its carriage returns, escapes and blank lines, so the
text as the monitors read it is written as it comes to the file CONSOLE as well.
"""
import runpy
import sys

import lava_common.constants

lava_common.constants.DISPATCHER_DOWNLOAD_DIR = sys.argv[1]
console = open(sys.argv[2], "a", encoding="utf-8", newline="")

import lava_dispatcher.shell  # noqa: E402

_write = lava_dispatcher.shell.ShellLogger.write


def write(self, text):
    console.write(text)
    console.flush()
    return _write(self, text)


lava_dispatcher.shell.ShellLogger.write = write
sys.argv = sys.argv[3:]
runpy.run_path(sys.argv[0], run_name="__main__")
