"""What a graphical console shows: QEMU's screendump frames (binary PPM), written out as
PNG pictures and read as a person reads them, with tesseract.

A frame is read once it is made grey, inverted (dark text on white, as tesseract reads
best) and scaled up 3 times with a smooth filter (Lanczos, python3-pil): at its own
size, or scaled by repeating pixels, tesseract misread words of the firmware's font
("Running on UEFI" came back as "Ruming on WEFT"). Pictures are written with Python's
own zlib; only reading needs python3-pil and tesseract-ocr.
"""
import dataclasses
import io
import os
import shutil
import subprocess
import zlib

from fwtools.files import output_files
from fwtools.cli.errors import UserError

OCR_SCALE = 3


class ScreenError(UserError):
    """A frame could not be read or written; the message is one line for the user."""


@dataclasses.dataclass(frozen=True)
class Frame:
    """One frame: `width` x `height` pixels of 8-bit RGB, row after row."""
    width: int
    height: int
    rgb: bytes


def read_ppm(data):
    """The Frame of a binary PPM (P6, maximum 255) such as QEMU's screendump writes;
    raises ScreenError for anything else."""
    fields, position = [], 0
    while len(fields) < 4:
        while position < len(data) and data[position:position + 1].isspace():
            position += 1
        if data[position:position + 1] == b"#":
            position = data.find(b"\n", position) + 1 or len(data)
            continue
        start = position
        while position < len(data) and not data[position:position + 1].isspace():
            position += 1
        if start == position:
            raise ScreenError("the screendump ended inside its header")
        fields.append(data[start:position])
    if fields[0] != b"P6" or not all(field.isdigit() for field in fields[1:]):
        raise ScreenError("the screendump is not a binary PPM (P6)")
    width, height, maximum = (int(field) for field in fields[1:])
    if maximum != 255:
        raise ScreenError(f"the screendump has {maximum + 1} levels a channel, not 256")
    pixels = data[position + 1:position + 1 + width * height * 3]
    if len(pixels) != width * height * 3:
        raise ScreenError(f"the screendump holds {len(pixels)} bytes of pixels, not "
                          f"{width * height * 3} for {width}x{height}")
    return Frame(width, height, pixels)


def _chunk(kind, body):
    return (len(body).to_bytes(4, "big") + kind + body
            + zlib.crc32(kind + body).to_bytes(4, "big"))


def png_bytes(frame):
    """The frame as a PNG file (8-bit RGB, no filter), as the PNG specification lays one
    out: the signature, IHDR, one IDAT and IEND."""
    row = frame.width * 3
    raw = b"".join(b"\0" + frame.rgb[y * row:(y + 1) * row] for y in range(frame.height))
    header = (frame.width.to_bytes(4, "big") + frame.height.to_bytes(4, "big")
              + bytes((8, 2, 0, 0, 0)))
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header)
            + _chunk(b"IDAT", zlib.compress(raw, 9)) + _chunk(b"IEND", b""))


def write_png(frame, path):
    """Writes the frame to `path` as PNG, under a name of its own first."""
    with output_files.Partial(path) as picture:
        picture.file.write(png_bytes(frame))


def for_ocr(frame, scale=OCR_SCALE):
    """The frame as tesseract reads it best: a binary PGM, grey, inverted and scaled up
    `scale` times in each direction with Lanczos filtering."""
    try:
        from PIL import Image, ImageOps
    except ImportError:
        raise ScreenError("Python's PIL not found (install the Debian package python3-pil)") \
            from None
    picture = Image.frombytes("RGB", (frame.width, frame.height), frame.rgb)
    picture = ImageOps.invert(picture.convert("L")).resize(
        (frame.width * scale, frame.height * scale), Image.LANCZOS)
    data = io.BytesIO()
    picture.save(data, "PPM")
    return data.getvalue()


def read_text(frame):
    """The lines of text tesseract reads on the frame, blank ones left out; raises
    ScreenError when tesseract is missing or fails."""
    if shutil.which("tesseract") is None:
        raise ScreenError("tesseract not found (install the Debian package tesseract-ocr)")
    # One thread: its OpenMP threads would spin while they wait, for no quicker a read.
    done = subprocess.run(["tesseract", "stdin", "stdout"], input=for_ocr(frame),
                          capture_output=True, env=dict(os.environ, OMP_THREAD_LIMIT="1"))
    if done.returncode != 0:
        detail = done.stderr.decode(errors="replace").strip().splitlines()
        raise ScreenError("tesseract failed" + (f": {detail[-1]}" if detail else ""))
    text = done.stdout.decode("utf-8", "replace")
    return [line.strip() for line in text.splitlines() if line.strip()]


def squeezed(text):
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


def edit_distance(one, other):
    """The Levenshtein distance of two texts."""
    return _last_row(one, other, list(range(len(other) + 1)))[-1]


def substring_distance(needle, haystack):
    """The fewest edits that make `needle` a part of `haystack` (Sellers' variant of the
    Levenshtein distance: the match may start and end anywhere in `haystack`)."""
    return min(_last_row(needle, haystack, [0] * (len(haystack) + 1)))


def shows_text(read_lines, text, tolerance):
    """Whether `text` is part of one of the OCR's `read_lines` up to `tolerance` edits,
    blanks dropped on both sides: for screens whose columns OCR joins into one line."""
    wanted = squeezed(text)
    return any(substring_distance(wanted, squeezed(read)) <= tolerance for read in read_lines)


def shows_line(read_lines, line, tolerance):
    """Whether one of the OCR's `read_lines` is `line` up to `tolerance` edits, blanks
    dropped on both sides."""
    wanted = squeezed(line)
    return any(edit_distance(squeezed(read), wanted) <= tolerance for read in read_lines)
