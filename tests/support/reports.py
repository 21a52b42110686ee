# SPDX-License-Identifier: MIT
"""The reports the shipped image prints on each real firmware, built from that firmware's
own account of itself, for the boot suites to compare with what a boot shows.

Firmware-only values were checked once against the firmware's own account of itself:
the EDK2 shell's banner and `ver` ("UEFI v2.70 (EDK II, 0x00010000)") and U-Boot's
`version` ("U-Boot 2023.01+dfsg-2+deb12u3", so revision 0x20230100). The FAT drive is
QEMU's read-only fat: disk, whose MBR signature and geometry are the same on every run.
"""

EDK2_IDENTITY = ["Running on UEFI 2.7", "Firmware vendor: EDK II",
                 "Firmware revision: 00010000"]
EDK2_DRIVE = "Boot device: PciRoot(0x0)/Pci(0x1,0x0)/HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)"
UBOOT_IDENTITY = ["Running on UEFI 2.10", "Firmware vendor: Das U-Boot",
                  "Firmware revision: 20230100"]
UBOOT_DRIVE = ("Boot device: /VenHw(e61d73b9-a384-4acc-aeab-82e828f3628b)"
               "/VenHw(63293792-adf5-9325-b99f-4e0e455c1b1e,00)"
               "/HD(1,MBR,0xbe1afdfa,0x3f,0xfbfc1)")
KERNEL_DEVICE = "Boot device: VenMedia(1428F772-B64A-441E-B8C3-9EBDD7F893C7)"


def edk2_shell_report(tables: list[str], load_options: str) -> list[str]:
    """The lines of the image started from the EDK2 shell's startup.nsh on QEMU's FAT
    drive, with the firmware's `tables` lines."""
    return ["Hello, world!", *EDK2_IDENTITY, *tables, f"Load options: {load_options}",
            "File path: \\fwreport.efi", EDK2_DRIVE]


def uboot_report(load_options: str) -> list[str]:
    """The lines of the image started with bootefi from U-Boot's virtio FAT disk."""
    return ["Hello, world!", *UBOOT_IDENTITY, "Have SMBIOS table", "Have device tree",
            f"Load options: {load_options}", "File path: /fwreport.efi", UBOOT_DRIVE]


def kernel_report(load_options: str) -> list[str]:
    """The lines of the image started by EDK2 as QEMU's -kernel."""
    return ["Hello, world!", *EDK2_IDENTITY, "Have ACPI 2.0 table",
            f"Load options: {load_options}", "File path: kernel", KERNEL_DEVICE]
