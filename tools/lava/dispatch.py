"""Runs LAVA's own lava-run, as Debian ships it, with its scratch folder moved.

Usage: dispatch.py SCRATCH LAVA_RUN ARGUMENTS...

lava-run keeps the files of every job under the constant
lava_common.constants.DISPATCHER_DOWNLOAD_DIR (/var/lib/lava/dispatcher/tmp), one
folder per job ID, and removes that folder when the job ends. Two runs with the same
job ID at once would share and remove each other's files, so each run gets a folder of
its own: the constant is set here before lava_dispatcher is imported (every module
reads it at import), and lava-run then runs unchanged.
"""
import runpy
import sys

import lava_common.constants

lava_common.constants.DISPATCHER_DOWNLOAD_DIR = sys.argv[1]
sys.argv = sys.argv[2:]
runpy.run_path(sys.argv[0], run_name="__main__")
