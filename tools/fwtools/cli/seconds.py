# SPDX-License-Identifier: MIT
"""A number of seconds that a tool is told to wait at most, as given on its command line.

Only a plain decimal number is taken ("120", "0.5"), above 0 and at most a day: Python's
own float() would also take "nan" (which never compares as exceeded, so a boot with it
never times out), "inf", "1e309" (infinity again), "1_0" and blanks around the digits.
"""
import argparse
import re

LIMIT = 86400  # a day
_DECIMAL = re.compile(r"[0-9]+(?:\.[0-9]*)?|\.[0-9]+")


def parse(text):
    """The seconds that `text` gives; ValueError, with the line to show, for anything but
    a plain decimal number above 0 and at most LIMIT."""
    if not _DECIMAL.fullmatch(text) or not 0 < float(text) <= LIMIT:
        raise ValueError(f"{text!r} is not a number of seconds above 0 and at most "
                         f"{LIMIT} (a day)")
    return float(text)


def argument(text):
    """parse() as an argparse type: a refused value ends the tool with its usage."""
    try:
        return parse(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
