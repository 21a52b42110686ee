# SPDX-License-Identifier: MIT
"""The Debian packages the set-ups need, and the files used from unpacked packages, as
packages.mk beside this module lists them: make includes that file, and the runner and
LAVA's tools read it here, so that a package or a path is written once."""
import functools
import pathlib
import re

from .. import REPO

LIST = pathlib.Path(__file__).with_name("packages.mk")
# Where tools/unpack-package unpacks each package, a folder of its name.
UNPACKED = REPO / "build" / "packages"
_ASSIGNMENT = re.compile(r"([A-Z][A-Z0-9_]*) :=(?: ([^$#\\]*))?")


class PackageListError(Exception):
    """packages.mk holds a line that is not NAME := WORDS; the message names it."""


@functools.cache
def _lists() -> dict[str, tuple[str, ...]]:
    lists = {}
    for number, line in enumerate(LIST.read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        assignment = _ASSIGNMENT.fullmatch(line)
        if assignment is None:
            raise PackageListError(f"{LIST}:{number}: not NAME := WORDS: {line!r}")
        lists[assignment[1]] = tuple((assignment[2] or "").split())
    return lists


def named(name: str) -> tuple[str, ...]:
    """The words of list `name`, such as EDK2_PACKAGES."""
    try:
        return _lists()[name]
    except KeyError:
        raise PackageListError(f"{LIST} has no {name}") from None


def unpacked_folder(package: str, packages: pathlib.Path = UNPACKED) -> pathlib.Path:
    """The folder `package` (NAME or NAME:ARCH) is unpacked into."""
    return pathlib.Path(packages) / package.split(":")[0]


def unpacked_file(prefix: str) -> pathlib.Path:
    """The file used from unpacked package PREFIX_PACKAGE: PREFIX_PACKAGE_FILE in its
    folder."""
    (package,) = named(f"{prefix}_PACKAGE")
    (file,) = named(f"{prefix}_PACKAGE_FILE")
    return unpacked_folder(package) / file
