# SPDX-License-Identifier: MIT
"""Settings that make hands a tool through the environment.

The Makefile exports every setting NAME, exactly as make read it and unexpanded, as
FWREPORT_NAME, and the process ID of make itself as FWREPORT_MAKE_PID. One thing is
lost on the way even so: make drops the blanks at the start of a variable given on its
command line (`make run ARGS='  a'` holds "a"). The setting as typed is still among
make's own arguments, and it is taken from there when make's value is that text less
its leading blanks, and nothing else.
"""
import os
import re

PREFIX = "FWREPORT_"
MAKE_PID = PREFIX + "MAKE_PID"
_BLANKS = b" \t"


def raw_value(environment_name, value):
    """The setting behind the environment variable `environment_name`, whose value (bytes)
    is `value`, with the leading blanks that make dropped put back."""
    pid = os.environ.get(MAKE_PID, "")
    if not (environment_name.startswith(PREFIX) and pid.isdigit()):
        return value
    typed = _typed_on_make_command_line(environment_name[len(PREFIX):], pid)
    if typed is not None and typed != value and typed.lstrip(_BLANKS) == value:
        return typed
    return value


def _typed_on_make_command_line(name, pid):
    """The value of the last NAME=... (or := or ::=) among make's arguments, or None."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            arguments = file.read().split(b"\0")[1:]
    except OSError:
        return None
    assignment = re.compile(re.escape(name.encode()) + rb"[ \t]*(?:::=|:=|=)(.*)", re.DOTALL)
    typed = None
    for argument in arguments:
        match = assignment.fullmatch(argument)
        if match and not argument.startswith(b"-"):
            typed = match.group(1)
    return typed
