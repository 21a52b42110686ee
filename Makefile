# SPDX-License-Identifier: MIT
# fwreport: a freestanding UEFI application for AArch64, built as one PE32+ image.
#
# `make help` lists the targets and the settings (HELP_TEXT below). Each target installs
# the Debian packages it needs when they are missing.

# Every variable given on make's command line or taken from the environment is data,
# before anything else is read. Left as make makes it, such a variable is expanded where
# the Makefile reads it, and a command-line one again each time it is exported to a
# recipe (and through MAKEFLAGS to every make below), so that a $(shell ...) in its value
# would run. Each becomes here a simple variable holding its text exactly as given,
# which make never expands again, and stays exported as before. A command-line one (or,
# under make -e, an environment one) still wins over the Makefile's own assignments;
# one from the environment still gives way to them, as make has it. make's own variables
# (MAKEFLAGS and the like) keep their meaning, and names that no Makefile can read
# (BASH_FUNC_x%% of the environment, say) are left alone. Whether a variable was given
# is then asked of $(call given,NAME), since its origin no longer says.
override IDENTIFIER_CHARACTERS := a b c d e f g h i j k l m n o p q r s t u v w x y z \
    A B C D E F G H I J K L M N O P Q R S T U V W X Y Z 0 1 2 3 4 5 6 7 8 9 _
override without_identifier_characters = $(if $2,$(call without_identifier_characters,$\
    $(subst $(firstword $2),,$1),$(wordlist 2,$(words $2),$2)),$1)
# make's own variables, and the words of its directives, which no assignment can name.
override MAKE_OWN_VARIABLES := MAKEFLAGS MFLAGS MAKELEVEL MAKEOVERRIDES GNUMAKEFLAGS MAKEFILES \
    MAKE_TERMOUT MAKE_TERMERR MAKE_RESTARTS define endef undefine override export unexport \
    private include sinclude vpath ifdef ifndef ifeq ifneq else endif load
override empty :=
override space := $(empty) $(empty)
override origin_word = $(subst $(space),_,$(origin $1))
override GIVEN_VARIABLES := $(foreach name,$(filter-out $(MAKE_OWN_VARIABLES),$(.VARIABLES)),$\
    $(if $(filter command_line environment environment_override,$(call origin_word,$(name))),$\
    $(if $(call without_identifier_characters,$(name),$(IDENTIFIER_CHARACTERS)),,$(name))))
override environment_wins := $(findstring e,$(firstword -$(MAKEFLAGS)))
$(foreach name,$(GIVEN_VARIABLES),$(eval $(if $(and $(filter environment,$(call origin_word,$\
    $(name))),$(if $(environment_wins),,yes)),,override )$(name) := $$(value $(name)))$\
    $(eval export $(name)))
override given = $(filter $1,$(GIVEN_VARIABLES))

BUILD := build
IMAGE := $(BUILD)/fwreport.efi
ELF := $(BUILD)/fwreport.elf
PYTHON := /usr/bin/python3
ENSURE := tools/ensure-packages
# The Debian packages of the set-ups, and the files used from the packages that are
# unpacked, not installed: one list, which the tools read too.
include tools/fwtools/runner/packages.mk
# The folder tools/unpack-package unpacks package $1 (NAME or NAME:ARCH) into.
unpacked = $(BUILD)/packages/$(firstword $(subst :, ,$1))

# What make runs to build the image: debian/control's Build-Depends are these (make is
# build-essential, which no package names).
BUILD_PACKAGES := make clang lld llvm python3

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

# Every file a recipe makes is written under a name of its own beside the target and
# renamed into place only once it is complete (and checked, where a checker runs), the
# rule the tools follow too (tools/fwtools/files/output_files.py): two makes at once
# never meet in one file, no half-written file ever stands under the target's name, and
# the partial file goes on failure and on Ctrl-C, TERM or HUP. In a recipe,
# $(call write_then_rename,COMMANDS) runs the shell COMMANDS, which write "$$partial",
# then renames it to $@. The name is TARGET.PID.make.partial, PID being the recipe
# shell's process ID, as the tools name theirs, so that they know one a killed make left.
write_then_rename = partial=$@.$$$$.make.partial; trap 'rm -f "$$partial"' EXIT; \
    trap 'exit 1' INT TERM HUP; set -e; $1; mv -f "$$partial" $@

# V=1 shows every build command in full. Otherwise each build step prints one short line,
# what it makes and the file, and its command runs silently: $(call step,WHAT,FILE) at the
# start of a recipe line does both, and the link checker says nothing when the link
# passes; under make -s a step prints nothing. V is a switch: any value but empty or 0
# turns it on.
ifneq ($(filter-out 0,$(value V)),)
step =
QUIET_CHECK :=
else ifneq ($(findstring s,$(firstword -$(MAKEFLAGS))),)
step = @
QUIET_CHECK := --quiet
else
step = @printf '  %-8s %s\n' '$1' "$2";
QUIET_CHECK := --quiet
endif

# Fragments in mk/ add the packages their tests need to TEST_PACKAGES and the files
# those tests need built to TEST_PREREQUISITES.
TEST_PACKAGES := python3-pytest python3-pytest-xdist python3-pefile libgtest-dev g++ cmark-gfm
TEST_PREREQUISITES :=

.PHONY: all image test clean packages-build packages-test
.DEFAULT_GOAL := all

all: image
image: $(IMAGE)

packages-build:
	@$(ENSURE) $(BUILD_PACKAGES)

# Objects too are written then renamed (write_then_rename): a link in a second make at
# once must never read an object the first is still writing.
$(BUILD)/target/%.o: %.cpp $(HEADERS) Makefile | packages-build
	@mkdir -p $(dir $@)
	$(call step,CXX,$@)$(call write_then_rename,$(TARGET_CXX) $(TARGET_FLAGS) -c $< -o "$$partial")

$(BUILD)/target/startup/header.o: startup/header.S Makefile | packages-build
	@mkdir -p $(dir $@)
	$(call step,AS,$@)$(call write_then_rename,$(TARGET_CXX) --target=aarch64-none-elf -c $< \
	    -o "$$partial")

# The link is checked before it becomes an image: no relocation records, no
# constructors, nothing both writable and executable, no byte routine called that the
# code does not call itself. Only a link that passed is renamed into place.
$(ELF): $(IMAGE_OBJECTS) startup/image.ld tools/check_link.py tools/fwtools/checks/check_link.py \
    tools/fwtools/formats/elf.py tools/fwtools/formats/aarch64.py
	$(call step,LD,$@)$(call write_then_rename,ld.lld $(LINK_FLAGS) $(IMAGE_OBJECTS) -o "$$partial"; \
	    $(PYTHON) tools/check_link.py $(QUIET_CHECK) "$$partial")

# A flat copy of the linked memory from address 0 to the end of .data, renamed into
# place once the image checker passed it.
IMAGE_COPY_FLAGS := -O binary \
    --set-section-flags .hash=contents,readonly \
    --set-section-flags .gnu.hash=contents,readonly \
    --set-section-flags .dynsym=contents,readonly \
    --set-section-flags .dynstr=contents,readonly
$(IMAGE): $(ELF) tools/check_image.py tools/fwtools/checks/check_image.py \
    tools/fwtools/formats/pe.py tools/fwtools/formats/elf.py tools/fwtools/formats/aarch64.py
	$(call step,OBJCOPY,$@)$(call write_then_rename,llvm-objcopy $(IMAGE_COPY_FLAGS) $< "$$partial"; \
	    $(PYTHON) tools/check_image.py --quiet "$$partial")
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
	$(call step,HOSTCXX,$@)$(call write_then_rename,$(HOST_CXX) $(HOST_FLAGS) -c $< -o "$$partial")

$(UNIT_TESTS): $(UNIT_OBJECTS)
	@mkdir -p $(dir $@)
	$(call step,HOSTLD,$@)$(call write_then_rename,$(HOST_CXX) $(HOST_FLAGS) $(UNIT_OBJECTS) \
	    -lgtest -lgtest_main -pthread -o "$$partial")

# Every 32-bit value: optimised and without sanitizers, spread over all cores.
$(EXHAUSTIVE_TEST): tests/unit/append_decimal_exhaustive_test.cpp report/decimal.cpp $(HEADERS) Makefile | packages-test
	@mkdir -p $(dir $@)
	$(call step,HOSTCXX,$@)$(call write_then_rename,$(HOST_CXX) -std=c++17 -O2 -Wall -Wextra -Werror \
	    $< report/decimal.cpp -lgtest -lgtest_main -pthread -o "$$partial")

.PHONY: unit-tests
unit-tests: $(UNIT_TESTS) $(EXHAUSTIVE_TEST)
	$(UNIT_TESTS) --gtest_brief=1
	$(EXHAUSTIVE_TEST) --gtest_brief=1

clean:
	rm -rf $(BUILD)

-include mk/*.mk

packages-test: packages-build
	@$(ENSURE) $(TEST_PACKAGES)

# Everything the pytest suites need, for running one suite by hand.
.PHONY: test-prerequisites
test-prerequisites: packages-test
	@$(MAKE) --no-print-directory -j$$(nproc 2>/dev/null || echo 2) $(IMAGE) $(TEST_PREREQUISITES)

# What `make help` prints: the targets and the settings, in this one place. A test holds
# every target named here to a rule of the Makefile and every setting to one it reads.
define HELP_TEXT
Targets:
  make                      build build/fwreport.efi and say whether it is the published image
  make run                  build, then boot it on a firmware set-up in QEMU and show its report
  make matrix               boot it on every set-up at once; build/matrix.md, .html, .json
  make benchmark-run        time cold and warm runs of the EDK2 shell set-ups
  make test                 build, then run every test (JOBS)
  make test-prerequisites   build and install what the pytest suites need, to run one by hand
  make unit-tests           build and run the host unit tests alone
  make fake-firmware        build the fake firmware that tools/fake-firmware runs the image on
  make sign                 build/fwreport.signed.efi, signed for Secure Boot (KEY, CERT)
  make disk                 build/fwreport-esp.img, an EFI system partition for a USB stick
  make signed-disk          build/fwreport-signed-esp.img, the same with the signed image
  make menu-disk            build/fwreport-menu.img, GRUB's menu with the report, for a screen
  make deb                  build/fwreport_VERSION_arm64.deb, "Firmware report" in GRUB's menu,
                            and its source package, with dpkg-buildpackage
  make autopkgtest          run the package's autopkgtest on it, in a testbed of its own
  make installed-disk       build/fwreport-installed.img, a Debian arm64 machine with the package
  make lava-jobs            LAVA jobs and their files under build/lava (LAVA_ARTIFACTS_URL)
  make lava-run             run every qemu LAVA job here, in LAVA's own dispatcher (as root)
  make clean                remove build/
  make help                 this list

Settings, given as NAME=value (each is data: it reaches its tool exactly, and nothing in it runs):
  FIRMWARE=edk2             the set-up that make run boots (tools/run-firmware --help lists them)
  ARGS='...'                load options for the image
  RUN_TIMEOUT=120           seconds a boot may take
  RUN_IMAGE=file            boot another EFI image on the set-ups that take one
  COLD=1                    boot the firmware from scratch, not from its saved machine
  KEY=file CERT=file        the signing key and its certificate (PEM); without them, run and
                            matrix sign with the firmware's test key (PkKek-1-snakeoil)
  KEY_PASSWORD_FILE=file    a file whose first line is the password of an encrypted KEY
  SIGNED_IMAGE=file         where make sign writes, build/fwreport.signed.efi by default
  LAVA_ARTIFACTS_URL=url    where the LAVA jobs fetch their files from
  JOBS=auto                 test workers at once in make test: a number, or auto (6 a core)
  V=1                       show every build command in full
endef

.PHONY: help
help:
	@:$(info $(HELP_TEXT))

# make test's workers: pytest-xdist's own count, six a core (tests/conftest.py).
JOBS ?= auto

# Settings are data. They reach recipes through the environment, as FWREPORT_NAME, never
# pasted into shell text: a value given on the command line or in the environment exactly
# as given (it is a simple variable since the top of the Makefile), a default of the
# Makefile expanded. A recipe passes them on as "$$FWREPORT_NAME", which the shell hands
# over as one word without reading it. Switches (COLD, V) are read only as empty, 0 or
# anything else, and their text reaches no command.
SETTINGS := ARGS FIRMWARE RUN_TIMEOUT RUN_IMAGE KEY CERT KEY_PASSWORD_FILE SIGNED_IMAGE LAVA_ARTIFACTS_URL JOBS
$(foreach name,$(SETTINGS),$(eval override FWREPORT_$(name) := $$($(name))))
export $(addprefix FWREPORT_,$(SETTINGS))
unexport $(SETTINGS)

# The exhaustive check of every 32-bit value is built first and runs at the lowest
# priority while everything else happens: the other builds (side by side), the host unit
# tests (fast, pure logic), then every pytest suite under tests/. The boot tests' firmware
# spends much of its time waiting, and the check takes the CPU time it leaves; its
# result is printed at the end.
test: packages-test
	@case "$$FWREPORT_JOBS" in auto|[1-9]|[1-9][0-9]|[1-9][0-9][0-9]) ;; \
	*) echo "make test: JOBS must be auto or a number of workers from 1 to 999, not" \
	        "'$$FWREPORT_JOBS'" >&2; exit 2;; esac
	@$(MAKE) --no-print-directory $(EXHAUSTIVE_TEST)
	@log=$(BUILD)/host/exhaustive.$$$$.log; pid=; \
	trap '[ -z "$$pid" ] || kill $$pid 2>/dev/null; rm -f "$$log"' EXIT; trap 'exit 1' INT TERM HUP; \
	nice -n 19 $(EXHAUSTIVE_TEST) --gtest_brief=1 >"$$log" 2>&1 & pid=$$!; \
	if $(MAKE) --no-print-directory -j$$(nproc 2>/dev/null || echo 2) \
	        $(IMAGE) $(TEST_PREREQUISITES) $(UNIT_TESTS) && \
	    $(UNIT_TESTS) --gtest_brief=1; then \
	    $(PYTHON) -m pytest -n "$$FWREPORT_JOBS" -p no:cacheprovider tests; tests=$$?; \
	else tests=$$?; kill $$pid 2>/dev/null; fi; \
	wait $$pid; exhaustive=$$?; pid=; \
	echo "$(EXHAUSTIVE_TEST):"; cat "$$log"; \
	[ $$tests -eq 0 ] && [ $$exhaustive -eq 0 ]
