# SPDX-License-Identifier: MIT
"""Reading a screen as a person reads it, for the screen tests: the lines tesseract reads
on a frame (fwtools.runner.screen.Frame), and whether a line is among them up to a few
edits.

A frame is read once it is made grey, inverted (dark text on white, as tesseract reads
best) and scaled up 3 times with a smooth filter (Lanczos, python3-pil): at its own
size, or scaled by repeating pixels, tesseract misread words of the firmware's font
("Running on UEFI" came back as "Ruming on WEFT").
"""
import io
import os
import shutil
import subprocess

import pytest

OCR_SCALE = 3


def for_ocr(frame, scale: int = OCR_SCALE) -> bytes:
    """The frame as tesseract reads it best: a binary PGM, grey, inverted and scaled up
    `scale` times in each direction with Lanczos filtering."""
    try:
        from PIL import Image, ImageOps
    except ImportError:
        pytest.fail("Python's PIL not found (install the Debian package python3-pil)",
                    pytrace=False)
    picture = Image.frombytes("RGB", (frame.width, frame.height), frame.rgb)
    picture = ImageOps.invert(picture.convert("L")).resize(
        (frame.width * scale, frame.height * scale), Image.LANCZOS)
    data = io.BytesIO()
    picture.save(data, "PPM")
    return data.getvalue()


def read_text(frame) -> list[str]:
    """The lines of text tesseract reads on the frame, blank ones left out."""
    if shutil.which("tesseract") is None:
        pytest.fail("tesseract not found (install the Debian package tesseract-ocr)",
                    pytrace=False)
    # One thread: its OpenMP threads would spin while they wait, for no quicker a read.
    done = subprocess.run(["tesseract", "stdin", "stdout"], input=for_ocr(frame),
                          capture_output=True, env=dict(os.environ, OMP_THREAD_LIMIT="1"))
    if done.returncode != 0:
        detail = done.stderr.decode(errors="replace").strip().splitlines()
        pytest.fail("tesseract failed" + (f": {detail[-1]}" if detail else ""), pytrace=False)
    text = done.stdout.decode("utf-8", "replace")
    return [line.strip() for line in text.splitlines() if line.strip()]


def squeezed(text: str) -> str:
    """`text` with its blanks dropped: OCR often splits or joins words."""
    return "".join(text.split())


def _last_row(one, other, first_row):
    """The last row of the Levenshtein table of `one` against `other`, starting from
    `first_row` (the cost of matching nothing of `one` against each start of `other`)."""
    previous = first_row
    for i, a in enumerate(one, 1):
        current = [i]
        for j, b in enumerate(other, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1,
                               previous[j - 1] + (a != b)))
        previous = current
    return previous


def edit_distance(one: str, other: str) -> int:
    """The Levenshtein distance of two texts."""
    return _last_row(one, other, list(range(len(other) + 1)))[-1]


def substring_distance(needle: str, haystack: str) -> int:
    """The fewest edits that make `needle` a part of `haystack` (Sellers' variant of the
    Levenshtein distance: the match may start and end anywhere in `haystack`)."""
    return min(_last_row(needle, haystack, [0] * (len(haystack) + 1)))


def shows_text(read_lines: list[str], text: str, tolerance: int) -> bool:
    """Whether `text` is part of one of the OCR's `read_lines` up to `tolerance` edits,
    blanks dropped on both sides: for screens whose columns OCR joins into one line."""
    wanted = squeezed(text)
    return any(substring_distance(wanted, squeezed(read)) <= tolerance for read in read_lines)


def shows_line(read_lines: list[str], line: str, tolerance: int) -> bool:
    """Whether one of the OCR's `read_lines` is `line` up to `tolerance` edits, blanks
    dropped on both sides."""
    wanted = squeezed(line)
    return any(edit_distance(squeezed(read), wanted) <= tolerance for read in read_lines)
