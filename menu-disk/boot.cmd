# SPDX-License-Identifier: MIT
# The menu disk's U-Boot script: make menu-disk turns it into \boot.scr with mkimage
# (package u-boot-tools). U-Boot's standard boot runs a boot.scr it finds on a disk
# before it looks there for \EFI\BOOT\BOOTAA64.EFI, and goes on to that when the script
# returns; it then prints "SCRIPT FAILED: continuing..." whatever the script did.
#
# The Raspberry Pi 3's U-Boot (Debian's rpi_3) loads that EFI program, GRUB here, at
# $kernel_addr_r (0x80000), less than 1 MiB below its own device tree
# ($fdtcontroladdr, 0xf3830): GRUB, over 4 MB, would overwrite the device tree, and
# U-Boot would stop with "ERROR: invalid device tree" before GRUB runs. Where the file
# would cover the device tree, kernel_addr_r moves to $loadaddr (0x1000000 there), if
# the file clears the device tree there. Elsewhere (U-Boot on QEMU's virt board loads
# it far below its device tree) the script changes nothing, so that the board's own
# boot goes on as it would without it.
if size ${devtype} ${devnum}:${distro_bootpart} efi/boot/bootaa64.efi; then
    setexpr fwreport_end ${kernel_addr_r} + ${filesize}
    setexpr fwreport_moved_end ${loadaddr} + ${filesize}
    if itest.q ${fdtcontroladdr} -ge ${kernel_addr_r} && itest.q ${fdtcontroladdr} -lt ${fwreport_end}; then
        if itest.q ${fdtcontroladdr} -lt ${loadaddr} || itest.q ${fdtcontroladdr} -ge ${fwreport_moved_end}; then
            echo "boot.scr: loading efi/boot/bootaa64.efi at ${loadaddr}, not ${kernel_addr_r}, clear of the device tree at ${fdtcontroladdr}"
            setenv kernel_addr_r ${loadaddr}
        fi
    fi
    setenv fwreport_end
    setenv fwreport_moved_end
fi
