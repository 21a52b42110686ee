# SPDX-License-Identifier: MIT
# make run [FIRMWARE=NAME] [ARGS="load options"] [COLD=1]
#          [KEY=... CERT=... [KEY_PASSWORD_FILE=...]]   (secure-boot signs the image first)
# make matrix [KEY=... CERT=... [KEY_PASSWORD_FILE=...]]
#
# secure-boot boots the image signed with KEY and CERT when they are given; with none,
# signed with the firmware's own test key (qemu-efi-aarch64's PkKek-1-snakeoil), which
# its boot line says.
#
# make run boots the image on one firmware set-up in QEMU and shows its report; the
# set-ups are the entries of tools/fwtools/runner/setups.py (tools/run-firmware --help lists
# them). disk boots build/fwreport-esp.img, menu-disk and rpi3-menu-disk
# build/fwreport-menu.img and secure-boot build/fwreport-signed-esp.img, the very files
# that go on a USB stick or an SD card; with RUN_IMAGE, each boots a disk made around
# that image instead. The EDK2 shell set-ups start from a machine
# saved at the shell prompt (build/saved-states/, made by the first run); COLD=1 boots
# the firmware from scratch instead. make matrix boots every set-up at once and
# prints them side by side (tools/matrix --help) and writes them to build/matrix.md,
# .html and .json; the Secure Boot set-ups boot the image signed with KEY and CERT, or
# with none given, the one tools/matrix signs with the firmware's test key.

FIRMWARE ?= edk2
RUN_TIMEOUT ?= 120
RUN_IMAGE ?= $(IMAGE)
# Every set-up's packages (tools/fwtools/runner/packages.mk); make run installs only those
# of the set-up it boots.
RUN_PACKAGES := $(sort $(EDK2_PACKAGES) $(UBOOT_PACKAGES) $(RPI3_PACKAGES) $(DISK_PACKAGES) \
    $(BOOT_GUARD_PACKAGES) $(MENU_DISK_PACKAGES))
# The tests need them all, and what reads QEMU's screen frames as a person would.
TEST_PACKAGES += $(RUN_PACKAGES) tesseract-ocr python3-pil
# Debian's shim for arm64 is unpacked, not installed (tools/unpack-package).
SHIM_FILE := $(call unpacked,$(SHIM_PACKAGE))/$(SHIM_PACKAGE_FILE)
# So is Debian's signed GRUB for arm64 (GRUB_FILE, mk/delivery.mk), which the GRUB
# set-ups boot.
GRUB_SETUPS := grub uboot-grub rpi3-grub grub-net
# The set-ups that boot the menu disk, build/fwreport-menu.img.
MENU_DISK_SETUPS := menu-disk rpi3-menu-disk
TEST_PREREQUISITES += $(SHIM_FILE) $(GRUB_FILE)
# The other distributions' boot loaders are unpacked too (tools/fwtools/runner/paths/
# boot_loader.py); Boot Guard's tool, built for this machine, is installed.
SYSTEMD_BOOT_FILE := $(call unpacked,$(SYSTEMD_BOOT_PACKAGE))/$(SYSTEMD_BOOT_PACKAGE_FILE)
REFIND_FILE := $(call unpacked,$(REFIND_PACKAGE))/$(REFIND_PACKAGE_FILE)
BOOT_GUARD_FILE := $(call unpacked,$(BOOT_GUARD_PACKAGE))/$(BOOT_GUARD_PACKAGE_FILE)
LOADER_FILES := $(SYSTEMD_BOOT_FILE) $(REFIND_FILE) $(BOOT_GUARD_FILE)
LOADER_SETUPS := systemd-boot uboot-systemd-boot refind uboot-refind boot-guard \
    uboot-boot-guard
TEST_PREREQUISITES += $(LOADER_FILES)

# COLD is a switch: any value but empty or 0 turns it on; its text reaches no command.
RUN_FIRMWARE := $(PYTHON) tools/run-firmware --firmware "$$FWREPORT_FIRMWARE" \
    --timeout "$$FWREPORT_RUN_TIMEOUT" --options-env FWREPORT_ARGS \
    $(if $(filter-out 0,$(value COLD)),--cold)

# RUN_IMAGE given on the command line or in the environment, not the default.
RUN_IMAGE_GIVEN := $(call given,RUN_IMAGE)

ifneq ($(and $(filter disk secure-boot,$(value FIRMWARE)),$(RUN_IMAGE_GIVEN)),)
# A given image is booted as it is, on a disk of its own made as make disk makes one
# (secure-boot signs nothing then: the firmware refuses an image its keys did not sign).
RUN_PREREQUISITE :=
RUN_TARGET := --image "$$FWREPORT_RUN_IMAGE"
else ifeq ($(value FIRMWARE),disk)
RUN_PREREQUISITE := $(ESP_IMAGE)
RUN_TARGET := --disk $(ESP_IMAGE)
else ifneq ($(and $(filter $(MENU_DISK_SETUPS),$(value FIRMWARE)),$(RUN_IMAGE_GIVEN)),)
# The same for the menu disk: the runner makes one around the given image.
RUN_PREREQUISITE := $(GRUB_FILE)
RUN_TARGET := --image "$$FWREPORT_RUN_IMAGE"
else ifneq ($(filter $(MENU_DISK_SETUPS),$(value FIRMWARE)),)
RUN_PREREQUISITE := $(MENU_DISK)
RUN_TARGET := --disk $(MENU_DISK)
else ifeq ($(value FIRMWARE),shim)
RUN_PREREQUISITE := $(IMAGE) $(SHIM_FILE)
RUN_TARGET := --image "$$FWREPORT_RUN_IMAGE"
else ifneq ($(filter $(GRUB_SETUPS),$(value FIRMWARE)),)
RUN_PREREQUISITE := $(if $(call given,RUN_IMAGE),,$(RUN_IMAGE)) $(GRUB_FILE)
RUN_TARGET := --image "$$FWREPORT_RUN_IMAGE"
else ifneq ($(and $(filter secure-boot,$(value FIRMWARE)),$(value KEY)$(value CERT)),)
RUN_PREREQUISITE := signed-disk
RUN_TARGET := --disk $(SIGNED_ESP_IMAGE)
# Options the path cannot carry are refused before the key is decrypted.
ifneq ($(filter run,$(MAKECMDGOALS)),)
sign: | run-check-options
endif
else ifeq ($(value FIRMWARE),secure-boot)
# With no KEY, the runner signs the image with the key this firmware trusts, the test
# key of qemu-efi-aarch64, after it has checked the options.
RUN_PREREQUISITE := $(IMAGE)
RUN_TARGET := --sign-with-test-key --image $(IMAGE)
else
# A RUN_IMAGE of the user's own is booted as it is; the default is built first.
RUN_PREREQUISITE := $(if $(call given,RUN_IMAGE),,$(RUN_IMAGE))
RUN_TARGET := --image "$$FWREPORT_RUN_IMAGE"
endif

# The other loaders' set-ups need the loaders unpacked besides.
ifneq ($(filter $(LOADER_SETUPS),$(value FIRMWARE)),)
RUN_PREREQUISITE += $(LOADER_FILES)
endif

# With ARGS given, options the set-up refuses are refused before anything is built for
# the run: every build of it starts after run-check-options, since each starts with
# one of these steps (the image's compiles wait for packages-build; the unpacked
# packages, for check-unpacked; the Debian package, for packages-deb).
ifneq ($(and $(filter run,$(MAKECMDGOALS)),$(call given,ARGS)),)
packages-build packages-deb check-unpacked: | run-check-options
endif

.PHONY: run run-check-options benchmark-run matrix

# The runner installs the set-up's packages that are missing itself (--ensure-packages).
run: $(RUN_PREREQUISITE)
	@FWREPORT_MAKE_PID=$$PPID $(RUN_FIRMWARE) --ensure-packages $(RUN_TARGET)

$(SHIM_FILE): check-unpacked
	@tools/unpack-package $(SHIM_PACKAGE) $(call unpacked,$(SHIM_PACKAGE))

$(SYSTEMD_BOOT_FILE): check-unpacked
	@tools/unpack-package $(SYSTEMD_BOOT_PACKAGE) $(call unpacked,$(SYSTEMD_BOOT_PACKAGE))

$(REFIND_FILE): check-unpacked
	@tools/unpack-package $(REFIND_PACKAGE) $(call unpacked,$(REFIND_PACKAGE))

$(BOOT_GUARD_FILE): check-unpacked
	@tools/unpack-package $(BOOT_GUARD_PACKAGE) $(call unpacked,$(BOOT_GUARD_PACKAGE))

run-check-options:
	@FWREPORT_MAKE_PID=$$PPID $(RUN_FIRMWARE) --check-options

benchmark-run: $(IMAGE)
	@$(ENSURE) $(RUN_PACKAGES)
	@$(PYTHON) tools/benchmark-run --firmware "$$FWREPORT_FIRMWARE"

matrix: $(IMAGE) $(SHIM_FILE) $(GRUB_FILE) $(LOADER_FILES) $(if $(value KEY)$(value CERT),sign)
	@$(ENSURE) $(RUN_PACKAGES) sbsigntool openssl
	@$(PYTHON) tools/matrix $(if $(value KEY)$(value CERT),--signed-image "$$FWREPORT_SIGNED_IMAGE")
