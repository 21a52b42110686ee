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
