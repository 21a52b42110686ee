# make run [FIRMWARE=edk2|edk2-dt|edk2-kernel|uboot|disk|secure-boot] [ARGS="load options"]
#
# Boots the image on firmware in QEMU and shows its report (tools/run-firmware --help).
# ARGS is handed over through the environment as make read it, unexpanded, so that
# neither make nor the recipe's shell changes a character of it.

FIRMWARE ?= edk2
RUN_TIMEOUT ?= 120
# Another image to boot, e.g. RUN_IMAGE=build/fwreport.signed.efi with FIRMWARE=secure-boot.
RUN_IMAGE ?= $(IMAGE)
RUN_PACKAGES := qemu-system-arm qemu-efi-aarch64 u-boot-qemu mtools

override FWREPORT_RUN_OPTIONS := $(value ARGS)
export FWREPORT_RUN_OPTIONS
unexport ARGS

TEST_PACKAGES += $(RUN_PACKAGES)

.PHONY: run benchmark-run

run: $(IMAGE)
	@$(ENSURE) $(RUN_PACKAGES)
	@$(PYTHON) tools/run-firmware --firmware '$(FIRMWARE)' --timeout '$(RUN_TIMEOUT)' --image '$(RUN_IMAGE)' --options-env FWREPORT_RUN_OPTIONS

benchmark-run: $(IMAGE)
	@$(ENSURE) $(RUN_PACKAGES)
	@$(PYTHON) tools/benchmark-run
