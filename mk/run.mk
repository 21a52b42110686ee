# make run [FIRMWARE=edk2|edk2-dt|edk2-kernel|uboot|disk|secure-boot] [ARGS="load options"]
#          [KEY=... CERT=... [KEY_PASSWORD_FILE=...]]   (secure-boot signs the image first)
#
# Boots the image on firmware in QEMU and shows its report (tools/run-firmware --help).
# ARGS is handed over through the environment as make read it, unexpanded, so that
# neither make nor the recipe's shell changes a character of it.

FIRMWARE ?= edk2
RUN_TIMEOUT ?= 120
# Secure Boot runs the signed image, so it signs first (KEY=... CERT=..., see make sign).
# RUN_IMAGE boots another image instead.
ifeq ($(FIRMWARE),secure-boot)
RUN_IMAGE ?= $(SIGNED_IMAGE)
RUN_PREREQUISITE := sign
else
RUN_IMAGE ?= $(IMAGE)
RUN_PREREQUISITE := $(IMAGE)
endif
RUN_PACKAGES := qemu-system-arm qemu-efi-aarch64 u-boot-qemu mtools

override FWREPORT_RUN_OPTIONS := $(value ARGS)
export FWREPORT_RUN_OPTIONS
unexport ARGS

TEST_PACKAGES += $(RUN_PACKAGES)

.PHONY: run benchmark-run

run: $(RUN_PREREQUISITE)
	@$(ENSURE) $(RUN_PACKAGES)
	@$(PYTHON) tools/run-firmware --firmware '$(FIRMWARE)' --timeout '$(RUN_TIMEOUT)' --image '$(RUN_IMAGE)' --options-env FWREPORT_RUN_OPTIONS

benchmark-run: $(RUN_PREREQUISITE)
	@$(ENSURE) $(RUN_PACKAGES)
	@$(PYTHON) tools/benchmark-run
