# SPDX-License-Identifier: MIT
"""Fixtures for the boots on real firmware: images that fail, or print what GRUB's menu
entries print."""
import pytest

import failing_images
from boot_helpers import image_with_text


@pytest.fixture(scope="session")
def image_refusing_self_relocation(image_path, tmp_path_factory):
    """The shipped image whose own self-relocation refuses it with EFI_LOAD_ERROR before
    it prints (failing_images.refusing_self_relocation)."""
    path = tmp_path_factory.mktemp("refusing") / "fwreport.efi"
    path.write_bytes(failing_images.refusing_self_relocation(image_path.read_bytes()))
    return path


@pytest.fixture(scope="session")
def image_without_device_path_to_text(image_path, tmp_path_factory):
    """The shipped image that prints its greeting, identity and load options, then
    "Cannot open device path to text protocol", and exits with EFI_NOT_FOUND
    (failing_images.without_device_path_to_text)."""
    path = tmp_path_factory.mktemp("no-device-path-to-text") / "fwreport.efi"
    path.write_bytes(failing_images.without_device_path_to_text(image_path.read_bytes()))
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
