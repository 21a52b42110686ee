# SPDX-License-Identifier: MIT
"""The shipped image booted on real firmware in QEMU: every line of its report, in
order, and the exit status as the firmware reports it. The expected reports are built in
reports.py from each firmware's own account of itself.
"""
import os
import pathlib

import pytest

from boot_helpers import TIMEOUT, image_with_text, qemu_processes_in, run_runner
from fwtools.runner import boot, qemu, setups
from fwtools.runner.paths import edk2_kernel, edk2_shell
from reports import edk2_shell_report, kernel_report, uboot_report

REPO = pathlib.Path(__file__).resolve().parents[2]

SHELL_SPECIALS = 'a;b "c" $HOME %x% ^ # >'
SHELL_QUOTED = '"x|y <z >w" x<y a>b ^^# ^> ^" ^| 50% %path% ^ %% "^#" \\fs0:\\ a\\'
# The lines the runner's script echoes around the image, as it writes them (with the
# marker its text has when none is given), and in an older form.
SHELL_LOOKALIKE = " ".join([
    edk2_shell._STATUS_TEXT.format(marker="0", index=0) + " 0x0",
    edk2_shell._BEGIN.format(marker="0", index=1),
    "fwreport-runner: image status 0x1E fwreport-runner 0: image status 0x1E"])
# Forms next to the shell's redirections and flags that it leaves alone: no blank after
# the arrow, a tab instead of a blank, words it does not know, quotes, the end of the line.
SHELL_REDIRECTION_LOOKALIKES = ('x>y a>v f "b >v c" 2>&1 3> f >x <<a >A\t> t x"-?" a-? '
                                '/? -b >v')
# Text shaped like the lines by which U-Boot and EDK2's boot manager tell how the image
# ended: on their own lines they would say it failed, or was over.
UBOOT_LOOKALIKE = ("## Application failed, r = 1 fwreport-runner: image returned "
                   "EFI LOAD FAILED: continuing...")
BOOT_MANAGER_LOOKALIKE = ('BdsDxe: failed to start Boot0003 "fwreport" from PciRoot(0x0): '
                          'Load Error BdsDxe: loading Boot0000 "UiApp" from Fv(x)')
UBOOT_SPECIALS = "a;b \"c\" 'd' $bootargs ${x} ^ # > | \\ é ü € ☃ \ttab \\n end\\"

# Plain words, each set-up's example: test_setups boots these and compares with the
# set-up's transcript file, which must then be the report built here.
PLAIN_WORDS = [
    pytest.param("edk2", edk2_shell_report(["Have ACPI 2.0 table"], "fwreport.efi hello there"),
                 "Exit status: 0x0 (EFI_SUCCESS)", id="edk2-shell-plain-words"),
    pytest.param("uboot", uboot_report("hello there"),
                 "Exit status: EFI_SUCCESS (U-Boot reported no failure)", id="uboot-plain-words"),
]


@pytest.mark.parametrize("setup_name, report, status_line", PLAIN_WORDS)
def test_the_transcript_of_plain_words_is_the_whole_report(setup_name, report, status_line):
    assert setups.BY_NAME[setup_name].example == "hello there"
    transcript = REPO / "tests" / "boot" / "transcripts" / f"{setup_name}.txt"
    assert transcript.read_text(encoding="utf-8").splitlines() == [*report, status_line]


# (boot path, options, expected transcript, expected status line)
BOOTS = [
    pytest.param("edk2", SHELL_SPECIALS,
                 edk2_shell_report(["Have ACPI 2.0 table"], "fwreport.efi " + SHELL_SPECIALS),
                 "Exit status: 0x0 (EFI_SUCCESS)", id="edk2-shell-special-characters"),
    pytest.param("edk2", SHELL_QUOTED,
                 edk2_shell_report(["Have ACPI 2.0 table"], "fwreport.efi " + SHELL_QUOTED),
                 "Exit status: 0x0 (EFI_SUCCESS)", id="edk2-shell-quotes-carets-redirections"),
    pytest.param("edk2", SHELL_LOOKALIKE,
                 edk2_shell_report(["Have ACPI 2.0 table"], "fwreport.efi " + SHELL_LOOKALIKE),
                 "Exit status: 0x0 (EFI_SUCCESS)", id="edk2-shell-options-like-the-scripts-lines"),
    pytest.param("edk2", SHELL_REDIRECTION_LOOKALIKES,
                 edk2_shell_report(["Have ACPI 2.0 table"],
                                   "fwreport.efi " + SHELL_REDIRECTION_LOOKALIKES),
                 "Exit status: 0x0 (EFI_SUCCESS)", id="edk2-shell-redirection-lookalikes"),
    pytest.param("edk2", "",
                 edk2_shell_report(["Have ACPI 2.0 table"], "fwreport.efi"),
                 "Exit status: 0x0 (EFI_SUCCESS)", id="edk2-shell-no-options"),
    pytest.param("edk2-dt", "dt",
                 edk2_shell_report(["Have device tree"], "fwreport.efi dt"),
                 "Exit status: 0x0 (EFI_SUCCESS)", id="edk2-shell-device-tree"),
    pytest.param("uboot", UBOOT_SPECIALS, uboot_report(UBOOT_SPECIALS),
                 "Exit status: EFI_SUCCESS (U-Boot reported no failure)", id="uboot-special-and-non-ascii"),
    pytest.param("uboot", UBOOT_LOOKALIKE, uboot_report(UBOOT_LOOKALIKE),
                 "Exit status: EFI_SUCCESS (U-Boot reported no failure)",
                 id="uboot-options-like-the-firmwares-lines"),
    pytest.param("boot-entry", BOOT_MANAGER_LOOKALIKE,
                 edk2_shell_report(["Have ACPI 2.0 table"], BOOT_MANAGER_LOOKALIKE),
                 "Exit status: EFI_SUCCESS (the boot manager reported no failure)",
                 id="boot-entry-options-like-the-boot-managers-lines"),
    pytest.param("uboot", "", uboot_report("<none>"),
                 "Exit status: EFI_SUCCESS (U-Boot reported no failure)", id="uboot-no-options"),
    pytest.param("edk2-kernel", 'hello "there" ; ^ % # > | ', kernel_report('hello "there" ; ^ % # > | '),
                 "Exit status: not reported (EDK2 prints no status for a -kernel image); "
                 "the report ends as a successful run does", id="edk2-kernel-append"),
    pytest.param("edk2-kernel", "", kernel_report("<none>"),
                 "Exit status: not reported (EDK2 prints no status for a -kernel image); "
                 "the report ends as a successful run does", id="edk2-kernel-no-options"),
]


@pytest.mark.parametrize("setup_name, options, report, status_line", BOOTS)
def test_boot_shows_whole_report_and_status(setup_name, options, report, status_line,
                                            image_path, tmp_path):
    transcript = tmp_path / "transcript.txt"
    done = run_runner("--firmware", setup_name, "--image", str(image_path),
                      "--timeout", str(TIMEOUT - 20), "--transcript", str(transcript),
                      "--raw-log", str(tmp_path / "serial.log"), "--options", options,
                      env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert done.stdout.splitlines() == [*report, status_line], done.stderr
    # Each line of the file ends as the transcripts in transcripts/ do, the last too.
    assert transcript.read_text(encoding="utf-8") == "".join(
        f"{line}\n" for line in [*report, status_line])
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines()[0].startswith("Booting ")


# Options that a path cannot carry unchanged: refused before anything boots.
REFUSALS = [
    ("edk2", "one\ntwo", "control character U+000A"),
    ("uboot", "one\ntwo", "control character U+000A"),
    ("edk2-kernel", "one\rtwo", "control character U+000D"),
    # DEL is a control character too, though above the space.
    ("uboot", "one\x7ftwo", "control character U+007F"),
    ("edk2", "a | b", "'|' outside double quotes"),
    ("edk2", 'say "hi', "unpaired double quote"),
    ("edk2", 'say ^"hi"', "unpaired double quote"),
    ("edk2", "%1", "'%1'"),
    ("edk2", "^%x", "'^' right before '%'"),
    ("edk2", "trailing ", "ending in a blank"),
    ("edk2", "a >v foo", "the word '>v' between spaces"),
    ("edk2", '"a" 2>> f', "the word '2>>' between spaces"),
    ("edk2", "<a f", "the word '<a' between spaces"),
    ("edk2", "a -?", "word starting '-?'"),
    ("edk2", 'x "-^?"', "word starting '-?'"),
    ("edk2", 'a ^^"b"', "'^^' right before '\"'"),
    ("edk2", "a -^^|", "'^^' right before '|'"),
    ("edk2", '"a|b" "c||d"', "two '|' inside one double-quoted part"),
    pytest.param("edk2", "x" * 7987, "at most 7999 characters", id="edk2-7987-characters"),
    pytest.param("edk2", "#" * 4000, "at most 7999 characters",
                 id="edk2-4000-hashes-8000-escaped"),
    ("edk2-dt", "é", "non-ASCII"),
    ("edk2-kernel", "€", "non-ASCII"),
    ("uboot", "\U0001F600", "beyond U+FFFF"),
    ("disk", "x", "passes no load options"),
    ("secure-boot", "x", "passes no load options"),
]


@pytest.mark.parametrize("setup_name, options, message", REFUSALS)
def test_options_that_cannot_arrive_unchanged_are_refused(setup_name, options, message,
                                                          image_path):
    done = run_runner("--firmware", setup_name, "--image", str(image_path), "--options", options)
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.startswith("run-firmware: refused: ") and message in done.stderr
    assert len(done.stderr.splitlines()) == 1 and "Booting" not in done.stderr


def test_hung_firmware_is_killed_after_the_timeout(image_path, tmp_path):
    # Two seconds is far less than EDK2 needs to reach its shell's countdown from scratch.
    done = run_runner("--firmware", "edk2", "--cold", "--image", str(image_path), "--timeout", "2",
                      env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert done.returncode == 3
    assert done.stdout == ""
    assert done.stderr.splitlines()[-1] == (
        "run-firmware: EDK2 shell boot: timed out after 2 s before the shell's "
        "startup.nsh countdown; QEMU was killed")
    assert qemu_processes_in(tmp_path) == []


def test_qemu_is_killed_when_the_caller_gives_up(tmp_path):
    drive = tmp_path / "drive"
    edk2_shell.prepare_drive(drive, None, edk2_shell.shell_only_script())
    with qemu.start_qemu(edk2_shell.qemu_args(setups.BY_NAME["edk2"], drive, tmp_path),
                         tmp_path) as process:
        with pytest.raises(qemu.QemuTimeout):
            process.read_until(b"never printed", 1)
        assert qemu_processes_in(tmp_path) != []
    assert qemu_processes_in(tmp_path) == []


@pytest.mark.parametrize("value, text", [
    (0, "Exit status: 0x0 (EFI_SUCCESS)"),
    (0xE, "Exit status: 0xE (EFI_NOT_FOUND; the EDK2 shell shows the status without its "
          "top bit, so an error and the warning with the same low bits look alike)"),
    (0x2, "Exit status: 0x2 (EFI_INVALID_PARAMETER or EFI_WARN_DELETE_FAILURE; the EDK2 "
          "shell shows the status without its top bit, so an error and the warning with "
          "the same low bits look alike)"),
])
def test_status_line_says_the_top_bit_is_missing(value, text):
    assert boot.status_without_top_bit(value, "the EDK2 shell") == text


@pytest.mark.parametrize("setup_name, message", [
    ("edk2", "run-firmware: the EDK2 shell stopped the script: Unsupported (line number 4)"),
    ("uboot", "run-firmware: U-Boot did not start the image: No UEFI binary known at 0x40400000"),
])
def test_file_the_firmware_cannot_start_fails_with_its_reason(setup_name, message, tmp_path):
    not_an_image = tmp_path / "zeros.efi"
    not_an_image.write_bytes(bytes(4096))
    done = run_runner("--firmware", setup_name, "--image", str(not_an_image),
                      "--timeout", str(TIMEOUT - 20), env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.splitlines()[-1] == message
    assert qemu_processes_in(tmp_path) == []


@pytest.mark.parametrize("lines, succeeded", [
    (["Hello, world!", "Boot device: PciRoot(0x0)"], True),
    (["Boot device: <none>"], True),
    (["File path: \\fwreport.efi", "Missing device handle"], True),
    (["Boot device: Cannot convert device path to text"], False),
    (["Boot device: PciRoot(0x0)", "Cannot free pool memory"], False),
    (["Cannot open loaded image protocol"], False),
    ([], False),
])
def test_kernel_path_judges_success_by_the_reports_last_line(lines, succeeded):
    assert edk2_kernel.looks_successful(lines) is succeeded


REFUSED_RELOCATION_STATUS = {
    "edk2": "Exit status: 0x1 (EFI_LOAD_ERROR or EFI_WARN_UNKNOWN_GLYPH; the EDK2 shell "
            "shows the status without its top bit, so an error and the warning with the "
            "same low bits look alike)",
    "uboot": "Exit status: 0x1 (EFI_LOAD_ERROR or EFI_WARN_UNKNOWN_GLYPH; U-Boot shows the "
             "status without its top bit, so an error and the warning with the same low "
             "bits look alike)",
    "edk2-kernel": "Exit status: not reported (EDK2 prints no status for a -kernel image); "
                   "the report does not end as a successful run does",
}


@pytest.mark.parametrize("setup_name", list(REFUSED_RELOCATION_STATUS))
def test_refused_self_relocation_exits_with_load_error_and_prints_nothing(
        setup_name, image_refusing_self_relocation, tmp_path):
    done = run_runner("--firmware", setup_name, "--image", str(image_refusing_self_relocation),
                      "--timeout", str(TIMEOUT - 20), "--raw-log", str(tmp_path / "serial.log"),
                      env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert done.stdout.splitlines() == [REFUSED_RELOCATION_STATUS[setup_name]], done.stderr
    assert done.returncode == 1
    if setup_name == "uboot":
        assert b"## Application failed, r = 1" in (tmp_path / "serial.log").read_bytes()


TOP_BIT = ("shows the status without its top bit, so an error and the warning with the same "
           "low bits look alike")
# (set-up, options shaped like the lines that tell how the image ended, the image's last
# lines and the status line)
LOOKALIKES_ON_A_FAILING_IMAGE = [
    (name, SHELL_LOOKALIKE, "fwreport.efi " + SHELL_LOOKALIKE,
     f"Exit status: 0xE (EFI_NOT_FOUND; the EDK2 shell {TOP_BIT})")
    for name in ("edk2", "edk2-dt")
] + [
    ("uboot", UBOOT_LOOKALIKE, UBOOT_LOOKALIKE,
     f"Exit status: 0xE (EFI_NOT_FOUND; U-Boot {TOP_BIT})"),
    ("boot-entry", BOOT_MANAGER_LOOKALIKE, BOOT_MANAGER_LOOKALIKE,
     'Exit status: Not Found (from the boot manager: BdsDxe: failed to start Boot0003 '
     '"fwreport" from PciRoot(0x0)/Pci(0x1,0x0)/HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)/'
     '\\fwreport.efi: Not Found)'),
]


@pytest.mark.parametrize("setup_name, options, shown, status_line", LOOKALIKES_ON_A_FAILING_IMAGE)
def test_a_failing_image_that_prints_the_runners_markers_still_fails(
        setup_name, options, shown, status_line, image_without_device_path_to_text, tmp_path):
    """The image prints, as part of its options, the lines by which the runner tells how
    it ended (the shell script's own status text with a success status, U-Boot's and
    the boot manager's lines), and then fails: the runner reads the real ones."""
    done = run_runner("--firmware", setup_name, "--image", str(image_without_device_path_to_text),
                      "--options", options, "--timeout", str(TIMEOUT - 20),
                      "--raw-log", str(tmp_path / "serial.log"),
                      env=dict(os.environ, TMPDIR=str(tmp_path)))
    lines = done.stdout.splitlines()
    assert lines[-3:] == [f"Load options: {shown}", "Cannot open device path to text protocol",
                          status_line], done.stderr
    assert done.returncode == 1


@pytest.fixture(scope="session")
def images_printing_options_as_lines(image_path, image_without_device_path_to_text,
                                     tmp_path_factory):
    """The shipped image and the failing one, each printing its load options on a line
    of their own ("Load options: " turned into a line end), so that they start a line as
    the firmware's and the runner's own lines do."""
    return {name: image_with_text(image, "Load options: ", "\r\n",
                                  tmp_path_factory.mktemp(name))
            for name, image in (("succeeding", image_path),
                                ("failing", image_without_device_path_to_text))}


# (image, the line it prints, its last lines after that one, status line, exit code)
LINES_OF_A_RUNNER_OR_FIRMWARE = [
    ("succeeding", "## Application failed, r = 14", 2,
     "Exit status: EFI_SUCCESS (U-Boot reported no failure)", 0),
    ("failing", "fwreport-runner: image returned", 1,
     f"Exit status: 0xE (EFI_NOT_FOUND; U-Boot {TOP_BIT})", 1),
]


@pytest.mark.parametrize("setup_name", ["uboot", "rpi3-bootefi"])
@pytest.mark.parametrize("image, line, after, status_line, code", LINES_OF_A_RUNNER_OR_FIRMWARE,
                         ids=[case[0] for case in LINES_OF_A_RUNNER_OR_FIRMWARE])
def test_an_image_printing_a_line_of_u_boots_or_the_runners_is_not_believed(
        setup_name, image, line, after, status_line, code, images_printing_options_as_lines,
        tmp_path):
    """U-Boot's failure line printed by a successful image, and the runner's end line as
    it once was printed by a failing one: each is a line of the report."""
    done = run_runner("--firmware", setup_name, "--image", str(images_printing_options_as_lines[image]),
                      "--options", line, "--timeout", str(TIMEOUT - 20),
                      env=dict(os.environ, TMPDIR=str(tmp_path)))
    lines = done.stdout.splitlines()
    assert line in lines, done.stderr
    at = lines.index(line)
    assert lines[at - 1:at + 1] == ["", line], done.stdout
    assert len(lines) == at + 1 + after + 1 and lines[-1] == status_line, done.stdout
    assert done.returncode == code
    if image == "failing":
        assert lines[-2] == "Cannot open device path to text protocol"
