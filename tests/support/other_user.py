# SPDX-License-Identifier: MIT
"""Running a tool as a user who is not root: that user may not read the checkout the suite
runs from (a fresh clone in a folder of mode 0700, say), so it runs from a copy."""
import pathlib
import shutil

NOBODY = 65534
REPO = pathlib.Path(__file__).resolve().parents[2]


def readable_copy(place: pathlib.Path, *parts: str) -> pathlib.Path:
    """A copy of the checkout's `parts` (paths relative to its top) inside `place`, a folder
    every user may enter; returns the copy's top folder."""
    checkout = place / "checkout"
    for part in parts:
        source, target = REPO / part, checkout / part
        target.parent.mkdir(parents=True, exist_ok=True)
        if source.is_dir():
            shutil.copytree(source, target, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy2(source, target)
    for path in [checkout, *checkout.rglob("*")]:
        path.chmod(path.stat().st_mode | (0o755 if path.is_dir() else 0o644))
    return checkout
