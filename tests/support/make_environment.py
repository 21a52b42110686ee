# SPDX-License-Identifier: MIT
"""The environment for a make run inside a test."""
import os


def make_environment(**extra):
    """The test's environment without the outer make's settings (its jobserver
    descriptors do not reach the child, and its command-line variables must not leak
    into the inner run), plus `extra`."""
    env = {name: value for name, value in os.environ.items()
           if name not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES")
           and not name.startswith("FWREPORT_")}
    env.update(extra)
    return env


# GNU make stopped by a signal dies of it, which a shell reports as 128 plus its number.
# When its recipe's command ends in the same instant, make's own handler can find the
# child reaped already and stop with this line and status 2 instead.
MAKE_LOST_ITS_CHILD = "make: *** wait: No child processes.  Stop."


def make_died_of(returncode, stderr, number):
    """Whether a make run ended as make ends on signal `number`."""
    return returncode == -number or (returncode == 2 and MAKE_LOST_ITS_CHILD in stderr.splitlines())
