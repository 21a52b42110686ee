# SPDX-License-Identifier: MIT
"""The matrix's run (tools/fwtools/matrix/matrix_run.py) with a boot path that boots
nothing: it hands back the console lines of a real boot (the set-up's transcript in
tests/boot/transcripts) or fails as a boot path does. What the run judges of each
set-up, and what it says as each ends; tests/boot/test_matrix.py boots for real."""
import dataclasses
import json
import re
import signal
import subprocess
import tempfile
import types

import pytest

from boot_helpers import REPO
from fwtools.cli import interruption
from fwtools.formats import pe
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


TEST_KEY = "qemu-efi-aarch64's test key (PkKek-1-snakeoil)"


# (how the signature-checking set-ups' image is chosen, whether they boot a signed image,
# whether the run signs with the test key itself, what the first line says they boot)
CHOICES = [
    ("nothing given", {}, True, True,
     "the image signed with qemu-efi-aarch64's test key (PkKek-1-snakeoil)"),
    ("a signed image given", {"signed_image": "signed.efi"}, True, False,
     "the image signed with the key given (--signed-image, as make matrix KEY=... CERT=... "
     "gives it)"),
    ("--unsigned", {"unsigned": True}, False, False, "the unsigned image (--unsigned)"),
]


@pytest.mark.parametrize("choice, given, signed, signs, booted", CHOICES,
                         ids=[choice[0] for choice in CHOICES])
def test_the_set_ups_that_check_signatures_boot_the_signed_image_unless_told_not_to(
        choice, given, signed, signs, booted, tmp_path, image_bytes, private_tmp):
    (tmp_path / "fwreport.efi").write_bytes(image_bytes)
    if "signed_image" in given:
        given = {**given, "signed_image": tmp_path / given["signed_image"]}
    run = dataclasses.replace(plan(tmp_path, setups.BY_NAME["secure-boot"],
                                   setups.BY_NAME["ms-keys"], setups.BY_NAME["uboot"]), **given)
    assert run.checking() == ["secure-boot", "ms-keys"]
    assert run.needs_test_key() == signs
    assert run.booted_image() == booted
    with matrix_run.test_key_signed(run) as booting:
        assert [booting.signed(setup) for setup in booting.set_ups] == [signed, signed, False]
    assert run.page == tmp_path / "matrix.html"
    assert run.document == tmp_path / "matrix.json"


def test_a_run_of_set_ups_that_check_no_signature_signs_nothing(tmp_path):
    run = plan(tmp_path, setups.BY_NAME["uboot"])
    assert not run.needs_test_key()
    with matrix_run.test_key_signed(run) as booting:
        assert booting is run


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def test_the_image_signed_with_the_test_key_is_gone_when_the_run_ends(
        tmp_path, image_bytes, test_key_pair, private_tmp):
    image = tmp_path / "fwreport.efi"
    image.write_bytes(image_bytes)
    run = plan(tmp_path, setups.BY_NAME["secure-boot"])
    with matrix_run.test_key_signed(run) as booting:
        signed = booting.signed_image
        assert booting.signed_with == TEST_KEY
        # The firmware's own certificate accepts it, and only the scratch of the signed
        # image is left while the run goes on: the decrypted key is gone already.
        _, cert = test_key_pair
        verify = subprocess.run(["sbverify", "--cert", cert, signed], capture_output=True,
                                text=True)
        assert verify.returncode == 0, verify.stdout + verify.stderr
        assert pe.unsigned_part(signed.read_bytes()) == image_bytes
        assert [path.relative_to(private_tmp) for path in private_tmp.rglob("*")
                if path.is_file()] == [signed.relative_to(private_tmp)]
    assert list(private_tmp.iterdir()) == []


def test_an_interrupted_run_leaves_no_signed_image(tmp_path, image_bytes, private_tmp):
    image = tmp_path / "fwreport.efi"
    image.write_bytes(image_bytes)
    with pytest.raises(interruption.Interrupted):
        with matrix_run.test_key_signed(plan(tmp_path, setups.BY_NAME["ms-keys"])):
            raise interruption.Interrupted(signal.SIGTERM)
    assert list(private_tmp.iterdir()) == []


def test_an_image_that_cannot_be_signed_is_one_line(tmp_path, private_tmp):
    (tmp_path / "fwreport.efi").write_bytes(b"MZ not an image")
    with pytest.raises(matrix_run.SignError) as raised:
        with matrix_run.test_key_signed(plan(tmp_path, setups.BY_NAME["secure-boot"])):
            pytest.fail("a run that could not sign went on")
    assert str(raised.value).startswith(
        f"cannot sign the image with {TEST_KEY}: sbsign could not sign "
        f"{tmp_path / 'fwreport.efi'} with {TEST_KEY}"), raised.value
    assert "\n" not in str(raised.value)
    assert list(private_tmp.iterdir()) == []


def replaying_transcript(name, signed=False):
    """The set-up `name` with a boot path that gives back its recorded transcript, as the
    boot path reads it: a success only for EFI_SUCCESS, and the firmware's line in
    brackets after "from the boot manager: " as its refusal."""
    lines = TRANSCRIPTS.joinpath(f"{name}.signed.txt" if signed else f"{name}.txt") \
        .read_text().splitlines()
    status = lines[-1]
    refusal = status.partition("(from the boot manager: ")[2].removesuffix(")") or None

    def run(setup, target, options, *, timeout, on_retry):
        return boot.BootResult(lines=lines[:-1], status_line=status,
                               succeeded=status.startswith("Exit status: EFI_SUCCESS"),
                               refusal=refusal)

    return dataclasses.replace(setups.BY_NAME[name], boot_path=types.SimpleNamespace(run=run),
                               screen=None)


SHIM = TRANSCRIPTS.joinpath("shim.txt").read_text().splitlines()
MS_KEYS_SIGNED = TRANSCRIPTS.joinpath("ms-keys.signed.txt").read_text().splitlines()
MS_KEYS_REFUSAL = ('BdsDxe: failed to load Boot0001 "UEFI Misc Device" from '
                   'PciRoot(0x0)/Pci(0x1,0x0): Access Denied')


def test_the_json_document_holds_each_set_up_as_it_booted(tmp_path):
    """Its shape, field by field, from recorded boots: a report, a refusal of the image
    signed with the test key, shim's own words with a screen, and a boot that failed."""
    run = dataclasses.replace(
        plan(tmp_path, replaying_transcript("uboot-disk"),
             replaying_transcript("ms-keys", signed=True), replaying_transcript("shim"),
             replaying("uboot", qemu.QemuExited("QEMU ended"))),
        signed_image=tmp_path / "signed.efi", signed_with=TEST_KEY,
        output=tmp_path / "out" / "matrix.md")
    finished = matrix_run.boot_all(run, lambda line: None)
    (tmp_path / "out").mkdir()
    # What boot_one keeps of a set-up whose screen was saved.
    finished.outcomes["shim"].picture = tmp_path / "screens" / "shim.png"
    matrix_run.write_tables(run, finished.outcomes)
    document = json.loads((tmp_path / "out" / "matrix.json").read_text(encoding="utf-8"))

    no_report = {"report": None, "screen": None, "signed": False, "boot_failure": None,
                 "problem": None, "why": None}
    assert document == {"version": 1, "signed_with": TEST_KEY, "set_ups": [
        {"name": "uboot-disk", "status": "EFI_SUCCESS",
         "exit_status": "EFI_SUCCESS (U-Boot reported no failure)", "succeeded": True,
         "report": {"greeting": True, "uefi_revision": "2.10", "firmware_vendor": "Das U-Boot",
                    "firmware_revision": "20230100",
                    "tables": {"device_tree": True, "acpi_2_0": False, "smbios": True},
                    "load_options": "<none>", "file_path": "/efi\\boot\\bootaa64.efi",
                    "boot_device": "/VenHw(e61d73b9-a384-4acc-aeab-82e828f3628b)/VenHw(6329"
                                   "3792-adf5-9325-b99f-4e0e455c1b1e,00)/HD(1,MBR,0x46575250,"
                                   "0x800,0x10800)"},
         "firmware_words": [], "why": None, "transcript": UBOOT_DISK, "screen": None,
         "signed": False, "boot_failure": None, "problem": None},
        {**no_report, "name": "ms-keys", "status": "Access Denied",
         "exit_status": f"Access Denied (from the boot manager: {MS_KEYS_REFUSAL})",
         "succeeded": False, "firmware_words": [MS_KEYS_REFUSAL],
         "why": f"it booted the image signed with {TEST_KEY}, which this firmware refuses: it "
                "holds only Microsoft's keys",
         "transcript": MS_KEYS_SIGNED, "signed": True},
        {**no_report, "name": "shim", "status": "Unsupported",
         "exit_status": SHIM[-1].removeprefix("Exit status: "), "succeeded": False,
         "firmware_words": ["Section 0 is inside image headers", "Malformed section header",
                            "ERROR / Verification failed: (0x3) Unsupported",
                            "Failed to load image: Unsupported",
                            "start_image() returned Unsupported"],
         "transcript": SHIM, "screen": "../screens/shim.png"},
        {**no_report, "name": "uboot", "status": "boot failed", "exit_status": "boot failed",
         "succeeded": False, "firmware_words": ["QEMU ended"], "transcript": None,
         "boot_failure": "QEMU ended", "problem": "the boot failed: QEMU ended"},
    ]}
    # Every field of every set-up, and nothing else, in the report's order.
    assert [list(entry) for entry in document["set_ups"]] == [list(document["set_ups"][0])] * 4
    assert list(document["set_ups"][0]["report"]) == [
        "greeting", "uefi_revision", "firmware_vendor", "firmware_revision", "tables",
        "load_options", "file_path", "boot_device"]
    assert sorted(path.name for path in (tmp_path / "out").iterdir()) == [
        "matrix.html", "matrix.json", "matrix.md"]
