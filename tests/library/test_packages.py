# SPDX-License-Identifier: MIT
"""tools/fwtools/runner/packages.mk, the one list of the set-ups' packages and of the
files used from unpacked ones: the runner reads it as make does, and what make builds
and installs from it is what the set-ups and LAVA's tools use."""
import subprocess

import pytest

from make_environment import make_environment
from fwtools import REPO
from fwtools.lava import lava_local
from fwtools.runner import packages, setups
from fwtools.runner.paths import grub


def make_values(names, *arguments) -> dict[str, list[str]]:
    """What make's variables `names` hold once it has read the Makefiles `arguments`
    name (by default the checkout's own), in words."""
    shown = "".join(f"$(info {name}=$({name}))" for name in names)
    done = subprocess.run(["make", "--no-print-directory", "-s", "-C", REPO, *arguments,
                           "--eval", f"show-values: ; @:{shown}", "show-values"],
                          env=make_environment(), capture_output=True, text=True, timeout=60,
                          check=True)
    return {name: value.split() for name, value in
            (line.split("=", 1) for line in done.stdout.splitlines())}


def test_the_runner_reads_the_list_as_make_reads_it():
    names = sorted(packages._lists())
    assert {"EDK2_PACKAGES", "GRUB_PACKAGE", "LAVA_DISPATCHER_PACKAGES"} <= set(names)
    values = make_values(names, "-f", str(packages.LIST))
    assert {name: list(packages.named(name)) for name in names} == values


def test_what_make_unpacks_and_installs_is_what_the_tools_use():
    values = make_values(["GRUB_FILE", "SHIM_FILE", "LAVA_DISPATCHER", "RUN_PACKAGES"])
    assert [REPO / path for path in values["GRUB_FILE"]] == [grub.GRUB_EFI]
    assert [REPO / path for path in values["SHIM_FILE"]] == [setups.SHIM]
    assert [REPO / path for path in values["LAVA_DISPATCHER"]] == [
        lava_local.package_folder(name) for name in lava_local.PACKAGES]
    # make matrix and make test install every set-up's packages.
    for setup in setups.SET_UPS:
        assert set(setup.packages) <= set(values["RUN_PACKAGES"]), setup.name


@pytest.mark.parametrize("line", ["EDK2_PACKAGES = qemu", "EDK2_PACKAGES := $(OTHER)",
                                  "EDK2_PACKAGES += mtools", "include other.mk"])
def test_a_line_that_is_not_a_plain_list_is_refused(line, tmp_path, monkeypatch):
    listed = tmp_path / "packages.mk"
    listed.write_text(f"# a list\n\n{line}\n")
    monkeypatch.setattr(packages, "LIST", listed)
    packages._lists.cache_clear()
    try:
        with pytest.raises(packages.PackageListError, match=f"{listed}:3: not NAME := WORDS"):
            packages.named("EDK2_PACKAGES")
    finally:
        packages._lists.cache_clear()

