# SPDX-License-Identifier: MIT
"""A stand-in for libguestfs's Python module, for running LAVA's dispatcher from its
unpacked Debian packages.

lava_dispatcher imports `guestfs` when it loads, but only its test-overlay actions (a
test definition written into a disk image) call it, and the fwreport jobs run no test
definition: their monitors read the console. Debian's python3-guestfs would bring about
200 packages and 870 MB to a machine that never uses it, so this module takes its place
on the path and refuses any use.
"""


class GuestFS:
    def __init__(self, *args, **kwargs):
        raise RuntimeError("libguestfs is not installed: this dispatcher runs no job "
                           "that writes into a disk image")
