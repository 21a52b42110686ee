# SPDX-License-Identifier: MIT
"""Secure Boot on EDK2 (AAVMF with the Debian test keys enrolled): the signed image boots
from removable media, shows the whole report and gives control back with no error; the
unsigned image and a signed image changed after signing are refused before they run."""
import pytest

from delivery_setup import BOOT_TIMEOUT, REMOVABLE_MEDIA_REPORT, removable_media, setups

REFUSED = ('BdsDxe: failed to load Boot0001 "UEFI Misc Device" from '
           'PciRoot(0x0)/Pci(0x1,0x0): Access Denied')
# A byte of the code, well inside the part of the file the signature's hash covers.
TAMPERED_OFFSET = 0x1100


def unsigned(image_path, signed_image, folder):
    return image_path


def signed(image_path, signed_image, folder):
    return signed_image


def signed_then_changed(image_path, signed_image, folder):
    data = bytearray(signed_image.read_bytes())
    data[TAMPERED_OFFSET] ^= 0xFF
    path = folder / "fwreport.tampered.efi"
    path.write_bytes(data)
    return path


CASES = [
    {"id": "signed", "image": signed, "refusal": None, "lines": REMOVABLE_MEDIA_REPORT},
    {"id": "unsigned", "image": unsigned, "refusal": REFUSED, "lines": []},
    {"id": "signed then changed", "image": signed_then_changed, "refusal": REFUSED, "lines": []},
]


@pytest.mark.parametrize("case", CASES, ids=[case["id"] for case in CASES])
def test_secure_boot_from_removable_media(case, image_path, signed_image, tmp_path):
    image = case["image"](image_path, signed_image, tmp_path)
    result = removable_media.run(setups.BY_NAME["secure-boot"], setups.Target(image=image), "",
                                 timeout=BOOT_TIMEOUT, workdir=tmp_path,
                                 raw_log=tmp_path / "serial.log")

    assert result.lines == case["lines"], result.console
    assert result.refusal == case["refusal"], result.console
    if case["refusal"] is None:
        # EDK2 names the status of an image that returns an error; after a success it
        # goes quietly on to its setup menu, right after the image's last line.
        assert result.succeeded, result.console
        console = result.console.splitlines()
        after = console[len(console) - console[::-1].index(result.lines[-1]):]
        assert after[0].startswith('BdsDxe: loading Boot0000 "UiApp" '), result.console
    else:
        assert result.status == "Access Denied"
        assert 'BdsDxe: starting Boot0001 "UEFI Misc Device"' not in result.console
