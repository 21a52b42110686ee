# SPDX-License-Identifier: MIT
# The Debian packages the set-ups need, and the files used from the packages that are
# unpacked rather than installed: their one list. make includes this file, and the
# runner reads it (packages.py beside it), so it holds nothing but comments, blank
# lines and lines NAME := WORDS.

# Each firmware and the QEMU that runs it (NAME:ARCH is another architecture's package).
EDK2_PACKAGES := qemu-system-arm qemu-efi-aarch64 util-linux
UBOOT_PACKAGES := qemu-system-arm u-boot-qemu util-linux
RPI3_PACKAGES := qemu-system-arm u-boot-rpi:arm64 util-linux
# What writes the disks the image is booted from.
DISK_PACKAGES := mtools
# The menu disk's besides: U-Boot's mkimage, which makes its script into \boot.scr.
MENU_DISK_PACKAGES := mtools u-boot-tools
# The Debian package, which dpkg-buildpackage (dpkg-dev) builds on debhelper. The
# installed machine's disk besides: the partition table (fdisk's sfdisk), the root file
# system (e2fsprogs), and running the package's GRUB script (grub-common's
# grub-mkconfig_lib, in bubblewrap).
DEB_PACKAGES := dpkg-dev debhelper
INSTALLED_DISK_PACKAGES := fdisk e2fsprogs grub-common bubblewrap

# Unpacked by tools/unpack-package into build/packages/NAME, NAME being the package's
# name without its architecture, and not installed: X_PACKAGE is the package and
# X_PACKAGE_FILE the file of it that is used, within that folder.
# Debian's signed GRUB for arm64: another architecture's, and it depends on much else.
GRUB_PACKAGE := grub-efi-arm64-signed:arm64
GRUB_PACKAGE_FILE := usr/lib/grub/arm64-efi-signed/grubaa64.efi.signed
# The same package's netboot GRUB, which a PXE boot starts (grub-net).
GRUB_NET_PACKAGE := grub-efi-arm64-signed:arm64
GRUB_NET_PACKAGE_FILE := usr/lib/grub/arm64-efi-signed/grubnetaa64.efi.signed
# Debian's Microsoft-signed shim for arm64, which depends on arm64 builds of GRUB and
# mokutil.
SHIM_PACKAGE := shim-signed:arm64
SHIM_PACKAGE_FILE := usr/lib/shim/shimaa64.efi.signed
# LAVA's dispatcher (lava-dispatcher, installed, would bring about 160 packages): python3
# libraries of their own, and lava-server for its device-type templates.
LAVA_DISPATCHER_PACKAGES := lava-dispatcher lava-dispatcher-host lava-common lava-server
# Other distributions' boot loaders, each the arm64 build from Debian's package, which is
# another architecture's: systemd-boot, rEFInd and EFI Boot Guard.
SYSTEMD_BOOT_PACKAGE := systemd-boot-efi:arm64
SYSTEMD_BOOT_PACKAGE_FILE := usr/lib/systemd/boot/efi/systemd-bootaa64.efi
REFIND_PACKAGE := refind:arm64
REFIND_PACKAGE_FILE := usr/share/refind/refind/refind_aa64.efi
BOOT_GUARD_PACKAGE := efibootguard:arm64
BOOT_GUARD_PACKAGE_FILE := usr/lib/aarch64-linux-gnu/efibootguard/efibootguardaa64.efi
# Boot Guard's environment files are written by its own bg_setenv, from the same
# package built for this machine, installed.
BOOT_GUARD_PACKAGES := efibootguard fdisk
BOOT_GUARD_TOOL := /usr/bin/bg_setenv
