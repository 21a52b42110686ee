# SPDX-License-Identifier: MIT
"""What a graphical console shows: QEMU's screendump frames (binary PPM), written out as
PNG pictures with Python's own zlib (run-firmware --screen, make matrix).
"""
import dataclasses
import zlib

from fwtools.files import output_files
from fwtools.cli.errors import UserError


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
