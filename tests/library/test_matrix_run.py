# SPDX-License-Identifier: MIT
"""The matrix's run (tools/fwtools/matrix/matrix_run.py) with a boot path that boots
nothing: it hands back the console lines of a real boot (the set-up's transcript in
tests/boot/transcripts) or fails as a boot path does. What the run judges of each
set-up, and what it says as each ends; tests/boot/test_matrix.py boots for real."""
import dataclasses
import re
import types

import pytest

from boot_helpers import REPO
from fwtools.matrix import matrix_run
from fwtools.runner import boot, qemu, setups

TRANSCRIPTS = REPO / "tests" / "boot" / "transcripts"
UBOOT_DISK = TRANSCRIPTS.joinpath("uboot-disk.txt").read_text().splitlines()


def replaying(name, behaviour):
    """The set-up `name` with a boot path that, instead of booting, returns the console
    `behaviour` gives (a list of lines, the status line last) or raises it."""
    def run(setup, target, options, *, timeout, on_retry):
        if isinstance(behaviour, Exception):
            raise behaviour
        return boot.BootResult(lines=behaviour[:-1], status_line=behaviour[-1],
                               succeeded=True)

    return dataclasses.replace(setups.BY_NAME[name], boot_path=types.SimpleNamespace(run=run),
                               screen=None)


def plan(tmp_path, *set_ups, signed_image=None):
    return matrix_run.Plan(set_ups=list(set_ups), image=tmp_path / "fwreport.efi",
                           signed_image=signed_image, timeout=1.0, jobs=2,
                           output=tmp_path / "matrix.md", screens=tmp_path / "screens",
                           transcripts=TRANSCRIPTS)


# (the set-up, what its boot gives, the problem the run finds in it or None)
CASES = {
    "as its transcript": ("uboot-disk", UBOOT_DISK, None),
    "a line that differs": (
        "uboot-disk", [line.replace("Das U-Boot", "Das Boot") for line in UBOOT_DISK],
        "uboot-disk: line 3 is 'Firmware vendor: Das Boot', its boot test expects "
        "'Firmware vendor: Das U-Boot'"),
    "a boot that failed": (
        "uboot-disk", qemu.QemuTimeout("uboot-disk boot: timed out after 1 s"),
        "uboot-disk: the boot failed: uboot-disk boot: timed out after 1 s"),
    "options refused": ("uboot-disk", boot.OptionsRefused("no room for them"),
                        "uboot-disk: the boot failed: no room for them"),
    "a file that could not be read": (
        "uboot-disk", FileNotFoundError(2, "No such file or directory", "/x/disk.img"),
        "uboot-disk: the boot failed: /x/disk.img: No such file or directory"),
}


@pytest.mark.parametrize("case", CASES)
def test_each_set_up_is_judged_against_its_transcript(case, tmp_path):
    name, behaviour, problem = CASES[case]
    said = []
    finished = matrix_run.boot_all(plan(tmp_path, replaying(name, behaviour)), said.append)
    assert finished.problems == ([] if problem is None else [problem])
    assert len(said) == 1
    assert re.fullmatch(rf"{name} {'done' if problem is None else 'failed'} \(1 of 1, \d+ s\)",
                        said[0]), said
    assert list(finished.outcomes) == [name]


def test_a_run_of_several_says_each_once_and_counts_them(tmp_path):
    said = []
    finished = matrix_run.boot_all(
        plan(tmp_path, replaying("uboot-disk", UBOOT_DISK),
             replaying("uboot", qemu.QemuExited("QEMU ended"))), said.append)
    assert sorted(re.sub(r" \(\d of 2, \d+ s\)$", "", line) for line in said) == [
        "uboot failed", "uboot-disk done"], said
    assert sorted(line.split(" (")[1].split(",")[0] for line in said) == ["1 of 2", "2 of 2"]
    assert finished.problems == ["uboot: the boot failed: QEMU ended"]


@pytest.mark.parametrize("signed", [False, True])
def test_the_set_ups_that_check_signatures_boot_the_signed_image_only_when_given(
        signed, tmp_path):
    signed_image = tmp_path / "signed.efi" if signed else None
    run = plan(tmp_path, setups.BY_NAME["secure-boot"], setups.BY_NAME["ms-keys"],
               setups.BY_NAME["uboot"], signed_image=signed_image)
    assert run.unsigned() == ([] if signed else ["secure-boot", "ms-keys"])
    assert [run.signed(setup) for setup in run.set_ups] == [signed, signed, False]
    assert run.page == tmp_path / "matrix.html"
