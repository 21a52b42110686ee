# SPDX-License-Identifier: MIT
"""Every firmware set-up of the table, booted with its example load options through
tools/run-firmware, prints exactly its transcript in transcripts/ (the report's lines,
the firmware's own lines where it refuses the image, and the status line) and exits as
its status calls for. `make matrix` compares with the same files.

The firmware values in the transcripts were read off each firmware's own account of
itself (see tests/support/reports.py); the refusal lines are the firmware's and shim's own
words. A failing image (its own self-relocation refuses it with EFI_LOAD_ERROR before it
prints) is told apart on every new set-up that can report a status."""
import os
import pathlib
import subprocess

import pytest

from boot_helpers import REPO, TIMEOUT, run_runner
from fwtools.runner import qemu, setups
from fwtools.runner.paths import boot_entry, grub
from make_environment import make_environment

TRANSCRIPTS = pathlib.Path(__file__).resolve().parent / "transcripts"

# (set-up, whether it boots the image signed with the firmware's test key, exit status)
REFUSED = {("secure-boot", False), ("ms-keys", False), ("ms-keys", True), ("shim", False)}
CASES = [(setup.name, False) for setup in setups.SET_UPS] + [("secure-boot", True),
                                                             ("ms-keys", True)]


@pytest.mark.parametrize("name, signed", CASES,
                         ids=[f"{name}{'-signed' if signed else ''}" for name, signed in CASES])
def test_setup_prints_its_transcript(name, signed, image_path, signed_image, tmp_path):
    transcript = TRANSCRIPTS / (f"{name}.signed.txt" if signed else f"{name}.txt")
    expected = transcript.read_text(encoding="utf-8").splitlines()
    written = tmp_path / "transcript.txt"
    done = run_runner("--firmware", name, "--image", str(signed_image if signed else image_path),
                      "--options", setups.BY_NAME[name].example, "--timeout", str(TIMEOUT - 30),
                      "--raw-log", str(tmp_path / "serial.log"), "--transcript", str(written),
                      env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert done.stdout.splitlines() == expected, done.stderr
    assert written.read_text(encoding="utf-8").splitlines() == expected
    assert done.returncode == (1 if (name, signed) in REFUSED else 0), done.stderr
    assert done.stderr.splitlines()[0] == setups.BY_NAME[name].booting


WARM = [setup.name for setup in setups.SET_UPS if setup.warm]


@pytest.mark.parametrize("name", WARM)
def test_a_cold_boot_prints_the_same_transcript(name, image_path, tmp_path):
    # The test above boots a warm set-up from its saved machine; from scratch, the
    # firmware must print the very same lines.
    expected = (TRANSCRIPTS / f"{name}.txt").read_text(encoding="utf-8").splitlines()
    done = run_runner("--firmware", name, "--cold", "--image", str(image_path),
                      "--options", setups.BY_NAME[name].example, "--timeout", str(TIMEOUT - 30),
                      env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert done.stdout.splitlines() == expected, done.stderr
    assert done.returncode == 0
    assert done.stderr.splitlines() == [setups.BY_NAME[name].booting]


UBOOT_LOAD_ERROR = ("Exit status: 0x1 (EFI_LOAD_ERROR or EFI_WARN_UNKNOWN_GLYPH; U-Boot shows "
                    "the status without its top bit, so an error and the warning with the same "
                    "low bits look alike)")
# GRUB's `boot` fails with an error of its own for any status but EFI_SUCCESS.
GRUB_UNKNOWN_ERROR = ('Exit status: not EFI_SUCCESS, code not known (GRUB said "error: unknown '
                      'error."; GRUB does not show the image\'s status code)')
FAILING = [
    ("uboot-disk", UBOOT_LOAD_ERROR),
    ("uboot-usb", UBOOT_LOAD_ERROR),
    ("rpi3", UBOOT_LOAD_ERROR),
    ("rpi3-bootefi", UBOOT_LOAD_ERROR),
    ("usb", 'Exit status: Load Error (from the boot manager: BdsDxe: failed to start Boot0001 '
            '"UEFI QEMU QEMU USB HARDDRIVE 1-0000:00:01.0-1" from '
            'PciRoot(0x0)/Pci(0x1,0x0)/USB(0x0,0x0): Load Error)'),
    ("boot-entry", 'Exit status: Load Error (from the boot manager: BdsDxe: failed to start '
                   'Boot0003 "fwreport" from PciRoot(0x0)/Pci(0x1,0x0)/'
                   'HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)/\\fwreport.efi: Load Error)'),
    ("installed", GRUB_UNKNOWN_ERROR),
    ("uboot-installed", GRUB_UNKNOWN_ERROR),
    # Other distributions' loaders: systemd-boot's and rEFInd's words after the image, and
    # the firmware's after Boot Guard, which gives it the image's status.
    ("systemd-boot", "Exit status: Load Error (systemd-boot failed to execute "
                     "\\EFI\\fwreport\\fwreport.efi: Load Error)"),
    ("uboot-systemd-boot", "Exit status: Load Error (systemd-boot failed to execute "
                           "\\EFI\\fwreport\\fwreport.efi: Load Error)"),
    ("refind", 'Exit status: Load Error (rEFInd said "Error: Load Error returned from '
               'fwreport.efi")'),
    ("uboot-refind", 'Exit status: Load Error (rEFInd said "Error: Load Error returned from '
                     'fwreport.efi")'),
    ("boot-guard", 'Exit status: Load Error (from the boot manager: BdsDxe: failed to start '
                   'Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0): Load Error)'),
    ("uboot-boot-guard", UBOOT_LOAD_ERROR),
    ("uboot-boot-entry", UBOOT_LOAD_ERROR),
    ("uboot-boot-entry-data", UBOOT_LOAD_ERROR),
    # U-Boot over the network.
    ("uboot-net", UBOOT_LOAD_ERROR),
    ("uboot-tftp", UBOOT_LOAD_ERROR),
    # EDK2's network boots, the firmware's words for its option (the image has no file
    # path there: the option's device path is the card's).
    ("pxe", 'Exit status: Load Error (from the boot manager: BdsDxe: failed to start Boot0001 '
            '"UEFI PXEv4 (MAC:525400123456)" from PciRoot(0x0)/Pci(0x1,0x0)/'
            'MAC(525400123456,0x1)/IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0): Load Error)'),
    ("http-boot", 'Exit status: Load Error (from the boot manager: BdsDxe: failed to start '
                  'Boot0001 "UEFI HTTPv4 (MAC:525400123456)" from PciRoot(0x0)/Pci(0x1,0x0)/'
                  'MAC(525400123456,0x1)/IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/Uri(): '
                  'Load Error)'),
]


@pytest.mark.parametrize("name, status_line", FAILING)
def test_a_failing_image_is_told_apart(name, status_line, image_refusing_self_relocation,
                                       tmp_path):
    log = tmp_path / "serial.log"
    done = run_runner("--firmware", name, "--image", str(image_refusing_self_relocation),
                      "--options", setups.BY_NAME[name].example, "--timeout", str(TIMEOUT - 30),
                      "--raw-log", str(log), env=dict(os.environ, TMPDIR=str(tmp_path)))
    # A boot that went wrong before the image shows the firmware's own account of it.
    console = log.read_bytes().decode(errors="replace") if log.exists() else "(no console)"
    assert done.stdout.splitlines() == [status_line], done.stderr + console[-3000:]
    assert done.returncode == 1


@pytest.mark.parametrize("name, options, message", [
    ("boot-entry-data", "hello", "takes its load options as hexadecimal bytes"),
    ("boot-entry-data", "", "takes its load options as hexadecimal bytes"),
    # Half a byte: two digits make each byte.
    ("boot-entry-data", "68 0 69 00", "takes its load options as hexadecimal bytes"),
    ("boot-entry-data", "680", "takes its load options as hexadecimal bytes"),
    ("boot-entry", "\U0001F600", "beyond U+FFFF"),
    ("boot-entry", "héllo wörld", "non-ASCII text ('é') cannot be shown unchanged on a boot "
                                  "entry: EDK2's serial console shows every character beyond "
                                  "ASCII as ?"),
    ("boot-entry", "one\ttab\nline", "control character U+000A"),
    ("rpi3-bootefi", "a\nb", "control character U+000A"),
    ("usb", "x", "passes no load options"),
    ("shim", "x", "passes no load options"),
    ("installed", "x", "menu entry, which passes no load options"),
    ("uboot-installed", "x", "menu entry, which passes no load options"),
    # What each loader's configuration was seen to change, and what is beyond its limit.
    ("systemd-boot", "  lead", "blanks at either end"),
    ("uboot-systemd-boot", "trail\t", "blanks at either end"),
    ("systemd-boot", '"quoted"', "start and end with a double quote"),
    ("uboot-systemd-boot", '"', "start and end with a double quote"),
    ("refind", 'a"b', "double quote"),
    ("uboot-refind", "caf\u00e9", "rEFInd makes a UCS-2 character of each byte"),
    ("uboot-boot-guard", "caf\u00e9", "bg_setenv makes a UCS-2 character of each byte"),
    ("systemd-boot", "caf\u00e9", "shows every character beyond ASCII as ?"),
    ("boot-guard", "a" * 255, "255 characters, and it carries at most 254"),
    ("uboot-boot-guard", "a\nb", "control character U+000A"),
    ("uboot-boot-entry-data", "hello", "takes its load options as hexadecimal bytes"),
    ("uboot-boot-entry-data", "", "takes its load options as hexadecimal bytes"),
    ("uboot-boot-entry-data", "68 0 69 00", "takes its load options as hexadecimal bytes"),
    ("uboot-boot-entry", "\U0001F600", "beyond U+FFFF"),
    ("uboot-boot-entry", "one\ttab\nline", "control character U+000A"),
    # U-Boot over the network.
    ("uboot-net", "x", "fetches over the network, which passes no load options"),
    ("uboot-tftp", "a\rb", "control character U+000D"),
    ("pxe", "x", "boots over the network, whose boot option passes no load options"),
    ("http-boot", " ", "boots over the network, whose boot option passes no load options"),
])
def test_new_setups_refuse_what_they_cannot_carry(name, options, message, image_path):
    done = run_runner("--firmware", name, "--image", str(image_path), "--options", options)
    assert done.returncode == 2
    (line,) = done.stderr.splitlines()
    assert line.startswith("run-firmware: refused: ") and message in line, line


# Every set-up that carries text: EDK2's serial console shows each character beyond ASCII
# as "?" (the shell paths were seen to), U-Boot's writes UTF-8, so the text arrives there.
# GRUB's chainloader makes a UCS-2 character of each byte of the UTF-8, whichever firmware
# runs it ("café" arrived as "cafÃ©" on U-Boot), so no GRUB set-up takes it.
TEXT_SET_UPS = [setup for setup in setups.SET_UPS
                if not setup.carries.startswith("no load options")
                and getattr(setup.settings, "data", None) != "hex"]


@pytest.mark.parametrize("setup", TEXT_SET_UPS, ids=[setup.name for setup in TEXT_SET_UPS])
def test_text_the_console_cannot_show_is_refused_on_every_path(setup):
    done = run_runner("--firmware", setup.name, "--check-options", "--options", "héllo wörld")
    if setup.boot_path is grub:
        assert done.returncode == 2
        assert done.stderr.splitlines() == [
            "run-firmware: refused: load options with non-ASCII text ('é') cannot reach the "
            "image unchanged on GRUB, whose console or command line is ASCII only"]
    elif getattr(setup.settings, "loader", None) in ("refind", "boot-guard"):
        # rEFInd and bg_setenv make a UCS-2 character of each byte of the UTF-8 ("é"
        # arrived as "Ã©" from rEFInd on U-Boot), as GRUB does.
        assert done.returncode == 2
        (line,) = done.stderr.splitlines()
        assert line.startswith("run-firmware: refused: load options with non-ASCII text "
                               "('é') cannot "), line
    elif "qemu-efi-aarch64" in setup.packages:
        assert done.returncode == 2
        (line,) = done.stderr.splitlines()
        assert line.startswith("run-firmware: refused: load options with non-ASCII text "
                               "('é') cannot "), line
    else:
        assert (done.returncode, done.stderr) == (0, "")


def test_boot_entry_carries_data_up_to_its_limit_and_refuses_more(image_path, tmp_path):
    # The longest data the firmware's variable store took: UCS-2 "A"s and no NUL.
    most = ("A" * (boot_entry.DATA_LIMIT // 2)).encode("utf-16-le")
    done = run_runner("--firmware", "boot-entry-data", "--image", str(image_path),
                      "--options", most.hex(), "--timeout", str(TIMEOUT - 30),
                      env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert f"Load options: {'A' * (boot_entry.DATA_LIMIT // 2)}" in done.stdout.splitlines()
    assert done.returncode == 0, done.stderr
    done = run_runner("--firmware", "boot-entry-data", "--image", str(image_path),
                      "--options", (most + b"AA").hex())
    assert done.returncode == 2
    assert "at most 7,994 bytes here, and these take 7,996" in done.stderr


def test_an_entry_the_shell_could_not_write_fails_the_boot(image_path, tmp_path,
                                                         monkeypatch):
    """Data beyond what the variable store takes (the runner's own limit lifted, so
    that it reaches the firmware) makes bcfg fail: the run says so, and never reports
    the entry's boot, whose options would not be the ones given."""
    monkeypatch.setattr(boot_entry, "DATA_LIMIT", 1 << 20)
    with pytest.raises(qemu.QemuError) as raised:
        boot_entry.run(setups.BY_NAME["boot-entry-data"], setups.Target(image=image_path),
                       "41 00" * (7994 // 2 + 1), timeout=TIMEOUT - 30, workdir=tmp_path)
    assert str(raised.value).startswith("the shell did not write the boot entry: bcfg: "), \
        str(raised.value)


def test_raspberry_pi_bootargs_carry_up_to_their_limit_and_refuse_more(image_path, tmp_path):
    # The Pi's device tree has far less room for bootargs than QEMU's virt board.
    most = "p" * 12_387
    done = run_runner("--firmware", "rpi3-bootefi", "--image", str(image_path),
                      "--options", most, "--timeout", str(TIMEOUT - 30),
                      env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert f"Load options: {most}" in done.stdout.splitlines()
    assert done.returncode == 0, done.stderr
    done = run_runner("--firmware", "rpi3-bootefi", "--image", str(image_path),
                      "--options", most + "p")
    assert done.returncode == 2
    assert "bootargs holds at most 12,387 bytes of UTF-8, and these take 12,388" in done.stderr


@pytest.mark.parametrize("name", [setup.name for setup in setups.SET_UPS])
def test_make_run_boots_run_image_on_every_set_up(name, tmp_path):
    # A disk file of make's own, or the default image, would boot and could succeed: the
    # RUN_IMAGE named, which is not there, is what each set-up must say it cannot boot.
    missing = tmp_path / "missing.efi"
    done = subprocess.run(
        ["make", "-C", REPO, "--no-print-directory", "-s", "run", f"FIRMWARE={name}",
         f"RUN_IMAGE={missing}", f"ARGS={setups.BY_NAME[name].example}"],
        env=make_environment(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=TIMEOUT)
    assert done.returncode != 0
    assert done.stdout == ""
    said = [line for line in done.stderr.splitlines() if not line.startswith("make: ")]
    assert said == [f"run-firmware: image {missing}: no such file"], done.stderr
