# SPDX-License-Identifier: MIT
# make run [FIRMWARE=NAME] [ARGS="load options"] [COLD=1]
#          [KEY=... CERT=... [KEY_PASSWORD_FILE=...]]   (secure-boot signs the image first)
# make matrix [KEY=... CERT=... [KEY_PASSWORD_FILE=...]]
#
# make run boots the image on one firmware set-up in QEMU and shows its report; the
# set-ups are the entries of tools/fwtools/runner/setups.py (tools/run-firmware --help lists
# them). disk boots build/fwreport-esp.img, menu-disk build/fwreport-menu.img and
# secure-boot build/fwreport-signed-esp.img, the very files that go on a USB stick; with
# RUN_IMAGE, each boots a disk made around that image instead. The EDK2 shell set-ups start from a machine
# saved at the shell prompt (build/saved-states/, made by the first run); COLD=1 boots
# the firmware from scratch instead. make matrix boots every set-up at once and
# prints them side by side (tools/matrix --help); with KEY and CERT, the Secure Boot
# set-ups boot the signed image (without, the unsigned one, which their firmware refuses,
# and the matrix says so).

FIRMWARE ?= edk2
RUN_TIMEOUT ?= 120
RUN_IMAGE ?= $(IMAGE)
# Every set-up's packages (tools/fwtools/runner/packages.mk); make run installs only those
# of the set-up it boots.
RUN_PACKAGES := $(sort $(EDK2_PACKAGES) $(UBOOT_PACKAGES) $(RPI3_PACKAGES) $(DISK_PACKAGES))
# The tests need them all, and what reads QEMU's screen frames as a person would.
TEST_PACKAGES += $(RUN_PACKAGES) tesseract-ocr python3-pil
# Debian's shim for arm64 is unpacked, not installed (tools/unpack-package).
SHIM_FILE := $(call unpacked,$(SHIM_PACKAGE))/$(SHIM_PACKAGE_FILE)
# So is Debian's signed GRUB for arm64 (GRUB_FILE, mk/delivery.mk), which the GRUB
# set-ups boot.
GRUB_SETUPS := grub uboot-grub rpi3-grub grub-net
TEST_PREREQUISITES += $(SHIM_FILE) $(GRUB_FILE)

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
else ifneq ($(and $(filter menu-disk,$(value FIRMWARE)),$(RUN_IMAGE_GIVEN)),)
# The same for the menu disk: the runner makes one around the given image.
RUN_PREREQUISITE := $(GRUB_FILE)
RUN_TARGET := --image "$$FWREPORT_RUN_IMAGE"
else ifeq ($(value FIRMWARE),menu-disk)
RUN_PREREQUISITE := $(MENU_DISK)
RUN_TARGET := --disk $(MENU_DISK)
else ifeq ($(value FIRMWARE),shim)
RUN_PREREQUISITE := $(IMAGE) $(SHIM_FILE)
RUN_TARGET := --image "$$FWREPORT_RUN_IMAGE"
else ifneq ($(filter $(GRUB_SETUPS),$(value FIRMWARE)),)
RUN_PREREQUISITE := $(if $(call given,RUN_IMAGE),,$(RUN_IMAGE)) $(GRUB_FILE)
RUN_TARGET := --image "$$FWREPORT_RUN_IMAGE"
else ifeq ($(value FIRMWARE),secure-boot)
RUN_PREREQUISITE := signed-disk
RUN_TARGET := --disk $(SIGNED_ESP_IMAGE)
# Options the path cannot carry are refused before the key is decrypted.
ifneq ($(filter run,$(MAKECMDGOALS)),)
sign: | run-check-options
endif
else
# A RUN_IMAGE of the user's own is booted as it is; the default is built first.
RUN_PREREQUISITE := $(if $(call given,RUN_IMAGE),,$(RUN_IMAGE))
RUN_TARGET := --image "$$FWREPORT_RUN_IMAGE"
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

run-check-options:
	@FWREPORT_MAKE_PID=$$PPID $(RUN_FIRMWARE) --check-options

benchmark-run: $(IMAGE)
	@$(ENSURE) $(RUN_PACKAGES)
	@$(PYTHON) tools/benchmark-run --firmware "$$FWREPORT_FIRMWARE"

matrix: $(IMAGE) $(SHIM_FILE) $(GRUB_FILE) $(if $(value KEY),sign)
	@$(ENSURE) $(RUN_PACKAGES)
	@$(PYTHON) tools/matrix $(if $(value KEY),--signed-image "$$FWREPORT_SIGNED_IMAGE")
