# make lava-jobs LAVA_ARTIFACTS_URL=https://...
#
# build/lava/jobs/NAME.yaml, a LAVA job for each set-up a LAVA lab can run (submit one
# with `lavacli jobs submit build/lava/jobs/NAME.yaml`), and build/lava/artifacts/, the
# files those jobs fetch from LAVA_ARTIFACTS_URL: copy that folder's contents there,
# following its links to Debian's firmware files. tools/lava-jobs --help says more.

LAVA_ARTIFACTS_URL ?=
LAVA_OUTPUT := $(BUILD)/lava

# LAVA's own job schema, which the tests check every job against.
TEST_PACKAGES += lava-common

.PHONY: lava-jobs

lava-jobs: $(IMAGE)
	@$(ENSURE) mtools python3-yaml
	$(PYTHON) tools/lava-jobs "--artifacts-url=$$FWREPORT_LAVA_ARTIFACTS_URL" $(LAVA_OUTPUT)
