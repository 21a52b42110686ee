# SPDX-License-Identifier: MIT
"""What the delivery suites share besides fixtures: paths, the Debian Secure Boot test
key pair, the report the image prints from removable media, and the runner."""
import pathlib

REPO = pathlib.Path(__file__).resolve().parent.parent.parent
from fwtools.runner.paths import removable_media  # noqa: F401
from fwtools.runner import setups  # noqa: F401
from make_environment import make_environment  # noqa: F401
from debian_test_keys import TEST_CERT, TEST_KEY, TEST_KEY_PASSWORD  # noqa: F401

SIGN_IMAGE = REPO / "tools" / "sign-image"
MAKE_ESP_IMAGE = REPO / "tools" / "make-esp-image"

# What the image prints when EDK2 starts it from the disk that make-esp-image writes:
# the boot manager passes no load options, and the partition is the disk's first.
REMOVABLE_MEDIA_REPORT = [
    "Hello, world!",
    "Running on UEFI 2.7",
    "Firmware vendor: EDK II",
    "Firmware revision: 00010000",
    "Have ACPI 2.0 table",
    "Load options: <none>",
    "File path: \\EFI\\BOOT\\BOOTAA64.EFI",
    "Boot device: PciRoot(0x0)/Pci(0x1,0x0)/HD(1,MBR,0x46575250,0x800,0x10800)",
]

# Generous: TCG on a shared machine with every boot of the suite running at once.
BOOT_TIMEOUT = 300
