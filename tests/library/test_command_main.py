# SPDX-License-Identifier: MIT
"""fwtools.cli.main.run, every command's main: a failure meant for the user is one line,
"PROGRAM: message", with the status it means; a signal still ends the command as
fwtools.cli.interruption says (tests/boot/test_interrupted_tools.py holds each tool to
that). And each command, given an input it cannot use, says so in one line."""
import signal
import subprocess
import textwrap

import pytest

from boot_helpers import PYTHON, REPO
from make_environment import make_environment

TOOLS = REPO / "tools"

# (what the command's function does, its exit status, what it prints on stderr)
OUTCOMES = {
    "returns a status": ("return 4", 4, ""),
    "returns None": ("return None", 0, ""),
    "a user error": ("raise UserError('no such set-up')", 7, "prog: no such set-up\n"),
    "a user error with its own status": ("raise UserError('timed out', status=3)", 3,
                                         "prog: timed out\n"),
    "a subclass of the library's": ("raise input_files.InputFileError('image /x: is a "
                                    "directory, not a file')", 7,
                                    "prog: image /x: is a directory, not a file\n"),
    "an OSError that names its file": (
        "open('/nonexistent/folder/file')", 7,
        "prog: /nonexistent/folder/file: No such file or directory\n"),
    "an OSError of two files": (
        "os.rename('/nonexistent/a', '/nonexistent/b')", 7,
        "prog: /nonexistent/a -> /nonexistent/b: No such file or directory\n"),
    "a signal": ("os.kill(os.getpid(), signal.SIGTERM); time.sleep(60)", 128 + signal.SIGTERM,
                 "prog: interrupted by SIGTERM; nothing was left\n"),
}

PROGRAM = """\
import os, signal, time
from fwtools.cli import main
from fwtools.cli.errors import UserError
from fwtools.files import input_files

def function():
{body}

main.run("prog", function, "nothing was left", failure_status=7)
"""


@pytest.mark.parametrize("outcome", OUTCOMES)
def test_the_common_main_ends_a_command_in_one_line(outcome):
    body, status, said = OUTCOMES[outcome]
    done = subprocess.run(
        [PYTHON, "-c", PROGRAM.format(body=textwrap.indent(body, "    "))],
        env=make_environment(PYTHONPATH=str(TOOLS)), capture_output=True, text=True,
        stdin=subprocess.DEVNULL, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (status, "", said)


MISSING = "/nonexistent/input"
# (the command and its arguments, with MISSING for an input it cannot read; its status)
COMMANDS = {
    "make-deb": (["make-deb", "--tree", MISSING, "{tmp}"], 1),
    "make-esp-image": (["make-esp-image", MISSING, "{tmp}/disk.img"], 1),
    "make-esp-image, menu disk": (["make-esp-image", "--grub", MISSING, "--menu", MISSING,
                                   MISSING, "{tmp}/disk.img"], 1),
    "make-installed-disk": (["make-installed-disk", MISSING, MISSING, "{tmp}/disk.img"], 1),
    "run-firmware": (["run-firmware", "--image", MISSING], 2),
    "matrix": (["matrix", "--only", "uboot", "--image", MISSING, "--output",
                "{tmp}/matrix.md", "--screens", "{tmp}/screens"], 1),
    "lava-local": (["lava-local", MISSING], 1),
}


@pytest.mark.parametrize("command", COMMANDS)
def test_a_command_given_what_it_cannot_read_says_so_in_one_line(command, tmp_path):
    arguments, status = COMMANDS[command]
    arguments = [part.format(tmp=tmp_path) for part in arguments]
    done = subprocess.run([PYTHON, TOOLS / arguments[0], *arguments[1:]],
                          env=make_environment(TMPDIR=str(tmp_path)), capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=300)
    assert done.returncode == status, done.stderr
    last = done.stderr.splitlines()[-1]
    assert last.startswith(f"{arguments[0]}: ") and MISSING in done.stderr, done.stderr
    assert "Traceback" not in done.stderr, done.stderr
