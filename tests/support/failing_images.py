# SPDX-License-Identifier: MIT
"""The shipped image changed into images that fail in known ways, for the boot suites'
fixtures and for the recorded LAVA consoles alike."""
import struct
import uuid

from fwtools.checks import check_image

DT_RELAENT = 9
# EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID as the UEFI specification gives it.
DEVICE_PATH_TO_TEXT_GUID = "8b843e20-8132-4852-90cc-551a4e4a7f1c"


def refusing_self_relocation(image: bytes) -> bytes:
    """A dynamic table that names a record spacing but no records: the image's own
    self-relocation refuses it with EFI_LOAD_ERROR before it prints."""
    data = bytearray(image)
    address, how = check_image.entry_dynamic_address(bytes(data))
    assert address is not None, how
    struct.pack_into("<qQqQ", data, address, DT_RELAENT, 24, 0, 0)
    return bytes(data)


def without_device_path_to_text(image: bytes) -> bytes:
    """The image asking for a protocol no firmware has, in place of the device path to
    text protocol: it prints its greeting, identity and load options, then "Cannot open
    device path to text protocol", and exits with EFI_NOT_FOUND."""
    data = bytearray(image)
    guid = uuid.UUID(DEVICE_PATH_TO_TEXT_GUID).bytes_le
    assert data.count(guid) == 1, "the image holds the GUID once"
    data[data.find(guid)] ^= 0xFF
    return bytes(data)
