# SPDX-License-Identifier: MIT
# The Debian package, for installing on a 64-bit Arm machine that boots through GRUB, and
# a disk laid out as such a machine with the package installed.
#
#   make deb        build/fwreport_VERSION_arm64.deb: the image as /boot/fwreport.efi and
#                   /etc/grub.d/20_fwreport, which puts "Firmware report" in GRUB's menu
#   make installed-disk
#                   build/fwreport-installed.img: a GPT disk with Debian's signed GRUB on
#                   its EFI system partition and the package unpacked on its ext4 root,
#                   whose /boot/grub/grub.cfg holds the entry the package's script wrote
#   make autopkgtest
#                   runs the package's autopkgtest (debian/tests) with autopkgtest against
#                   the built packages, in a fresh bookworm testbed (tools/run-autopkgtest)
#   make run FIRMWARE=installed (or uboot-installed)
#                   boots that disk and picks "Firmware report" in GRUB's menu
#
# debian/ makes the tree a Debian source package (native, on debhelper, whose build runs
# make); tools/make-deb builds it with dpkg-buildpackage -us -uc --host-arch=arm64 in a
# copy of the tree under build/, which also holds the .dsc, the source tarball, the
# .buildinfo and the .changes it writes beside the .deb. The version is that of
# debian/changelog's latest entry.
#
# This fragment comes after mk/delivery.mk and mk/run.mk (mk/*.mk are read in name order): it
# takes GRUB_FILE from the first, and sets RUN_TARGET, which the run recipe reads only when
# it runs.

# DEB_PACKAGES and INSTALLED_DISK_PACKAGES: tools/fwtools/runner/packages.mk.
# The source package is the whole tree: every file git knows of (or, outside a checkout,
# those of the packaging and the image).
DEB_SOURCES := $(wildcard $(shell git ls-files --cached --others --exclude-standard \
    2>/dev/null) debian/* debian/*/* $(IMAGE_SOURCES) $(HEADERS) startup/* Makefile mk/*.mk)
DEB_VERSION := $(shell head -n1 debian/changelog | tr -d '()' | cut -d' ' -f2)
DEB := $(BUILD)/fwreport_$(DEB_VERSION)_arm64.deb
INSTALLED_DISK := $(BUILD)/fwreport-installed.img
INSTALLED_DISK_TOOLS := tools/make-installed-disk tools/fwtools/media/installed_disk.py tools/fwtools/media/esp_image.py

# lintian judges the packages, grub-common's grub-mkconfig_lib runs its GRUB script, and
# bubblewrap gives that script a machine of the test's making; autopkgtest runs the
# package's own tests in a testbed that mmdebstrap writes, and python3-debian reads the
# .changes.
AUTOPKGTEST_PACKAGES := autopkgtest mmdebstrap
TEST_PACKAGES += $(DEB_PACKAGES) lintian $(INSTALLED_DISK_PACKAGES) $(AUTOPKGTEST_PACKAGES) \
    python3-debian
# make matrix boots the installed set-ups too, each from a package and disk of its own.
RUN_PACKAGES += $(DEB_PACKAGES) $(INSTALLED_DISK_PACKAGES)
TEST_PREREQUISITES += $(DEB) $(INSTALLED_DISK) autopkgtest-testbed

.PHONY: deb installed-disk packages-deb autopkgtest autopkgtest-testbed

deb: $(DEB)
installed-disk: $(INSTALLED_DISK)

$(DEB): $(DEB_SOURCES) | packages-deb
	@mkdir -p $(BUILD)
	$(call step,DEB,$@)$(PYTHON) tools/make-deb $(BUILD)

# The build's own packages (the Build-Depends of debian/control) besides dpkg-dev and
# debhelper.
packages-deb: packages-build
	@$(ENSURE) $(DEB_PACKAGES)

# The testbed's tarball is written once (it takes a minute and a download), and asked
# for every time: run-autopkgtest knows its name and whether it is there.
autopkgtest-testbed:
	@$(ENSURE) $(AUTOPKGTEST_PACKAGES)
	@$(PYTHON) tools/run-autopkgtest --testbed-only

autopkgtest: $(DEB) autopkgtest-testbed
	@$(PYTHON) tools/run-autopkgtest

$(INSTALLED_DISK): export SOURCE_DATE_EPOCH := $(ESP_DATE_EPOCH)
$(INSTALLED_DISK): $(DEB) $(GRUB_FILE) $(INSTALLED_DISK_TOOLS)
	@$(ENSURE) $(DISK_PACKAGES) $(INSTALLED_DISK_PACKAGES)
	$(call step,DISK,$@)$(PYTHON) tools/make-installed-disk $(DEB) $(GRUB_FILE) $@
	@echo "$@: sha256 $$(sha256sum $@ | cut -d' ' -f1)"

# make run boots the disk made from the package; with a RUN_IMAGE of the user's own, the
# runner makes the package again with that image in place of the built one's, and the
# disk from it. make matrix does so for each installed set-up.
ifneq ($(filter installed uboot-installed,$(value FIRMWARE)),)
ifeq ($(call given,RUN_IMAGE),)
run: $(INSTALLED_DISK)
RUN_TARGET := --disk $(INSTALLED_DISK)
else
run: $(GRUB_FILE) $(DEB)
endif
endif
matrix: $(DEB)
