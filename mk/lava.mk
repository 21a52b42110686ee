# SPDX-License-Identifier: MIT
# make lava-jobs LAVA_ARTIFACTS_URL=https://... [KEY=... CERT=... [KEY_PASSWORD_FILE=...]]
# make lava-run
#
# lava-jobs writes build/lava/jobs/NAME.yaml, a LAVA job for each set-up a LAVA lab can
# run (submit one with `lavacli jobs submit build/lava/jobs/NAME.yaml`), and
# build/lava/artifacts/, the files those jobs fetch from LAVA_ARTIFACTS_URL (http://,
# https:// or file://): copy that folder's contents there, following its links to
# Debian's firmware files. With KEY and CERT the disk with the signed image is made
# first, and the secure-boot and ms-keys jobs boot it. tools/lava-jobs --help says more.
#
# lava-run writes the same jobs into build/lava-local/, their artifacts at a file:// URL
# of its own folder, and runs every qemu job in LAVA's own dispatcher on this machine
# (tools/lava-local): lava-run from Debian's packages, unpacked into build/packages/,
# not installed (lava-dispatcher would bring about 160 packages).

LAVA_ARTIFACTS_URL ?=
LAVA_OUTPUT := $(BUILD)/lava
LAVA_LOCAL := $(BUILD)/lava-local

# Debian's packages of LAVA's dispatcher (LAVA_DISPATCHER_PACKAGES, in
# tools/fwtools/runner/packages.mk), each unpacked into build/packages/NAME.
LAVA_DISPATCHER := $(foreach package,$(LAVA_DISPATCHER_PACKAGES),$(call unpacked,$(package)))
# What lava-run imports besides, the NIC's option ROM that QEMU loads for the qemu device
# type, and mkimage for the Raspberry Pi 3's boot script.
LAVA_RUN_PACKAGES := python3-setproctitle python3-requests python3-pexpect python3-magic \
    python3-configobj python3-netifaces python3-pyudev python3-jinja2 python3-tz \
    python3-yaml python3-voluptuous ipxe-qemu qemu-system-arm u-boot-tools mtools

# LAVA's own job schema, and its dispatcher, which the tests run every qemu job in.
TEST_PACKAGES += lava-common $(LAVA_RUN_PACKAGES)
TEST_PREREQUISITES += $(LAVA_DISPATCHER)

.PHONY: lava-jobs lava-run lava-dispatcher

lava-jobs: $(IMAGE) $(if $(value KEY),signed-disk)
	@$(ENSURE) mtools python3-yaml u-boot-tools
	@$(PYTHON) tools/lava-jobs "--artifacts-url=$$FWREPORT_LAVA_ARTIFACTS_URL" $(LAVA_OUTPUT)

lava-dispatcher: $(LAVA_DISPATCHER)

$(LAVA_DISPATCHER): check-unpacked
	@tools/unpack-package $(notdir $@) $@

lava-run: $(IMAGE) $(LAVA_DISPATCHER) $(if $(value KEY),signed-disk)
	@$(ENSURE) $(LAVA_RUN_PACKAGES)
	@$(PYTHON) tools/lava-jobs "--artifacts-url=file://$(abspath $(LAVA_LOCAL))/artifacts" \
	    $(LAVA_LOCAL)
	@$(PYTHON) tools/lava-local --output $(LAVA_LOCAL)/runs $(LAVA_LOCAL)/jobs/*.yaml
