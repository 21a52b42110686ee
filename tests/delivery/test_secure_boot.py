# SPDX-License-Identifier: MIT
"""Secure Boot on EDK2 (AAVMF with the Debian test keys enrolled): the signed image boots
from removable media, shows the whole report and gives control back with no error; the
unsigned image and a signed image changed after signing are refused before they run.
The runner signs with the firmware's test key itself when asked (make run
FIRMWARE=secure-boot with no KEY), and leaves no key behind."""
import os
import signal
import subprocess
import time

import pytest

from child_process import default_signals
from debian_test_keys import install_waiting_sbsign
from delivery_setup import (BOOT_TIMEOUT, REMOVABLE_MEDIA_REPORT, REPO, make_environment,
                            removable_media, setups)

PYTHON = "/usr/bin/python3"

REFUSED = ('BdsDxe: failed to load Boot0001 "UEFI Misc Device" from '
           'PciRoot(0x0)/Pci(0x1,0x0): Access Denied')
# A byte of the code, well inside the part of the file the signature's hash covers.
TAMPERED_OFFSET = 0x1100


def unsigned(image_path, signed_image, folder):
    return image_path


def signed(image_path, signed_image, folder):
    return signed_image


def signed_then_changed(image_path, signed_image, folder):
    data = bytearray(signed_image.read_bytes())
    data[TAMPERED_OFFSET] ^= 0xFF
    path = folder / "fwreport.tampered.efi"
    path.write_bytes(data)
    return path


CASES = [
    {"id": "signed", "image": signed, "refusal": None, "lines": REMOVABLE_MEDIA_REPORT},
    {"id": "unsigned", "image": unsigned, "refusal": REFUSED, "lines": []},
    {"id": "signed then changed", "image": signed_then_changed, "refusal": REFUSED, "lines": []},
]


@pytest.mark.parametrize("case", CASES, ids=[case["id"] for case in CASES])
def test_secure_boot_from_removable_media(case, image_path, signed_image, tmp_path):
    image = case["image"](image_path, signed_image, tmp_path)
    result = removable_media.run(setups.BY_NAME["secure-boot"], setups.Target(image=image), "",
                                 timeout=BOOT_TIMEOUT, workdir=tmp_path,
                                 raw_log=tmp_path / "serial.log")

    assert result.lines == case["lines"], result.console
    assert result.refusal == case["refusal"], result.console
    if case["refusal"] is None:
        # EDK2 names the status of an image that returns an error; after a success it
        # goes quietly on to its setup menu, right after the image's last line.
        assert result.succeeded, result.console
        console = result.console.splitlines()
        after = console[len(console) - console[::-1].index(result.lines[-1]):]
        assert after[0].startswith('BdsDxe: loading Boot0000 "UiApp" '), result.console
    else:
        assert result.status == "Access Denied"
        assert 'BdsDxe: starting Boot0001 "UEFI Misc Device"' not in result.console


SIGNED_TRANSCRIPT = (REPO / "tests" / "boot" / "transcripts" / "secure-boot.signed.txt")
TEST_KEY_BOOTING = ("Booting EDK2 with Secure Boot from removable media in QEMU, the image "
                    "signed with qemu-efi-aarch64's test key (PkKek-1-snakeoil)...")


def runner(*args, env):
    return subprocess.Popen([PYTHON, REPO / "tools" / "run-firmware", "--firmware",
                             "secure-boot", "--sign-with-test-key", *args], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            stdin=subprocess.DEVNULL, preexec_fn=default_signals())


def test_the_runner_signs_with_the_firmwares_test_key_and_says_so(image_path, tmp_path):
    """What make run FIRMWARE=secure-boot does with no KEY: the runner signs the image it
    was given and the firmware that trusts the test key boots it; nothing of the signing
    is left."""
    (tmp_path / "tmp").mkdir()
    process = runner("--image", str(image_path), "--timeout", str(BOOT_TIMEOUT),
                     env=make_environment(TMPDIR=str(tmp_path / "tmp")))
    stdout, stderr = process.communicate(timeout=BOOT_TIMEOUT + 60)
    assert process.returncode == 0, stderr
    assert stdout.splitlines() == SIGNED_TRANSCRIPT.read_text().splitlines()
    assert stderr.splitlines()[0] == TEST_KEY_BOOTING
    assert list((tmp_path / "tmp").iterdir()) == []




@pytest.fixture
def waiting_sbsign(tmp_path):
    for name in ("bin", "tmp"):
        (tmp_path / name).mkdir()
    install_waiting_sbsign(tmp_path / "bin")
    return make_environment(TMPDIR=str(tmp_path / "tmp"), SBSIGN_LOG=str(tmp_path / "sbsign.log"),
                            PATH=f"{tmp_path / 'bin'}:{os.environ['PATH']}")


def test_a_signal_while_the_runner_signs_leaves_no_key(image_path, tmp_path, waiting_sbsign):
    log = tmp_path / "sbsign.log"
    process = runner("--image", str(image_path), env=waiting_sbsign)
    try:
        # Until sbsign holds the decrypted key; the limit only keeps a broken run from
        # hanging the suite.
        deadline = time.monotonic() + BOOT_TIMEOUT
        while not log.exists():
            assert process.poll() is None, process.communicate()
            assert time.monotonic() < deadline, "sbsign was never started"
            time.sleep(0.05)
        modes = [line.split(" ", 1)[0] for line in log.read_text().splitlines()]
        assert modes == ["600", "700"]
        process.send_signal(signal.SIGHUP)
        _, stderr = process.communicate(timeout=120)
    finally:
        process.kill()
    assert process.returncode == 128 + signal.SIGHUP, stderr
    assert stderr.splitlines()[-1] == ("run-firmware: interrupted by SIGHUP; QEMU was killed "
                                       "and its files removed"), stderr
    assert list((tmp_path / "tmp").iterdir()) == [], "the decrypted key was left behind"


def test_options_are_refused_before_the_runner_signs(image_path, tmp_path, waiting_sbsign):
    process = runner("--image", str(image_path), "--options", "x", env=waiting_sbsign)
    _, stderr = process.communicate(timeout=120)
    assert process.returncode == 2, stderr
    assert stderr.splitlines() == [
        "run-firmware: refused: --firmware secure-boot boots from removable media, which "
        "passes no load options"]
    assert not (tmp_path / "sbsign.log").exists()
    assert list((tmp_path / "tmp").iterdir()) == []
