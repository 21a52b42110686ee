# SPDX-License-Identifier: MIT
# The fake UEFI firmware: an AArch64 Linux program, run under qemu-aarch64 here, that
# loads build/fwreport.efi and runs it through every path of its report. The image's
# code runs inside its process, so tools/fake-firmware and the tests put each run in a
# bubblewrap sandbox.
FAKE_FIRMWARE := $(BUILD)/fake_firmware/fake-firmware
FAKE_FIRMWARE_SOURCES := $(wildcard fake_firmware/*.cpp)
FAKE_FIRMWARE_HEADERS := $(wildcard fake_firmware/*.h) $(wildcard uefi/*.h) startup/elf.h
FAKE_FIRMWARE_CXX := aarch64-linux-gnu-g++
# Test equipment, built for a short build: under qemu-aarch64 its runs cost the same at
# -O1 as at -O2, and the build takes half the time without -O2 and debug information.
FAKE_FIRMWARE_FLAGS := -std=c++17 -O1 -static -Wall -Wextra -Werror
FAKE_FIRMWARE_PACKAGES := g++-aarch64-linux-gnu qemu-user bubblewrap

.PHONY: fake-firmware
fake-firmware: $(FAKE_FIRMWARE)

FAKE_FIRMWARE_OBJECTS := $(patsubst %.cpp,$(BUILD)/fake_firmware/objects/%.o,$(notdir $(FAKE_FIRMWARE_SOURCES)))

.PHONY: packages-fake-firmware
packages-fake-firmware:
	@$(ENSURE) $(FAKE_FIRMWARE_PACKAGES)

# Each output is written then renamed (write_then_rename, in the Makefile). One object per
# source, so that `make -j` compiles them side by side.
$(BUILD)/fake_firmware/objects/%.o: fake_firmware/%.cpp $(FAKE_FIRMWARE_HEADERS) mk/fake_firmware.mk | packages-fake-firmware
	@mkdir -p $(dir $@)
	$(call step,CXX,$@)$(call write_then_rename,$(FAKE_FIRMWARE_CXX) $(FAKE_FIRMWARE_FLAGS) -c $< \
	    -o "$$partial")

$(FAKE_FIRMWARE): $(FAKE_FIRMWARE_OBJECTS)
	@mkdir -p $(dir $@)
	$(call step,LD,$@)$(call write_then_rename,$(FAKE_FIRMWARE_CXX) $(FAKE_FIRMWARE_FLAGS) \
	    $(FAKE_FIRMWARE_OBJECTS) -o "$$partial")

# The host unit tests compare the uefi/ headers with the fake firmware's own table.
$(BUILD)/host/objects/tests/unit/uefi_constants_test.o: fake_firmware/uefi_values.h

TEST_PREREQUISITES += $(FAKE_FIRMWARE)
TEST_PACKAGES += $(FAKE_FIRMWARE_PACKAGES)
