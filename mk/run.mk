# make run [FIRMWARE=edk2|edk2-dt|edk2-kernel|uboot|disk|secure-boot] [ARGS="load options"]
#          [KEY=... CERT=... [KEY_PASSWORD_FILE=...]]   (secure-boot signs the image first)
#
# Boots the image on firmware in QEMU and shows its report (tools/run-firmware --help).
# disk boots build/fwreport-esp.img and secure-boot build/fwreport-signed-esp.img, the
# very files that go on a USB stick.

FIRMWARE ?= edk2
RUN_TIMEOUT ?= 120
RUN_IMAGE ?= $(IMAGE)
RUN_PACKAGES := qemu-system-arm qemu-efi-aarch64 u-boot-qemu mtools util-linux
TEST_PACKAGES += $(RUN_PACKAGES)

RUN_FIRMWARE := $(PYTHON) tools/run-firmware --firmware "$$FWREPORT_FIRMWARE" \
    --timeout "$$FWREPORT_RUN_TIMEOUT" --options-env FWREPORT_ARGS

ifeq ($(value FIRMWARE),disk)
RUN_PREREQUISITE := $(ESP_IMAGE)
RUN_TARGET := --disk $(ESP_IMAGE)
else ifeq ($(value FIRMWARE),secure-boot)
RUN_PREREQUISITE := signed-disk
RUN_TARGET := --disk $(SIGNED_ESP_IMAGE)
# Options the path cannot carry are refused before the key is decrypted.
ifneq ($(filter run,$(MAKECMDGOALS)),)
sign: | run-check-options
endif
else
# A RUN_IMAGE of the user's own is booted as it is; the default is built first.
RUN_PREREQUISITE := $(if $(filter file,$(origin RUN_IMAGE)),$(RUN_IMAGE))
RUN_TARGET := --image "$$FWREPORT_RUN_IMAGE"
endif

.PHONY: run run-check-options benchmark-run

run: $(RUN_PREREQUISITE)
	@$(ENSURE) $(RUN_PACKAGES)
	@FWREPORT_MAKE_PID=$$PPID $(RUN_FIRMWARE) $(RUN_TARGET)

run-check-options:
	@FWREPORT_MAKE_PID=$$PPID $(RUN_FIRMWARE) --check-options

benchmark-run: $(IMAGE)
	@$(ENSURE) $(RUN_PACKAGES)
	@$(PYTHON) tools/benchmark-run --firmware "$$FWREPORT_FIRMWARE"
