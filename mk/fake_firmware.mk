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

# Each output is written to a name of this run's own (the shell's process id), so that two
# make runs at once never write into one file, and renamed into place only when
# complete; the partial file goes on failure and on Ctrl-C, TERM or HUP. One object per
# source, so that `make -j` compiles them side by side.
$(BUILD)/fake_firmware/objects/%.o: fake_firmware/%.cpp $(FAKE_FIRMWARE_HEADERS) mk/fake_firmware.mk | packages-fake-firmware
	@mkdir -p $(dir $@)
	$(call step,CXX,$@)tmp=$@.$$$$.tmp; trap 'rm -f "$$tmp"' EXIT; trap 'exit 1' INT TERM HUP; \
	    $(FAKE_FIRMWARE_CXX) $(FAKE_FIRMWARE_FLAGS) -c $< -o "$$tmp" && mv -f "$$tmp" $@

$(FAKE_FIRMWARE): $(FAKE_FIRMWARE_OBJECTS)
	@mkdir -p $(dir $@)
	$(call step,LD,$@)tmp=$@.$$$$.tmp; trap 'rm -f "$$tmp"' EXIT; trap 'exit 1' INT TERM HUP; \
	    $(FAKE_FIRMWARE_CXX) $(FAKE_FIRMWARE_FLAGS) $(FAKE_FIRMWARE_OBJECTS) -o "$$tmp" && \
	    mv -f "$$tmp" $@

# The host unit tests compare the uefi/ headers with the fake firmware's own table.
$(BUILD)/host/objects/tests/unit/uefi_constants_test.o: fake_firmware/uefi_values.h

TEST_PREREQUISITES += $(FAKE_FIRMWARE)
TEST_PACKAGES += $(FAKE_FIRMWARE_PACKAGES)
