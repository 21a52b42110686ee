# The Debian package, for installing on a 64-bit Arm machine that boots through GRUB.
#
#   make deb        build/fwreport_VERSION_arm64.deb: the image as /boot/fwreport.efi and
#                   /etc/grub.d/20_fwreport, which puts "Firmware report" in GRUB's menu
#
# debian/ holds the packaging; tools/make-deb stages it with the image that make built
# (its bytes unchanged) and builds the package with dpkg-gencontrol and dpkg-deb. The
# version is that of debian/changelog's latest entry.

DEB_PACKAGES := dpkg-dev
DEB_TOOLS := tools/make-deb $(wildcard debian/* debian/grub.d/*)
DEB_VERSION := $(shell head -n1 debian/changelog | tr -d '()' | cut -d' ' -f2)
DEB := $(BUILD)/fwreport_$(DEB_VERSION)_arm64.deb

# lintian judges the package, grub-common's grub-mkconfig_lib runs its GRUB script, and
# bubblewrap gives that script a machine of the test's making.
TEST_PACKAGES += $(DEB_PACKAGES) lintian grub-common bubblewrap
TEST_PREREQUISITES += $(DEB)

.PHONY: deb

deb: $(DEB)

$(DEB): $(IMAGE) $(DEB_TOOLS) | packages-deb
	@mkdir -p $(BUILD)
	$(PYTHON) tools/make-deb $(IMAGE) $(BUILD)

.PHONY: packages-deb
packages-deb:
	@$(ENSURE) $(DEB_PACKAGES)
