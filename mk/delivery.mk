# SPDX-License-Identifier: MIT
# Delivery: the image signed for Secure Boot, and a disk image for a USB stick.
#
#   make sign KEY=signer.key CERT=signer.pem [KEY_PASSWORD_FILE=file]
#                   build/fwreport.signed.efi, signed and checked with sbverify
#   make disk       build/fwreport-esp.img, an MBR disk whose FAT32 EFI system
#                   partition holds the image as \EFI\BOOT\BOOTAA64.EFI
#   make menu-disk  build/fwreport-menu.img, the disk for a screen: Debian's signed GRUB
#                   as \EFI\BOOT\BOOTAA64.EFI with the menu menu-disk/grub.cfg, whose
#                   "Firmware report" starts the image and keeps its report on the
#                   screen until Esc, and menu-disk/boot.cmd as \boot.scr, with which
#                   a Raspberry Pi 3's U-Boot starts GRUB
#   make signed-disk KEY=... CERT=...
#                   build/fwreport-signed-esp.img, the same disk with the signed image
#
# No key belongs to the project: KEY and CERT are always given. An encrypted KEY needs
# KEY_PASSWORD_FILE, a file whose first line is its password.

KEY ?=
CERT ?=
KEY_PASSWORD_FILE ?=
SIGNED_IMAGE ?= $(BUILD)/fwreport.signed.efi
ESP_IMAGE := $(BUILD)/fwreport-esp.img
SIGNED_ESP_IMAGE := $(BUILD)/fwreport-signed-esp.img
MENU_DISK := $(BUILD)/fwreport-menu.img
MENU_CONFIG := menu-disk/grub.cfg
MENU_SCRIPT := menu-disk/boot.cmd
ESP_TOOLS := tools/make-esp-image tools/fwtools/media/esp_image.py
# Debian's signed GRUB for arm64, unpacked from its package (tools/unpack-package), not
# installed (tools/fwtools/runner/packages.mk says why).
GRUB_FILE := $(call unpacked,$(GRUB_PACKAGE))/$(GRUB_PACKAGE_FILE)

# The files on the disk carry the time of the last commit, so that every build of a
# commit gives the same disk bytes; a SOURCE_DATE_EPOCH given wins. It reaches
# make-esp-image through the environment, as data.
ESP_DATE_EPOCH := $(or $(SOURCE_DATE_EPOCH),$(shell git log -1 --format=%ct 2>/dev/null))
$(ESP_IMAGE) $(MENU_DISK) signed-disk: export SOURCE_DATE_EPOCH := $(ESP_DATE_EPOCH)

TEST_PACKAGES += sbsigntool openssl mtools git qemu-system-arm qemu-efi-aarch64 \
    $(MENU_DISK_PACKAGES)
TEST_PREREQUISITES += $(ESP_IMAGE) $(MENU_DISK)

.PHONY: sign disk menu-disk signed-disk

# Signing runs every time it is asked for: the key may have changed where make cannot see.
# The settings reach sign-image through the environment (see the Makefile), never as
# shell text. The default output is the build's own, so a failed signing may remove a
# signature of another image there (--own-output); a SIGNED_IMAGE given is never removed.
sign: $(IMAGE)
	@$(ENSURE) sbsigntool openssl
	$(call step,SIGN,$$FWREPORT_SIGNED_IMAGE)$(PYTHON) tools/sign-image \
	    "--key=$$FWREPORT_KEY" "--cert=$$FWREPORT_CERT" \
	    "--key-password-file=$$FWREPORT_KEY_PASSWORD_FILE" \
	    $(if $(call given,SIGNED_IMAGE),,--own-output) $(IMAGE) "$$FWREPORT_SIGNED_IMAGE"
	$(call step,CHECK,$$FWREPORT_SIGNED_IMAGE)$(PYTHON) tools/check_image.py --signed --quiet \
	    "$$FWREPORT_SIGNED_IMAGE"

disk: $(ESP_IMAGE)

$(ESP_IMAGE): $(IMAGE) $(ESP_TOOLS)
	@$(ENSURE) mtools
	$(call step,ESP,$@)$(PYTHON) tools/make-esp-image $(IMAGE) $@
	@echo "$@: sha256 $$(sha256sum $@ | cut -d' ' -f1)"

# unpack-package is asked about each unpacked package every time: it does nothing when
# the package's folder holds all that was unpacked, and unpacks it again when a file is
# missing or cut short, which make alone cannot see. A file it leaves as it was keeps
# its time, and nothing made from it is made again.
.PHONY: check-unpacked
check-unpacked:

$(GRUB_FILE): check-unpacked
	@tools/unpack-package $(GRUB_PACKAGE) $(call unpacked,$(GRUB_PACKAGE))

menu-disk: $(MENU_DISK)

$(MENU_DISK): $(IMAGE) $(GRUB_FILE) $(MENU_CONFIG) $(MENU_SCRIPT) $(ESP_TOOLS)
	@$(ENSURE) $(MENU_DISK_PACKAGES)
	$(call step,ESP,$@)$(PYTHON) tools/make-esp-image --grub $(GRUB_FILE) \
	    --menu $(MENU_CONFIG) --uboot-script $(MENU_SCRIPT) $(IMAGE) $@
	@echo "$@: sha256 $$(sha256sum $@ | cut -d' ' -f1)"

signed-disk: sign
	@$(ENSURE) mtools
	$(call step,ESP,$(SIGNED_ESP_IMAGE))$(PYTHON) tools/make-esp-image "$$FWREPORT_SIGNED_IMAGE" \
	    $(SIGNED_ESP_IMAGE)
	@echo "$(SIGNED_ESP_IMAGE): sha256 $$(sha256sum $(SIGNED_ESP_IMAGE) | cut -d' ' -f1)"
