# fwreport: a freestanding UEFI application for AArch64, built as one PE32+ image.
#
#   make            build build/fwreport.efi
#   make run        build, then boot it on firmware in QEMU and show its report
#                   (FIRMWARE=NAME, a set-up of tools/firmware/setups.py; ARGS=...)
#   make matrix     boot it on every set-up at once and show them side by side
#   make test       build, then run every test
#   make sign KEY=... CERT=...     build/fwreport.signed.efi, for Secure Boot
#   make disk       build/fwreport-esp.img, an EFI system partition for a USB stick
#   make menu-disk  build/fwreport-menu.img, the same with a GRUB menu, for a screen
#   make deb        build/fwreport_VERSION_arm64.deb, which puts "Firmware report" in GRUB's
#                   menu on a Debian arm64 machine
#
# Each target installs the Debian packages it needs when they are missing.

BUILD := build
IMAGE := $(BUILD)/fwreport.efi
ELF := $(BUILD)/fwreport.elf
PYTHON := /usr/bin/python3
ENSURE := tools/ensure-packages

BUILD_PACKAGES := make clang lld llvm python3 python3-pefile

TARGET_CXX := clang++
TARGET_FLAGS := --target=aarch64-none-elf -std=c++17 -Os \
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics \
    -fPIC -fvisibility=hidden -include startup/hidden_visibility.h \
    -fno-zero-initialized-in-bss -mgeneral-regs-only \
    -fno-stack-protector -fno-unwind-tables -fno-asynchronous-unwind-tables \
    -ffunction-sections -fdata-sections -mno-outline-atomics \
    -Wall -Wextra -Werror
LINK_FLAGS := -shared -Bsymbolic -z rodynamic -z norelro -z noexecstack \
    --no-undefined --build-id=none --hash-style=both -nostdlib -T startup/image.ld

IMAGE_SOURCES := startup/image_entry.cpp startup/self_relocate.cpp runtime/memory.cpp \
    report/report_main.cpp report/console.cpp report/decimal.cpp \
    report/firmware_identity.cpp report/configuration_tables.cpp \
    report/load_options.cpp report/image_and_boot_device.cpp
IMAGE_OBJECTS := $(patsubst %.cpp,$(BUILD)/target/%.o,$(IMAGE_SOURCES)) \
    $(BUILD)/target/startup/header.o
HEADERS := $(wildcard uefi/*.h startup/*.h runtime/*.h report/*.h)

# Fragments in mk/ add the packages their tests need to TEST_PACKAGES and the files
# those tests need built to TEST_PREREQUISITES.
TEST_PACKAGES := python3-pytest python3-pytest-xdist python3-pefile libgtest-dev g++
TEST_PREREQUISITES :=

.PHONY: all image test clean packages-build packages-test
.DEFAULT_GOAL := all

all: image
image: $(IMAGE)

packages-build:
	@$(ENSURE) $(BUILD_PACKAGES)

# Objects too are written under a name of their own and renamed into place: a link in a
# second make at once must never read an object the first is still writing.
$(BUILD)/target/%.o: %.cpp $(HEADERS) Makefile | packages-build
	@mkdir -p $(dir $@)
	tmp=$@.$$$$.tmp; trap 'rm -f "$$tmp"' EXIT; trap 'exit 1' INT TERM HUP; \
	    $(TARGET_CXX) $(TARGET_FLAGS) -c $< -o "$$tmp" && mv -f "$$tmp" $@

$(BUILD)/target/startup/header.o: startup/header.S Makefile | packages-build
	@mkdir -p $(dir $@)
	tmp=$@.$$$$.tmp; trap 'rm -f "$$tmp"' EXIT; trap 'exit 1' INT TERM HUP; \
	    $(TARGET_CXX) --target=aarch64-none-elf -c $< -o "$$tmp" && mv -f "$$tmp" $@

# The link is checked before it becomes an image: no relocation records, no
# constructors, nothing both writable and executable, no byte routine called that the
# code does not call itself.
#
# Each output is written under a name of its own ($$$$, the recipe shell's process ID)
# and renamed into place, so that two builds at once in one clone never meet.
$(ELF): $(IMAGE_OBJECTS) startup/image.ld tools/check_link.py
	unchecked=$@.$$$$.unchecked; trap 'rm -f "$$unchecked"' EXIT; set -e; \
	ld.lld $(LINK_FLAGS) $(IMAGE_OBJECTS) -o "$$unchecked"; \
	$(PYTHON) tools/check_link.py "$$unchecked"; \
	mv "$$unchecked" $@

# A flat copy of the linked memory from address 0 to the end of .data.
$(IMAGE): $(ELF) tools/check_image.py
	unchecked=$@.$$$$.unchecked; trap 'rm -f "$$unchecked"' EXIT; set -e; \
	llvm-objcopy -O binary \
	    --set-section-flags .hash=contents,readonly \
	    --set-section-flags .gnu.hash=contents,readonly \
	    --set-section-flags .dynsym=contents,readonly \
	    --set-section-flags .dynstr=contents,readonly \
	    $< "$$unchecked"; \
	$(PYTHON) tools/check_image.py --quiet "$$unchecked"; \
	mv "$$unchecked" $@
	@sum=$$(sha256sum $@ | cut -d' ' -f1); \
	if [ "$$sum  $@" = "$$(cat fwreport.efi.sha256)" ]; then note="as published in fwreport.efi.sha256"; \
	else note="NOT the sha256 published in fwreport.efi.sha256"; fi; \
	echo "$@: $$(stat -c %s $@) bytes, sha256 $$sum ($$note)"

# Host unit tests: the image's pure logic, built for this machine with GoogleTest.
HOST_CXX := clang++
HOST_FLAGS := -std=c++17 -g -O0 -Wall -Wextra -Werror -fno-builtin \
    -fsanitize=address,undefined -fno-sanitize-recover=all
UNIT_TEST_SOURCES := $(wildcard tests/unit/*_test.cpp)
UNIT_TEST_SOURCES := $(filter-out tests/unit/append_decimal_exhaustive_test.cpp,$(UNIT_TEST_SOURCES))
UNIT_SUPPORT_SOURCES := tests/unit/fake_console.cpp tests/unit/runtime_for_host.cpp \
    startup/self_relocate.cpp report/report_main.cpp report/console.cpp report/decimal.cpp \
    report/firmware_identity.cpp report/configuration_tables.cpp report/load_options.cpp \
    report/image_and_boot_device.cpp
UNIT_HEADERS := $(HEADERS) $(wildcard tests/unit/*.h) runtime/memory.cpp
UNIT_TESTS := $(BUILD)/host/unit-tests
EXHAUSTIVE_TEST := $(BUILD)/host/append-decimal-exhaustive

UNIT_OBJECTS := $(patsubst %.cpp,$(BUILD)/host/objects/%.o,$(UNIT_TEST_SOURCES) $(UNIT_SUPPORT_SOURCES))

# One object per source, so that `make -j` compiles them side by side.
$(BUILD)/host/objects/%.o: %.cpp $(UNIT_HEADERS) Makefile | packages-test
	@mkdir -p $(dir $@)
	tmp=$@.$$$$.tmp; trap 'rm -f "$$tmp"' EXIT; trap 'exit 1' INT TERM HUP; \
	    $(HOST_CXX) $(HOST_FLAGS) -c $< -o "$$tmp" && mv -f "$$tmp" $@

$(UNIT_TESTS): $(UNIT_OBJECTS)
	@mkdir -p $(dir $@)
	tmp=$@.$$$$.tmp; trap 'rm -f "$$tmp"' EXIT; trap 'exit 1' INT TERM HUP; \
	    $(HOST_CXX) $(HOST_FLAGS) $(UNIT_OBJECTS) -lgtest -lgtest_main -pthread -o "$$tmp" && \
	    mv -f "$$tmp" $@

# Every 32-bit value: optimised and without sanitizers, spread over all cores.
$(EXHAUSTIVE_TEST): tests/unit/append_decimal_exhaustive_test.cpp report/decimal.cpp $(HEADERS) Makefile | packages-test
	@mkdir -p $(dir $@)
	tmp=$@.$$$$.tmp; trap 'rm -f "$$tmp"' EXIT; trap 'exit 1' INT TERM HUP; \
	    $(HOST_CXX) -std=c++17 -O2 -Wall -Wextra -Werror $< report/decimal.cpp \
	    -lgtest -lgtest_main -pthread -o "$$tmp" && mv -f "$$tmp" $@

.PHONY: unit-tests
unit-tests: $(UNIT_TESTS) $(EXHAUSTIVE_TEST)
	$(UNIT_TESTS) --gtest_brief=1
	$(EXHAUSTIVE_TEST) --gtest_brief=1

clean:
	rm -rf $(BUILD)

-include mk/*.mk

packages-test: packages-build
	@$(ENSURE) $(TEST_PACKAGES)

# Settings are data. They reach recipes through the environment, as FWREPORT_NAME, never
# pasted into shell text: a value given on the command line or in the environment exactly
# as make read it, unexpanded; a default of the Makefile expanded. A recipe passes them on
# as "$$FWREPORT_NAME", which the shell hands over as one word without reading it. make
# itself reads a given setting only through $(value ...): expanding it would run any
# $(shell ...) it holds, and so would exporting it under its own name.
SETTINGS := ARGS FIRMWARE RUN_TIMEOUT RUN_IMAGE KEY CERT KEY_PASSWORD_FILE SIGNED_IMAGE LAVA_ARTIFACTS_URL
setting_value = $(if $(filter command line environment environment override,$(origin $1)),$(value $1),$($1))
$(foreach name,$(SETTINGS),$(eval override FWREPORT_$(name) := $$(call setting_value,$(name))))
export $(addprefix FWREPORT_,$(SETTINGS))
unexport $(SETTINGS)

# The exhaustive check of every 32-bit value is built first and runs at the lowest
# priority while everything else happens: the other builds (side by side), the host unit
# tests (fast, pure logic), then every pytest suite under tests/. The boot tests' firmware
# spends much of its time waiting, and the check takes the CPU time it leaves; its
# result is printed at the end.
test: packages-test
	$(MAKE) --no-print-directory $(EXHAUSTIVE_TEST)
	@log=$(BUILD)/host/exhaustive.$$$$.log; pid=; \
	trap '[ -z "$$pid" ] || kill $$pid 2>/dev/null; rm -f "$$log"' EXIT; trap 'exit 1' INT TERM HUP; \
	nice -n 19 $(EXHAUSTIVE_TEST) --gtest_brief=1 >"$$log" 2>&1 & pid=$$!; \
	if $(MAKE) --no-print-directory -j$$(nproc 2>/dev/null || echo 2) \
	        $(IMAGE) $(TEST_PREREQUISITES) $(UNIT_TESTS) && \
	    $(UNIT_TESTS) --gtest_brief=1; then \
	    $(PYTHON) -m pytest -n auto -p no:cacheprovider tests; tests=$$?; \
	else tests=$$?; kill $$pid 2>/dev/null; fi; \
	wait $$pid; exhaustive=$$?; pid=; \
	echo "$(EXHAUSTIVE_TEST):"; cat "$$log"; \
	[ $$tests -eq 0 ] && [ $$exhaustive -eq 0 ]
