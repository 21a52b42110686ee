# SPDX-License-Identifier: MIT
"""Other distributions' boot loaders (systemd-boot, rEFInd, EFI Boot Guard) starting the
shipped image: the load options their configuration carries, up to the limits found by
booting them, and an image printing the loader's own lines, which must not be taken for
the loader's account of how the image ended."""
import dataclasses
import os
import re

import pytest

from boot_helpers import TIMEOUT, image_with_text, run_runner
from fwtools.runner import setups
from fwtools.runner.paths import boot_loader

# Text each loader's configuration was seen to carry exactly: quotes, comment and
# variable signs, backslashes, runs of blanks, tabs; rEFInd and Boot Guard keep blanks at
# the ends too. Boot Guard's 254 characters are its most (bg_setenv writes 255, and Boot
# Guard passes one fewer).
CARRIED = [
    ("uboot-systemd-boot", "a \"b\" 'c' é € #d \\e\\\\ $f ${g} %h% {i};j|k&l   m\tn"),
    ("systemd-boot", '"a" b'),
    ("uboot-refind", "  a 'c' #d \\e\\\\ $f ${g} %h% {i};j|k&l   m\tn  "),
    ("refind", "x #y"),
    ("uboot-boot-guard", "  \"a\" 'c' #d \\e $f {i};j\tn  "),
    ("boot-guard", "b" * 254),
    # Options that look like the tools' own.
    ("uboot-boot-guard", "-w 5 --help"),
    ("uboot-refind", "-- --version"),
    ("uboot-systemd-boot", "-x"),
]


@pytest.mark.parametrize("name, options", CARRIED, ids=[name for name, _ in CARRIED])
def test_each_loader_carries_its_options_exactly(name, options, image_path, tmp_path):
    done = run_runner("--firmware", name, "--image", str(image_path), "--options", options,
                      "--timeout", str(TIMEOUT - 30), env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert f"Load options: {options}" in done.stdout.splitlines(), done.stdout + done.stderr
    assert done.returncode == 0, done.stderr


@pytest.fixture(scope="session")
def images_printing_options_as_lines(image_path, image_without_device_path_to_text,
                                     tmp_path_factory):
    """The shipped image and the failing one (EFI_NOT_FOUND after its report), each
    printing its load options on a line of their own."""
    return {name: image_with_text(image, "Load options: ", "\r\n",
                                  tmp_path_factory.mktemp(name))
            for name, image in (("succeeding", image_path),
                                ("failing", image_without_device_path_to_text))}


# (set-up, image, the loader's line it prints, status line, exit code). The runner's
# entry has a title of this shape, with a marker the image cannot know.
LOADERS_LINES = [
    ("uboot-systemd-boot", "succeeding",
     "Failed to execute fwreport run 0123456789abcdef (\\EFI\\fwreport\\fwreport.efi): "
     "Load Error",
     "Exit status: EFI_SUCCESS (systemd-boot reported no failure and drew its menu again)", 0),
    ("uboot-systemd-boot", "failing", "fwreport run 0123456789abcdef",
     "Exit status: Not Found (systemd-boot failed to execute \\EFI\\fwreport\\fwreport.efi: "
     "Not Found)", 1),
    ("uboot-refind", "succeeding", "Error: Load Error returned from fwreport.efi",
     "Exit status: EFI_SUCCESS (rEFInd reported no failure and drew its menu again)", 0),
    ("uboot-refind", "failing", "Boot fwreport run 0123456789abcdef from 33 MiB volume",
     'Exit status: Not Found (rEFInd said "Error: Not Found returned from fwreport.efi")', 1),
    ("boot-guard", "failing", "Starting fwreport.efi with watchdog set to 0 seconds ...",
     'Exit status: Not Found (from the boot manager: BdsDxe: failed to start Boot0001 '
     '"UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0): Not Found)', 1),
]


@pytest.mark.parametrize("name, image, line, status_line, code", LOADERS_LINES,
                         ids=[f"{name}-{image}" for name, image, *_ in LOADERS_LINES])
def test_an_image_printing_a_loaders_line_is_not_believed(
        name, image, line, status_line, code, images_printing_options_as_lines, tmp_path):
    done = run_runner("--firmware", name, "--image", str(images_printing_options_as_lines[image]),
                      "--options", line, "--timeout", str(TIMEOUT - 30),
                      env=dict(os.environ, TMPDIR=str(tmp_path)))
    lines = done.stdout.splitlines()
    assert line in lines, done.stdout + done.stderr
    assert lines[0] == "Hello, world!" and lines[-1] == status_line, done.stdout + done.stderr
    assert done.returncode == code


@pytest.fixture
def loader_file_replaced(monkeypatch, tmp_path):
    """Makes every loader's file `path` for the test's boots."""
    def replace(path):
        for kind, loader in boot_loader.LOADERS.items():
            monkeypatch.setitem(boot_loader.LOADERS, kind, dataclasses.replace(loader, efi=path))
    return replace


@pytest.mark.parametrize("name, said", [
    ("systemd-boot", 'BdsDxe: failed to load Boot0001 "UEFI Misc Device" from '
                     'PciRoot(0x0)/Pci(0x1,0x0): Not Found'),
    ("uboot-systemd-boot", "No UEFI binary known at 0x40400000; EFI LOAD FAILED: continuing..."),
])
def test_a_loader_the_firmware_cannot_start_ends_the_boot_with_its_words(
        name, said, loader_file_replaced, image_path, tmp_path):
    # A file that is no EFI program as BOOTAA64.EFI: the boot ends at once with the
    # firmware's words, not after the timeout.
    garbage = tmp_path / "not-a-loader.efi"
    garbage.write_bytes(b"MZ" + bytes(4094))
    loader_file_replaced(garbage)
    setup = setups.BY_NAME[name]
    with pytest.raises(boot_loader.BootLoaderError,
                       match=re.escape(f"the firmware did not start the loader: {said}")):
        boot_loader.run(setup, setups.Target(image=image_path), "x", timeout=TIMEOUT - 30,
                        workdir=tmp_path)


def test_a_loader_not_unpacked_is_named_with_its_package(loader_file_replaced, image_path,
                                                          tmp_path):
    loader_file_replaced(tmp_path / "missing.efi")
    with pytest.raises(boot_loader.BootLoaderError) as raised:
        boot_loader.run(setups.BY_NAME["refind"], setups.Target(image=image_path), "x",
                        workdir=tmp_path)
    assert str(raised.value) == (f"{tmp_path / 'missing.efi'} not found (make run "
                                 "FIRMWARE=refind unpacks it from Debian's refind:arm64)")
