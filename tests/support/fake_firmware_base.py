# SPDX-License-Identifier: MIT
"""The fake firmware run that the rows of its report and relocation tests start from:
its settings, the report the image prints on it, the firmware calls the image makes in
order, and the EFI status values (the UEFI specification's, appendix D) they compare
with."""

EFI_SUCCESS = 0
EFI_LOAD_ERROR = 0x8000000000000001
EFI_INVALID_PARAMETER = 0x8000000000000002
EFI_UNSUPPORTED = 0x8000000000000003
EFI_OUT_OF_RESOURCES = 0x8000000000000009
EFI_NOT_FOUND = 0x800000000000000E

# The firmware every row starts from.
FIRMWARE = [
    "--revision", "2.7", "--vendor", "Fake Vendor", "--firmware-revision", "0x00010000",
    "--tables", "acpi20", "--load-options", "fwreport.efi -v",
    "--file-path-text", r"\EFI\BOOT\fwreport.efi", "--device-path-text", "PciRoot(0x0)/Pci(0x1,0x0)",
]
HEAD = ("Hello, world!\r\n"
        "Running on UEFI 2.7\r\n"
        "Firmware vendor: Fake Vendor\r\n"
        "Firmware revision: 00010000\r\n"
        "Have ACPI 2.0 table\r\n")
OPTIONS = "Load options: fwreport.efi -v\r\n"
FILE = "File path: \\EFI\\BOOT\\fwreport.efi\r\n"
BOOT = "Boot device: PciRoot(0x0)/Pci(0x1,0x0)\r\n"

OPEN_IMAGE = "open loaded-image"
LOCATE = "locate device-path-to-text"
OPEN_DEVICE = "open device-path"
ALL_CALLS = [OPEN_IMAGE, LOCATE, "convert file", "free file", OPEN_DEVICE, "convert device", "free device", "exit"]
