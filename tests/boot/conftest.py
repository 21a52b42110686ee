"""Helpers for the boots on real firmware: the runner's package on the import path, and
images that fail, or print what GRUB's menu entries print."""
import pathlib
import struct
import sys

import pytest

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools"
if str(TOOLS) not in sys.path:
    sys.path.insert(0, str(TOOLS))


@pytest.fixture(scope="session")
def image_refusing_self_relocation(image_path, tmp_path_factory):
    """The shipped image with a dynamic table that names a record spacing but no records:
    the image's own self-relocation refuses it with EFI_LOAD_ERROR before it prints."""
    import check_image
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


def image_with_text(image, old, new, folder):
    """`image` with its UCS-2 text `old`, which it holds once, replaced by `new`, no
    longer (padded with NULs, which end the text), written into `folder`."""
    data = image.read_bytes()
    old_bytes, new_bytes = old.encode("utf-16-le"), new.encode("utf-16-le")
    assert data.count(old_bytes) == 1 and len(new_bytes) <= len(old_bytes)
    path = folder / "fwreport.efi"
    path.write_bytes(data.replace(old_bytes, new_bytes.ljust(len(old_bytes), b"\0")))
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


@pytest.fixture(scope="session")
def failing_image_printing_the_setup_menus_line(image_without_device_path_to_text,
                                                tmp_path_factory):
    """The image that exits with EFI_NOT_FOUND, its failure line turned into the line the
    boot manager prints when it starts its setup menu after a success, as it starts
    (its "\\n" alone ends it: the whole line with "\\r\\n" is one character too long)."""
    return image_with_text(image_without_device_path_to_text,
                           "Cannot open device path to text protocol\r\n",
                           'BdsDxe: loading Boot0000 "UiApp" from Fv(\n',
                           tmp_path_factory.mktemp("forged-setup-menu"))


@pytest.fixture(scope="session")
def image_printing_its_options_alone(image_path, tmp_path_factory):
    """The shipped image, which succeeds, printing its load options on a line alone."""
    return image_with_text(image_path, "Load options: ", "\r\n",
                           tmp_path_factory.mktemp("options-alone"))


@pytest.fixture(scope="session")
def failing_image_printing_its_options_alone(image_without_device_path_to_text,
                                             tmp_path_factory):
    """The image that exits with EFI_NOT_FOUND, printing its load options on a line alone."""
    return image_with_text(image_without_device_path_to_text, "Load options: ", "\r\n",
                           tmp_path_factory.mktemp("failing-options-alone"))
