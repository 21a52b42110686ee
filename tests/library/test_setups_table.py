# SPDX-License-Identifier: MIT
"""The table of set-ups is data that checks itself: each boot path's settings are its own
dataclass, and a misspelt, missing or unknown setting fails when the table is made."""
import dataclasses

import pytest

from fwtools.runner import setups

# Which settings each boot path module reads, by the module's own name.
PATH_SETTINGS = {"edk2_shell": setups.Edk2Shell, "edk2_kernel": setups.Edk2Kernel,
                 "uboot": setups.UbootPrompt, "removable_media": setups.RemovableMedia,
                 "boot_entry": setups.BootEntry, "grub": setups.Grub,
                 "installed_system": setups.InstalledSystem, "boot_loader": setups.BootLoader,
                 "uboot_boot_manager": setups.UbootBootManager, "uboot_dhcp": setups.UbootDhcp,
                 "network_boot": setups.NetworkBoot}


@pytest.mark.parametrize("setup", setups.SET_UPS, ids=[setup.name for setup in setups.SET_UPS])
def test_each_set_up_has_its_boot_paths_settings(setup):
    module = setup.boot_path.__name__.rsplit(".", 1)[-1]
    assert type(setup.settings) is PATH_SETTINGS[module]


def _edk2(**changes):
    """The edk2 entry's fields, with `changes`."""
    fields = {field.name: getattr(setups.BY_NAME["edk2"], field.name)
              for field in dataclasses.fields(setups.SetUp)}
    return {**fields, **changes}


@pytest.mark.parametrize("make, error, words", [
    pytest.param(lambda: setups.RemovableMedia(medum="virtio"), TypeError, "medum",
                 id="misspelt-name"),
    pytest.param(lambda: setups.UbootPrompt(medium="fat", prompt=b"=> "), TypeError,
                 "bootargs_limit", id="missing-setting"),
    pytest.param(lambda: setups.RemovableMedia(medium="virito"), ValueError, "'virito'",
                 id="unknown-medium"),
    pytest.param(lambda: setups.UbootPrompt(medium="tftp", prompt=b"=> ", bootargs_limit=1),
                 ValueError, "network card", id="tftp-without-a-card"),
    pytest.param(lambda: setups.UbootPrompt(medium="fat", prompt=b"=> ", bootargs_limit=1,
                                            nic="e1000"),
                 ValueError, "network card", id="a-card-for-a-disk"),
    pytest.param(lambda: setups.Grub(medium="sd-card"), ValueError, "'sd-card'",
                 id="unknown-grub-medium"),
    pytest.param(lambda: setups.BootEntry(data="binary"), ValueError, "'binary'",
                 id="unknown-data"),
    pytest.param(lambda: setups.BootLoader(loader="lilo"), ValueError, "'lilo'",
                 id="unknown-loader"),
    pytest.param(lambda: setups.SetUp(**_edk2(family="edk")), ValueError, "'edk'",
                 id="unknown-family"),
    pytest.param(lambda: setups.SetUp(*_edk2().values()), TypeError, "positional",
                 id="positional-fields"),
    pytest.param(lambda: setups.SetUp(**_edk2(sttings=setups.Edk2Shell())), TypeError,
                 "sttings", id="misspelt-field"),
])
def test_a_wrong_setting_fails_at_once(make, error, words):
    with pytest.raises(error, match=words):
        make()


def test_the_settings_say_which_set_ups_boot_a_whole_disk():
    # run-firmware --disk: removable media, the installed system, and GRUB's menu disk.
    assert {setup.name for setup in setups.SET_UPS if setup.settings.boots_a_disk} == {
        "uboot-disk", "uboot-usb", "rpi3", "disk", "usb", "secure-boot", "ms-keys", "shim",
        "menu-disk", "rpi3-menu-disk", "installed", "uboot-installed"}
