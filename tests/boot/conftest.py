"""Fixtures for the boots on real firmware: images that fail, or print what GRUB's menu
entries print."""
import struct

import pytest

from boot_helpers import image_with_text

@pytest.fixture(scope="session")
def image_refusing_self_relocation(image_path, tmp_path_factory):
    """The shipped image with a dynamic table that names a record spacing but no records:
    the image's own self-relocation refuses it with EFI_LOAD_ERROR before it prints."""
    from fwtools.checks import check_image
    data = bytearray(image_path.read_bytes())
    address, how = check_image.entry_dynamic_address(bytes(data))
    assert address is not None, how
    DT_RELAENT = 9
    struct.pack_into("<qQqQ", data, address, DT_RELAENT, 24, 0, 0)
    path = tmp_path_factory.mktemp("refusing") / "fwreport.efi"
    path.write_bytes(data)
    return path


# EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID as the UEFI specification gives it.
DEVICE_PATH_TO_TEXT_GUID = "8b843e20-8132-4852-90cc-551a4e4a7f1c"


@pytest.fixture(scope="session")
def image_without_device_path_to_text(image_path, tmp_path_factory):
    """The shipped image asking for a protocol no firmware has, in place of the device
    path to text protocol: it prints its greeting, identity and load options, then
    "Cannot open device path to text protocol", and exits with EFI_NOT_FOUND."""
    import uuid
    data = bytearray(image_path.read_bytes())
    guid = uuid.UUID(DEVICE_PATH_TO_TEXT_GUID).bytes_le
    assert data.count(guid) == 1, "the image holds the GUID once"
    at = data.find(guid)
    data[at] ^= 0xFF
    path = tmp_path_factory.mktemp("no-device-path-to-text") / "fwreport.efi"
    path.write_bytes(data)
    return path


# The last line of the entries of the menu disk and of the package, after the image.
ENTRYS_LAST_LINE = "Press Esc to return to the menu."


@pytest.fixture(scope="session")
def image_printing_the_entrys_last_line(image_without_device_path_to_text, tmp_path_factory):
    """The image that exits with EFI_NOT_FOUND after its load options line, its failure
    line turned into the last line the menu entries print after the image."""
    return image_with_text(image_without_device_path_to_text,
                           "Cannot open device path to text protocol\r\n",
                           ENTRYS_LAST_LINE + "\r\n", tmp_path_factory.mktemp("last-line"))


@pytest.fixture(scope="session")
def image_ending_in_an_error_line(image_path, tmp_path_factory):
    """The shipped image, which succeeds, with its last line starting as GRUB's error
    lines do: "error: boot: " in place of "Boot device: "."""
    return image_with_text(image_path, "Boot device: ", "error: boot: ",
                           tmp_path_factory.mktemp("error-line"))
