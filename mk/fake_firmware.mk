# The fake UEFI firmware: an AArch64 Linux program, run under qemu-aarch64 here, that
# loads build/fwreport.efi and runs it through every path of its report.
FAKE_FIRMWARE := $(BUILD)/fake_firmware/fake-firmware
FAKE_FIRMWARE_SOURCES := $(wildcard fake_firmware/*.cpp)
FAKE_FIRMWARE_HEADERS := $(wildcard fake_firmware/*.h) $(wildcard uefi/*.h) startup/elf.h
FAKE_FIRMWARE_CXX := aarch64-linux-gnu-g++
FAKE_FIRMWARE_FLAGS := -std=c++17 -O2 -g -static -Wall -Wextra -Werror

.PHONY: fake-firmware
fake-firmware: $(FAKE_FIRMWARE)

$(FAKE_FIRMWARE): $(FAKE_FIRMWARE_SOURCES) $(FAKE_FIRMWARE_HEADERS) mk/fake_firmware.mk
	@$(ENSURE) g++-aarch64-linux-gnu qemu-user
	@mkdir -p $(dir $@)
	$(FAKE_FIRMWARE_CXX) $(FAKE_FIRMWARE_FLAGS) $(FAKE_FIRMWARE_SOURCES) -o $@.tmp
	mv $@.tmp $@

TEST_PREREQUISITES += $(FAKE_FIRMWARE)
TEST_PACKAGES += g++-aarch64-linux-gnu qemu-user
