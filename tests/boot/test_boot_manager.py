# SPDX-License-Identifier: MIT
"""EDK2's boot manager: the image's status comes from the firmware's own account after
the image, never from lines the image can print, even lines that read as the boot
manager's. The account is read as EDK2 printed it here (the lines below are its own),
the setup menu replayed from a recording of a real boot (walked page by page, and typed
at through a stand-in that prints what the menu printed for each key), and images that
print the boot manager's lines are booted on real firmware."""
import pathlib
import re

import pytest

from boot_helpers import TIMEOUT, run_runner
from fwtools.runner import boot, edk2_menu, qemu
from fwtools.runner.paths import removable_media

RECORDINGS = pathlib.Path(__file__).parent / "recordings"

DISK = 'Boot0001 "UEFI Misc Device"'
FROM_DISK = "from PciRoot(0x0)/Pci(0x1,0x0)"
UIAPP = ('Boot0000 "UiApp" from Fv(64074AFE-340A-4BE6-94BA-91B5B4D0F71E)/'
         'FvFile(462CAA21-7614-4503-836E-8AB6F4662331)')
SHELL = ('Boot0002 "EFI Internal Shell" from Fv(64074AFE-340A-4BE6-94BA-91B5B4D0F71E)/'
         'FvFile(7C04A583-9E3E-4F1C-AD65-E05268D0B4D1)')
FAILED = f"BdsDxe: failed to start {DISK} {FROM_DISK}: Not Found"
REPORT = ["Hello, world!", "Running on UEFI 2.7", "Firmware vendor: EDK II"]
AFTER_SUCCESS = [f"BdsDxe: loading {UIAPP}", f"BdsDxe: starting {UIAPP}", ""]
AFTER_FAILURE = [FAILED, f"BdsDxe: loading {SHELL}", f"BdsDxe: starting {SHELL}",
                 "UEFI Interactive Shell v2.2", "EDK II"]
# Under Secure Boot the firmware refuses its own shell, runs the disk's loader again
# (here shim, which says so), finds nothing more and waits for a key before its menu.
AFTER_FAILURE_SECURE = [
    "BdsDxe: failed to start Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x1,0x0): "
    "Unsupported", f"BdsDxe: loading {SHELL}", f"BdsDxe: starting {SHELL}",
    f"BdsDxe: failed to start {SHELL}: Security Violation",
    "Section 0 is inside image headers", "Failed to load image: Unsupported",
    "BdsDxe: No bootable option or device was found.",
    "BdsDxe: Press any key to enter the Boot Manager Menu.", *AFTER_SUCCESS]


@pytest.mark.parametrize("lines, succeeded, status, image_lines", [
    (REPORT + AFTER_SUCCESS, True, None, REPORT),
    (REPORT + AFTER_FAILURE, False, "Not Found", REPORT),
    (["Section 0 is inside image headers"] + AFTER_FAILURE_SECURE, False, "Unsupported",
     ["Section 0 is inside image headers"]),
    # A failing image that prints the line of the setup menu that follows a success.
    (REPORT + [f"BdsDxe: loading {UIAPP}"] + AFTER_FAILURE, False, "Not Found",
     REPORT + [f"BdsDxe: loading {UIAPP}"]),
    # A successful image that prints the boot manager's failure line for its option.
    (REPORT + [FAILED, "Boot device: x"] + AFTER_SUCCESS, True, None,
     REPORT + [FAILED, "Boot device: x"]),
    (REPORT + [FAILED] + AFTER_SUCCESS, True, None, REPORT + [FAILED]),
    # ... and one that prints a whole failure, with the shell after it, before it returns.
    (REPORT + AFTER_FAILURE[:3] + AFTER_SUCCESS, False, "Not Found", REPORT),
], ids=["success", "failure", "secure-boot-failure", "forged-setup-menu",
        "forged-failure", "forged-failure-last", "forged-failure-and-shell"])
def test_the_boot_managers_last_account_of_the_option_decides(lines, succeeded, status,
                                                               image_lines):
    settled = removable_media.settle(lines, DISK)
    assert (settled.succeeded, settled.status, settled.lines) == (succeeded, status,
                                                                  image_lines)
    if not succeeded:
        assert settled.refusal.startswith(f"BdsDxe: failed to start {DISK}")


def test_an_account_with_neither_a_failure_nor_the_setup_menu_settles_nothing():
    assert removable_media.settle(REPORT + [f"BdsDxe: loading {SHELL}"], DISK) is None


def recorded_pages():
    """The setup menu of a real boot (recordings/record_setup_menu.py), as Screens after
    each page drawn to its end."""
    data = (RECORDINGS / "edk2-setup-menu.log").read_bytes()
    screen, pages, start = edk2_menu.Screen(), [], 0
    for drawn in re.finditer(edk2_menu.PAGE_DRAWN, data):
        screen.feed(data[start:drawn.end()])
        start = drawn.end()
        pages.append((screen.title(), screen.label(screen.highlighted_row()),
                      screen.value(screen.highlighted_row()), edk2_menu.page_key(screen)))
    return pages


def test_the_setup_menu_is_walked_to_the_time_out_field_one_key_a_page():
    down, enter = (edk2_menu.DOWN, False), (edk2_menu.ENTER, False)
    front = ["Select Language", "Device Manager", "Boot Manager", "Boot Maintenance Manager"]
    fields = ["Boot Options", "Driver Options", "Console Options", "Boot From File",
              "Boot Next Value", "Auto Boot Time-out"]
    assert recorded_pages() == (
        [("", label, value, down) for label, value in
         zip(front[:3], ["<Standard English>", "", ""])]
        + [("", front[3], "", enter)]
        + [("Boot Maintenance Manager", label, value, down) for label, value in
           zip(fields[:5], ["", "", "", "", "<NONE>"])]
        + [("Boot Maintenance Manager", fields[5], "[5]", (edk2_menu.ENTER, True)),
           # The page drawn again once Enter closed the field on the digits typed.
           ("Boot Maintenance Manager", fields[5], "[1234]", (edk2_menu.ENTER, True))])


def test_any_other_page_is_left_with_esc():
    screen = edk2_menu.Screen()
    screen.feed(b"\x1b[2J\x1b[02;01H|\x1b[02;34HBoot Manager\x1b[02;80H|"
                b"\x1b[0m\x1b[37m\x1b[40m\x1b[08;04HUEFI Misc Device")
    assert edk2_menu.page_key(screen) == (edk2_menu.ESC, False)


ENTRY = 'Boot0003 "fwreport"'  # the entry a fresh variable store gets (bcfg boot add)
DISK_NOT_FOUND = ("Exit status: Not Found (from the boot manager: BdsDxe: failed to start "
                  f"{DISK} {FROM_DISK}: Not Found)")
FORGED_UIAPP = f"BdsDxe: loading {UIAPP}"
FORGED_ENTRY_FAILURE = f"BdsDxe: failed to start {ENTRY} from Fv(x): Not Found"


@pytest.mark.parametrize("firmware, image, options, forged, status_line", [
    ("disk", "failing_image_printing_the_setup_menus_line", None,
     'BdsDxe: loading Boot0000 "UiApp" from Fv(', DISK_NOT_FOUND),
    ("usb", "failing_image_printing_the_setup_menus_line", None,
     'BdsDxe: loading Boot0000 "UiApp" from Fv(',
     "Exit status: Not Found (from the boot manager: BdsDxe: failed to start Boot0001 "
     '"UEFI QEMU QEMU USB HARDDRIVE 1-0000:00:01.0-1" from PciRoot(0x0)/Pci(0x1,0x0)/'
     "USB(0x0,0x0): Not Found)"),
    ("boot-entry", "failing_image_printing_its_options_alone", FORGED_UIAPP, FORGED_UIAPP,
     f"Exit status: Not Found (from the boot manager: BdsDxe: failed to start {ENTRY} from "
     "PciRoot(0x0)/Pci(0x1,0x0)/HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)/\\fwreport.efi: Not Found)"),
    ("boot-entry", "image_printing_its_options_alone", FORGED_ENTRY_FAILURE,
     FORGED_ENTRY_FAILURE, "Exit status: EFI_SUCCESS (the boot manager reported no failure)"),
], ids=["disk-failing-image-prints-the-setup-menus-line",
        "usb-failing-image-prints-the-setup-menus-line",
        "boot-entry-failing-image-prints-the-setup-menus-line",
        "boot-entry-successful-image-prints-its-failure-line"])
def test_the_boot_managers_lines_printed_by_the_image_are_report_lines(
        firmware, image, options, forged, status_line, request):
    path = request.getfixturevalue(image)
    done = run_runner("--firmware", firmware, "--image", str(path),
                      *([] if options is None else [options]),
                      "--timeout", str(TIMEOUT - 30))
    lines = done.stdout.splitlines()
    assert lines[-1] == status_line, done.stdout + done.stderr
    assert done.returncode == (0 if "EFI_SUCCESS" in status_line else 1), done.stderr
    assert forged in lines[:-1]


class RecordedMenu:
    """Stands in for QEMU with the recorded setup menu: at the start it has printed the
    front page (and `extra`), and each key sent prints what the menu printed after the
    runner's key there, up to the next thing the runner waits for. `keys` lists them."""

    def __init__(self, extra=b""):
        data = (RECORDINGS / "edk2-setup-menu.log").read_bytes()
        field = re.search(edk2_menu._OPEN_FIELD, data)
        row, column = int(field["row"]), int(field["column"])
        stops = {match.end() for match in re.finditer(edk2_menu.PAGE_DRAWN, data)}
        stops.add(field.end())
        stops |= {re.compile(rb"\x1b\[%d;%dH%s" % (row, column + 1 + index, digit.encode()))
                  .search(data, field.end()).end() for index, digit in enumerate("1234")}
        self.data, self.stops = data, sorted(stops)
        self.output = data[:self.stops[0]] + extra
        self.printed, self.position, self.keys = self.stops[0], 0, []

    def read_until(self, pattern, timeout, quiet_limit=None):
        match = pattern.search(self.output, self.position)
        if match is None:
            raise qemu.QemuTimeout("the recording has nothing more")
        self.position = match.end()
        return match

    def send(self, data):
        self.keys.append(data)
        later = [stop for stop in self.stops if stop > self.printed]
        if later:
            self.output += self.data[self.printed:later[0]]
            self.printed = later[0]


# The help column drawn again with nothing changed, as the menu does for a letter.
UNCHANGED = b"\x1b[08;58HThis is the option     \x1b[44;58H" + b" " * 23 + b"\x1b[44;80H"


@pytest.mark.parametrize("extra", [b"", UNCHANGED], ids=["alone", "page-drawn-again"])
def test_each_key_waits_for_the_page_its_last_one_changed(extra, monkeypatch):
    numbers = iter(range(234, 9000))
    monkeypatch.setattr(edk2_menu.secrets, "randbelow", lambda _: next(numbers))
    menu = RecordedMenu(extra)
    reader = boot.LineReader(menu, 60, "recorded setup menu", setup=None)
    with pytest.raises(qemu.QemuTimeout):
        edk2_menu.confirm(reader)
    down, enter = edk2_menu.DOWN, edk2_menu.ENTER
    # The recording ends once the field showed 1234: the runner then opens it again.
    assert menu.keys == [down] * 3 + [enter] + [down] * 5 + [enter, b"1", b"2", b"3", b"4",
                                                                enter, enter]


class RecordedPxeCancel:
    """Stands in for QEMU after a failed PXE boot over IPv4, with what EDK2 printed here
    (recordings/edk2-pxe-cancelled.log): up to "Start PXE over IPv6" (and `extra`) at
    the start; Ctrl-C prints the PXE driver's answer and what followed it."""

    def __init__(self, extra=b""):
        data = (RECORDINGS / "edk2-pxe-cancelled.log").read_bytes()
        start = data.index(b">>Start PXE over IPv6") + len(b">>Start PXE over IPv6\r\n")
        self.output, self.rest = data[:start] + extra, data[start:]
        self.position, self.keys = 0, []

    def read_until(self, pattern, timeout, quiet_limit=None):
        match = pattern.search(self.output, self.position)
        if match is None:
            raise qemu.QemuTimeout("the recording has nothing more")
        self.position = match.end()
        return match

    def send(self, data):
        self.keys.append(data)
        if data == edk2_menu.CTRL_C:
            self.sent_at = len(self.output)
            self.output, self.rest = self.output + self.rest, b""


CANCELLED = b"  PXE-E21: Remote boot cancelled.\r\n"


@pytest.mark.parametrize("cancel_pxe, extra, answered", [
    (True, b"", True),
    # The driver's words printed before the key (by an image) are no answer to it.
    (True, CANCELLED, True),
    # A board without a network card has no PXE option: nothing is typed for it.
    (False, b"", False),
], ids=["answered", "printed-before-the-key", "no-network-card"])
def test_a_pxe_boot_over_ipv6_is_cancelled_and_its_answer_ends_the_walk(cancel_pxe, extra,
                                                                        answered):
    console = RecordedPxeCancel(extra)
    reader = boot.LineReader(console, 60, "recorded PXE boot", setup=None)
    if not answered:
        with pytest.raises(qemu.QemuTimeout):
            edk2_menu.confirm(reader, cancel_pxe=cancel_pxe)
        assert console.keys == []
        return
    answer = edk2_menu.confirm(reader, cancel_pxe=cancel_pxe)
    assert console.keys == [edk2_menu.CTRL_C]
    # The answer is the driver's line that came after the key, not one before it.
    assert console.output[answer.position:].startswith(CANCELLED.strip())
    assert answer.position >= console.sent_at
    lines = removable_media.console_lines(console.output[:answer.position])
    settled = removable_media.settle(lines, 'Boot0001 "UEFI PXEv4 (MAC:525400123456)"')
    assert (settled.succeeded, settled.status) == (False, "Load Error")
