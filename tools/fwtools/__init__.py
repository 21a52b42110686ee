# SPDX-License-Identifier: MIT
"""The library under the project's commands, the executables of tools/, one package per
concern:

    cli      what every command shares: its one main, which prints a UserError (the
             one base of every failure meant for the user) as one line, INT, TERM and
             HUP unwinding it, a timeout as given, make's settings as data
    files    the files a command reads (refused unread unless regular and of a sensible
             size) and writes (under a name of its own, renamed into place), and a failed
             write as one line that names the file
    formats  each file format written once: a Markdown table cell that renders as
             itself, the PE32+ fields a signature touches, ELF's dynamic tags, and
             AArch64 immediates
    checks   the link and image checkers (tools/check_link.py and check_image.py run them)
    media    the disks (removable media, the installed machine), the Debian package and
             the testbed its autopkgtest runs in, and signing for Secure Boot
    runner   the table of set-ups and the one list of their packages (packages.mk, which
             make includes too), QEMU and its control channel, saved machines, screens,
             and paths/: one module per way of bringing the image to a firmware; one
             boot as run-firmware asks it (one_boot), the firmware's silences
             (silence) and what make run costs (run_cost), which the benchmarks print
    matrix   the matrix's run (matrix_run), its outcomes and tables (matrix_report)
    lava     LAVA jobs of the set-ups, the files they fetch, and their run in LAVA's own
             dispatcher

Imports go one way, from the commands into the library and, inside it, downwards:

    lava    -> runner, media, formats, files
    runner  -> media -> files
    runner  -> files, cli
    media   -> formats, cli
    matrix  -> runner, media, formats
    checks  -> formats, files

Every part may raise cli.errors.UserError, which imports nothing; cli.main, the
commands' main, imports files to name the file of an OSError. Otherwise files, formats
and cli import nothing of the project's.
"""
import pathlib

# The checkout the tools run from: its build/, debian/ and menu-disk/.
REPO = pathlib.Path(__file__).resolve().parents[2]
