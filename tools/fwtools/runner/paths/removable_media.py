# SPDX-License-Identifier: MIT
"""Booting the image the way a USB stick or an SD card boots it: from removable media,
with nothing typed.

Every AArch64 UEFI firmware looks for \\EFI\\BOOT\\BOOTAA64.EFI on a FAT file system of
a disk it finds and starts it when no boot option of its own comes first. The disk (see
esp_image) is attached as the set-up's `medium` says (a virtio disk, a USB stick on EHCI
or XHCI, an SD card) and the firmware's own account of the boot is followed:

- EDK2's boot manager tells what happened to each boot option:

      BdsDxe: loading Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0)
      BdsDxe: starting Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0)
      BdsDxe: failed to load|start Boot0001 "..." from ...: <status>

  A "failed" line for the disk's option is the firmware's refusal or the image's error
  status. After an image returns EFI_SUCCESS the boot manager goes on, without a word, to
  its setup menu (UiApp); that it loads the menu right after the image is as close as it
  comes to saying so (a warning status would look the same). The image can print any of
  these lines, so once the boot manager seems to have moved on from the option, the
  firmware is made to answer what only it can (edk2_menu), and its last account of the
  option before that answer decides (settle). A failure line before the option started
  is the firmware's alone: nothing else has printed yet.
- U-Boot's standard boot says "Booting /efi\\boot\\bootaa64.efi" before the image (the
  first such line is U-Boot's: the image has not run yet) and "EFI LOAD FAILED:
  continuing..." after it, whatever the status; only "## Application failed, r = N"
  (the status without its top bit) right before that tells a failure. It then tries its
  other boot methods and ends at its prompt. The image can print any of those lines,
  with a bare LF even, which U-Boot's console turns into the CR LF of its own lines (the
  image's CR LF arrives as CR CR LF). So no line is believed until U-Boot answers at its
  prompt: the runner types an `echo` of a line with a marker made afresh for the boot,
  at each prompt after an "EFI LOAD FAILED" line, until the echo's own output comes
  (keys typed at a prompt the image printed may be lost). The image cannot run once
  U-Boot does that, so its lines are those up to the last "EFI LOAD FAILED" line before
  the answer, and the line before that tells the status. Lines are passed on as they
  come until the first line that may be U-Boot's, and the rest once U-Boot has
  answered. What the console cannot tell: a successful image whose very last line is
  exactly "## Application failed, r = N" reads as that failure.
  Back at its prompt with no image started, U-Boot either found none or, when its EHCI
  driver said it timed out, lost the USB stick to a host too busy to run QEMU's main
  thread (qemu.DeviceLost, booted again).

With the set-up's `shim`, the disk holds Debian's shim as BOOTAA64.EFI and the image as
its second stage, grubaa64.efi. shim refuses this image in its own loader and shows an
ERROR box that waits for a key, which the runner presses.
"""
import dataclasses
import os
import pathlib
import re
import subprocess
import tempfile
import time
import warnings
from collections.abc import Callable, Sequence

from fwtools.files import input_files
from fwtools.media import esp_image

from .. import boot, edk2_menu, qemu, setups

SD_CARD_BYTES = 64 << 20
SHIM_SECOND_STAGE = "::/EFI/BOOT/grubaa64.efi"

_BDS_LINE = re.compile(
    r'^BdsDxe: (?P<event>loading|starting|failed to load|failed to start) '
    r'(?P<option>Boot[0-9A-Fa-f]{4}) "(?P<description>[^"]*)" from (?P<path>.*?)'
    r'(?:: (?P<status>[^:]+))?$')
_CURSOR_MOVE = re.compile(rb"\x1b\[[0-9]+;[0-9]+H")
_SHIM_BOX_BUTTON = b"| OK |"
# shim draws its box row by row; a key sent before it is done can be lost.
_SHIM_BOX_SETTLE = 1.0
_UBOOT_BOOTING = b"Booting /efi\\boot\\bootaa64.efi\r\n"
_UBOOT_AFTER_IMAGE = "EFI LOAD FAILED: continuing..."
# The line the runner has U-Boot echo at its prompt once the image may have returned.
_UBOOT_ANSWER = "fwreport-runner {marker}: U-Boot is at its prompt"
# U-Boot's EHCI driver waits a bounded time of the guest's clock for the controller
# (seen: it gave up when QEMU's main thread was held for 0.8 s, not for 0.7 s); QEMU
# answers from that thread, which a busy host may not run in time.
_UBOOT_EHCI_TIMEOUT = re.compile(rb"EHCI (?:fail timeout|timed out)[^\r\n]*")


# How U-Boot says that the program it started from the disk crashed it: it then resets.
_UBOOT_CRASH = re.compile(r'^"Synchronous Abort" handler|^resetting \.\.\.$')


def after_cursor_moves(raw):
    """The console bytes `raw` after their last cursor move: what a firmware or GRUB
    printed after it drew a box or a menu with cursor moves and no line ends."""
    return _CURSOR_MOVE.split(raw)[-1]


def loader_failure(text, previous=""):
    """The firmware's words where the console line `text`, printed while a firmware
    starts a loader (GRUB) from a disk and before that loader has started anything, says
    that the firmware could not start it or went on without it: EDK2's boot manager
    failing the option or starting one of its own (its shell, its setup menu), U-Boot
    failing the program, crashing and resetting, or giving up on it ("EFI LOAD FAILED",
    after its reason, the line before, `previous`). None for any other line."""
    bds = _BDS_LINE.match(text)
    if bds is not None:
        if bds["event"].startswith("failed") or (bds["event"] == "starting"
                                                 and not _from_a_disk("", bds["path"])):
            return text
        return None
    if text == _UBOOT_AFTER_IMAGE:
        return f"{previous}; {text}" if previous else text
    if boot.uboot_failure(text) or _UBOOT_CRASH.match(text):
        return text
    return None


def copy_disk(disk, copy):
    """Copies the disk image `disk` to `copy`, its holes kept, for a boot that adds to
    it. Raises RemovableMediaError."""
    try:
        copied = subprocess.run(["cp", "--sparse=always", str(disk), str(copy)],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                errors="replace")
    except OSError as error:
        raise RemovableMediaError(f"cannot run cp to copy {disk}: {error.strerror}") from None
    if copied.returncode != 0:
        # cp names the copy again: its reason is what follows its last colon.
        why = copied.stderr.strip().splitlines()
        raise RemovableMediaError(f"cannot copy {disk} to {copy}"
                                  + (f": {why[-1].rsplit(': ', 1)[-1]}" if why else ""))


class RemovableMediaError(qemu.QemuError):
    """The disk could not be made or booted; the message is one line for the user."""


def check_options(setup, options):
    if options:
        raise boot.OptionsRefused(
            f"--firmware {setup.name} boots from removable media, which passes no load options")


def lab_run(setup, signed):
    """How LAVA's qemu device type runs this path: the removable-media disk (as an SD
    card, for that medium) attached as the set-up's medium. A firmware that boots the
    test key's signature gets the signed disk; one that refuses it the disk there is
    (`signed`: the signed one is), which the job's name says."""
    check, medium = setup.signature_check, setup.settings.medium
    if medium == "sd":
        deploys = "sd card"
    elif check is not None and (check.test_key_boots or signed):
        deploys = "signed disk"
    else:
        deploys = "removable disk"
    how = ""
    if check is not None and not check.test_key_boots:
        how = "the image signed with the test key" if signed else "the unsigned image"
    return setups.LabRun(
        deploys=deploys, disk_args=tuple(qemu.disk_args(medium, "{disk}")), how=how,
        reads="uboot standard boot" if setup.family == "uboot" else "edk2 boot manager")


def run(setup, target, options, *, timeout=180.0, on_line=None, workdir=None, raw_log=None,
        on_retry=None):
    """Boots `target` from removable media on `setup`: its disk image as it is (the file
    is never changed: QEMU writes to a snapshot, and an SD card is a grown copy), or a
    disk of its own holding its EFI image. `timeout` is for each boot; a boot in which
    the firmware hangs before the image starts is made again (boot.retry_stalled_boots,
    which calls `on_retry`). Returns a boot.BootResult whose `refusal` is the firmware's
    failure line, if any; raises boot.OptionsRefused, qemu.QemuError."""
    check_options(setup, options)
    with tempfile.TemporaryDirectory(prefix="fwreport-disk-", dir=workdir) as folder:
        folder = pathlib.Path(folder)
        disk = _disk(setup, target, folder, on_retry)
        name = (f"the disk {target.disk}" if target.disk is not None
                else f"the disk made from {target.image}")
        return boot.retry_stalled_boots(
            lambda: _boot_once(setup, disk, name, timeout, on_line, folder, raw_log),
            raw_log=raw_log, on_retry=on_retry)


def _disk(setup, target, folder, say):
    try:
        if target.disk is not None:
            input_files.check_regular_file(target.disk, "disk image", None)
            disk = pathlib.Path(target.disk).resolve()
        else:
            disk = folder / "removable-media.img"
            shim = setup.settings.shim
            if shim is not None and not shim.is_file():
                raise RemovableMediaError(
                    f"{shim} not found (make run FIRMWARE={setup.name} unpacks it from "
                    "Debian's shim-signed:arm64)")
            esp_image.make_esp_image(shim or target.image, disk)
            if shim is not None:
                esp_image.add_file(disk, target.image, SHIM_SECOND_STAGE)
    except (input_files.InputFileError, esp_image.DiskImageError) as error:
        raise RemovableMediaError(str(error)) from None
    return sd_card(disk, folder, say) if setup.settings.medium == "sd" else disk


def sd_card(disk, folder, say=None):
    """`disk` as QEMU takes an SD card: of a size that is a power of two, SD_CARD_BYTES
    or, for a larger disk, the next power of two (`say` is told so). A grown copy in
    `folder`, or `disk` itself if it has such a size already."""
    size = disk.stat().st_size
    card_size = SD_CARD_BYTES if size <= SD_CARD_BYTES else 1 << (size - 1).bit_length()
    if size == card_size:
        return disk
    if size > SD_CARD_BYTES:
        line = (f"{disk} holds {size:,} bytes, more than a {SD_CARD_BYTES >> 20} MiB SD card: "
                f"it boots as a copy grown to {card_size >> 20} MiB, as QEMU takes only SD "
                "cards whose size is a power of two")
        if say is None:
            warnings.warn(line, UserWarning, stacklevel=2)
        else:
            say(line)
    card = folder / "sd-card.img"
    try:
        if card != disk:
            copied = subprocess.run(["cp", "--sparse=always", str(disk), str(card)],
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                    errors="replace")
            if copied.returncode != 0:
                why = copied.stderr.strip().splitlines()
                raise RemovableMediaError(
                    f"cannot copy {disk} into {folder} for the SD card"
                    + (f": {why[-1]}" if why else ""))
        os.truncate(card, card_size)
    except OSError as error:
        raise RemovableMediaError(f"cannot make the SD card {card}: {error.strerror}") from None
    return card


def medium_args(medium, disk):
    """QEMU's arguments attaching `disk` as `medium`, with writes kept in a snapshot."""
    return qemu.disk_args(medium, qemu.drive_file(disk), snapshot=True)


def _boot_once(setup, disk, name, timeout, on_line, folder, raw_log):
    args = (qemu.board_args(setup.machine, setup.board_firmware, folder)
            + medium_args(setup.settings.medium, disk))
    with qemu.start_qemu(args, folder, raw_log) as process:
        reader = boot.LineReader(process, timeout, f"{setup.name} boot", setup)
        if setup.family == "uboot":
            return _follow_standard_boot(reader, on_line, name)
        return follow_boot_manager(reader, on_line, shim=setup.settings.shim is not None,
                                   target_name=name)


def _prompt_at_end(prompt: bytes) -> bytes:
    """The pattern of U-Boot's `prompt` at the start of a line and at the end of the
    console so far: there U-Boot waits for a command (the image may print one too)."""
    return rb"(?<=\n)" + re.escape(prompt) + rb"\Z"


def _follow_standard_boot(reader, on_line, name, booting_line=_UBOOT_BOOTING,
                          after_image=_UBOOT_AFTER_IMAGE, source="the disk"):
    """Follows U-Boot's standard boot on `reader` from its first line to its answer at
    its prompt, `name` and `source` naming where the image comes from. booting_line:
    the line, CR LF ending it, that U-Boot prints right before it starts the image;
    after_image: the line it prints after every image, or None when the image was its
    last boot command, so that its prompt comes next."""
    prompt = reader.setup.settings.prompt
    booting = re.compile(re.escape(booting_line) + b"|" + _prompt_at_end(prompt))
    found = reader.wait_for(booting, f"before U-Boot started an image from {source}",
                            before_image=True)
    if found.group() != booting_line:
        timeout = _UBOOT_EHCI_TIMEOUT.search(reader.process.output)
        if timeout is not None:
            raise qemu.DeviceLost(
                f"{reader.what}: U-Boot lost the USB stick before it started an image: its "
                f"EHCI driver timed out (\"{timeout.group().decode(errors='replace')}\"), as "
                "it does when the host leaves QEMU's main thread, which works the "
                "controller, unscheduled for most of a second")
        raise RemovableMediaError(
            f"U-Boot's standard boot found no EFI image on {name}: after "
            f"{reader.elapsed():.0f} s it was back at its prompt")
    lines = read_to_answer(reader, prompt, boot.new_marker(), on_line,
                           None if after_image is None else (after_image,))
    return answered_result(reader, lines, *image_end(lines, after_image), on_line)


def answered_result(reader, lines, end, failure, on_line):
    """The boot.BootResult of a U-Boot boot whose lines (read_to_answer's) are the image's
    up to `end`, with U-Boot's `failure` line after them or None; the image's lines not yet
    shown go to on_line first."""
    image_lines = [line.text for line in lines[:end]]
    if on_line:
        for text in image_lines[sum(1 for line in lines if line.shown):]:
            on_line(text)
    result = boot.uboot_result(image_lines, failure)
    result.console = boot.strip_escapes(reader.process.output).decode("utf-8", "replace")
    return result


@dataclasses.dataclass
class StandardBootLine:
    """A console line after U-Boot's "Booting" line: its text, whether it ends as U-Boot's
    own lines do (CR LF, where the image's CR LF arrives as CR CR LF; a bare LF of the
    image arrives as CR LF too), and whether it was passed on to on_line already."""
    text: str
    uboot_ending: bool
    shown: bool = False

    def may_be_uboots_after_image(self, first: str | None = _UBOOT_AFTER_IMAGE) -> bool:
        """True for a line that reads as one of U-Boot's after an image returned: its
        failure line, or `first`, the first line it prints then whatever the status (None:
        it prints none)."""
        return self.uboot_ending and (self.text == first
                                      or boot.uboot_failure(self.text) is not None)


def read_to_answer(reader: boot.LineReader, prompt: bytes, marker: str,
                   on_line: Callable[[str], None] | None = None,
                   after_image: Sequence[str] | None = (_UBOOT_AFTER_IMAGE,)
                   ) -> list[StandardBootLine]:
    """Reads the console lines after U-Boot's "Booting" line until U-Boot answers at its
    `prompt`: at each prompt after a line that reads as the last of `after_image` (the
    lines U-Boot prints once the image returned, whatever its status: its standard
    boot's "EFI LOAD FAILED"; with None, it prints none, and at every prompt), it is
    typed an echo of a line holding `marker`, and only that echo's output line ends the
    reading (the typed line comes back after the prompt; the image cannot know the
    marker). Returns the lines before it, a prompt being the start of the line typed at
    it; each line before the first that may be U-Boot's
    (StandardBootLine.may_be_uboots_after_image, the first of `after_image`, or with
    None any line after a prompt was typed at) is passed to on_line as it comes, and
    marked shown."""
    answer = _UBOOT_ANSWER.format(marker=marker)
    process = reader.process
    pattern = re.compile(rb"\n|" + _prompt_at_end(prompt))
    lines = []
    held = typed = False
    returned = after_image is None
    start = process.position
    while True:
        stage = ("after a line that reads as U-Boot's for a returned image, before U-Boot "
                 "answered at its prompt" if returned else "while the image was running")
        match = reader.wait_for(pattern, stage)
        if match.group() != b"\n":
            if returned:
                process.send(f"echo {answer}\r".encode())
                typed = True
            # The prompt stays the start of its line: it may be the image's text.
            continue
        raw = process.output[start:match.end()]
        start = process.position
        text = boot.clean_line(raw)
        if typed and text == answer:
            return lines
        line = StandardBootLine(text, not raw.endswith(b"\r\r\n"))
        lines.append(line)
        # With no line of U-Boot's after the image, any line after a prompt typed at
        # may be the one typed at U-Boot's own.
        held = (held or line.may_be_uboots_after_image(after_image[0] if after_image else None)
                or (after_image is None and typed))
        returned = returned or (after_image is not None and line.uboot_ending
                                and text == after_image[-1])
        if not held:
            line.shown = True
            if on_line:
                on_line(text)


def image_end(lines: Sequence[StandardBootLine], after_image: str | None = _UBOOT_AFTER_IMAGE
              ) -> tuple[int, "re.Match[str] | None"]:
    """How many of `lines`, all that came between U-Boot's "Booting" line and its answer
    at its prompt, are the image's: those before U-Boot's last `after_image` line ("EFI
    LOAD FAILED: continuing..."; with None, before the last line, the one typed at
    U-Boot's prompt), and before "## Application failed, r = N" right before it, whose
    match is returned too (None for an image that returned EFI_SUCCESS). Raises
    RemovableMediaError when no line reads as `after_image`."""
    if after_image is None:
        if not lines:
            raise RemovableMediaError("U-Boot answered at its prompt before any line came")
        end = len(lines) - 1
    else:
        for end in range(len(lines) - 1, -1, -1):
            if lines[end].uboot_ending and lines[end].text == after_image:
                break
        else:
            raise RemovableMediaError(
                f"U-Boot was back at its prompt without its \"{after_image}\" line for "
                "the image it started")
    return failure_before(lines, end)


def failure_before(lines: Sequence[StandardBootLine], end: int
                   ) -> tuple[int, "re.Match[str] | None"]:
    """(end, None), or for U-Boot's "## Application failed, r = N" right before line
    `end`, the image's lines ending before it and its match."""
    if end and lines[end - 1].uboot_ending:
        failure = boot.uboot_failure(lines[end - 1].text)
        if failure is not None:
            return end - 1, failure
    return end, None


# EDK2's progress while it downloads a network boot's image, each figure drawn over the
# last after a carriage return, on the line its next text (a boot manager line, the
# image's greeting) goes on: "  Downloading...15%\r  Downloading...100%BdsDxe: ...".
_DOWNLOAD_PROGRESS = re.compile(r"(?:\r? *Downloading\.\.\.\d{1,3}%)+")


def without_download_progress(text: str) -> str:
    """The console line `text` without the firmware's download progress it starts with,
    if it does; only whole "Downloading...N%" figures go."""
    progress = _DOWNLOAD_PROGRESS.match(text)
    return text if progress is None else text[progress.end():]


# The setup menu that EDK2's boot manager starts once an option returned EFI_SUCCESS (on
# a failure it goes on to the next option, its shell first).
_SETUP_MENU = "UiApp"


def _starts_setup_menu(bds):
    return (bds["event"] == "loading" and bds["description"] == _SETUP_MENU
            and bds["path"].startswith("Fv("))


@dataclasses.dataclass
class Settled:
    """What became of a boot option, read from the console: `lines`, the image's;
    `status` and `refusal`, the boot manager's status text and failure line, if any."""
    succeeded: bool
    lines: list[str]
    status: str | None = None
    refusal: str | None = None


def settle(lines: list[str], option: str) -> Settled | None:
    """What EDK2's console `lines` say became of the boot option `option` (such as
    'Boot0001 "UEFI Misc Device"'): the lines after the boot manager's line that started
    it, up to the answer that showed the firmware holds the console again, so that the
    boot manager's own account of the option is their end, after all the image printed.

    Its last failure line for the option decides, unless the boot manager's next line
    loads its setup menu: after a failure it goes on to another option, so such a line
    was the image's, and the setup menu's line after it says EFI_SUCCESS. The image's
    lines end before the failure line, or before the last line loading the setup menu.
    None when the lines hold neither."""
    accounts = [(index, bds) for index, line in enumerate(lines)
                if (bds := _BDS_LINE.match(line)) is not None]
    failures = [(index, bds) for index, bds in accounts
                if bds["event"].startswith("failed")
                and f'{bds["option"]} "{bds["description"]}"' == option]
    if failures:
        at, bds = failures[-1]
        following = next((later for index, later in accounts if index > at), None)
        if following is None or not _starts_setup_menu(following):
            return Settled(False, lines[:at], bds["status"], lines[at])
    menus = [index for index, bds in accounts if _starts_setup_menu(bds)]
    if not menus:
        return None
    return Settled(True, lines[:menus[-1]])


def console_lines(raw: bytes) -> list[str]:
    """The console bytes `raw` as lines; of a line drawn over with cursor moves, what
    follows the last one."""
    pieces = raw.split(b"\n")
    return [boot.clean_line(after_cursor_moves(piece)) for piece in pieces if piece]


class _BootManager:
    """Folds EDK2's console lines into what happened to the boot option of the image,
    up to the first line after the image's start that may be the boot manager's."""

    def __init__(self, on_line, is_target, reader, target_name):
        self.on_line = on_line
        self.is_target = is_target
        self.reader = reader
        self.target_name = target_name
        self.option = None
        self.started = False
        # From the first line after the start that may be the boot manager's, the
        # image's lines are held back until the account is settled.
        self.holding = False
        self.settling = False
        self.lines = []
        self.streamed = 0
        self.console = []

    def take(self, line):
        """Takes one console line; returns a boot.BootResult when the option failed
        before anything started (only the firmware has printed), else None. Sets
        `settling` once the boot manager seems to have moved on from the option."""
        self.console.append(line)
        bds = _BDS_LINE.match(line)
        if self.started and (bds is None or self.holding):
            self._image_line(line)
            if bds is not None and self._moved_on(bds):
                self.settling = True
            return None
        if bds is None:
            return None
        option = f'{bds["option"]} "{bds["description"]}"'
        if self.option is None and self.is_target(bds["description"], bds["path"]):
            self.option = option
        if self.option is None and bds["event"] == "starting":
            # The boot manager starts an option of its own (its shell, its setup menu)
            # before any for the target: it found nothing there to boot, and its shell
            # or menu would wait for a person for ever.
            raise RemovableMediaError(
                f"the firmware found nothing to boot on {self.target_name}: after "
                f"{self.reader.elapsed():.0f} s its boot manager started {option} instead")
        if self.started:
            self.holding = True
            self._image_line(line)
            self.settling = self._moved_on(bds)
            return None
        if option != self.option:
            return None
        if bds["event"] == "starting":
            self.started = True
        elif bds["event"].startswith("failed"):
            return self._result(False, f"Exit status: {bds['status']} (from the boot "
                                       f"manager: {line})", status=bds["status"], refusal=line)
        return None

    def _moved_on(self, bds):
        option = f'{bds["option"]} "{bds["description"]}"'
        return option != self.option or bds["event"].startswith("failed")

    def _image_line(self, line):
        self.lines.append(line)
        if not self.holding:
            self.streamed += 1
            if self.on_line:
                self.on_line(line)

    def settle(self, rest, answer):
        """The boot.BootResult once the firmware answered (edk2_menu.Answer), `rest`
        the console lines between the settling line and the answer."""
        self.console += rest
        settled = settle(self.lines + rest, self.option)
        if settled is None:
            raise RemovableMediaError(
                f"{self.reader.what}: the boot manager neither failed {self.option} nor "
                f"started its setup menu after it, yet {answer.by} answered")
        for line in settled.lines[self.streamed:]:
            if self.on_line:
                self.on_line(line)
        if settled.succeeded:
            return self._result(True, "Exit status: EFI_SUCCESS (the boot manager reported "
                                      "no failure)", lines=settled.lines)
        return self._result(False, f"Exit status: {settled.status} (from the boot manager: "
                                   f"{settled.refusal})", status=settled.status,
                            refusal=settled.refusal, lines=settled.lines)

    def _result(self, succeeded, status_line, status=None, refusal=None, lines=None):
        return boot.BootResult(lines=self.lines if lines is None else lines,
                               status_line=status_line, succeeded=succeeded,
                               status=status, refusal=refusal,
                               console="\n".join(self.console) + "\n")

    def stage(self):
        if self.option is None:
            return "before it tried the disk"
        if not self.started:
            return f"before it started {self.option}"
        return f"while the image started by {self.option} ran"


def _from_a_disk(description, path):
    """The firmware's own options (its shell, its setup menu) live in firmware volumes."""
    return not path.startswith("Fv(")


def follow_boot_manager(reader, on_line, is_target=_from_a_disk, shim=False,
                        target_name="the disk", cancel_pxe=False):
    """Follows EDK2's boot manager on `reader` until the first boot option for which
    is_target(description, path) holds is settled, calling on_line with each line the
    program it started prints. With `shim`, presses a key for shim's message box. Once
    the boot manager seems to have moved on from the option, the firmware is made to
    answer what only it can (edk2_menu.confirm), and the console up to that answer
    decides (settle); `cancel_pxe` is for a board with a network card
    (edk2_menu.confirm). Returns a boot.BootResult; raises RemovableMediaError, naming
    `target_name`, when the boot manager starts another option before any such."""
    manager = _BootManager(on_line, is_target, reader, target_name)
    process = reader.process
    pressed = False
    while not manager.settling:
        start = process.position
        pattern = re.compile(rb"\n|" + re.escape(_SHIM_BOX_BUTTON) if shim and not pressed
                             else rb"\n")
        match = reader.wait_for(pattern, manager.stage(), before_image=not manager.started)
        raw = process.output[start:match.end()]
        if match.group() == _SHIM_BOX_BUTTON:
            # shim's message box: rows drawn with cursor moves, no line ends; it waits on
            # its OK button for a key.
            rows = [boot.clean_line(row).strip("|/\\- ") for row in _CURSOR_MOVE.split(raw)]
            manager.take(" / ".join(row for row in rows if row and row != "OK"))
            time.sleep(_SHIM_BOX_SETTLE)
            process.send(b"\r")
            pressed = True
            continue
        # After a box only what follows the last cursor move is a line of its own.
        text = boot.clean_line(_CURSOR_MOVE.split(raw)[-1])
        if not manager.started or not manager.lines:
            # The firmware's lines, and the first of the image's, may follow its progress.
            text = without_download_progress(text)
        result = manager.take(text)
        if result is not None:
            return result
    settled_at = process.position
    answer = edk2_menu.confirm(reader, shim_box_settle=_SHIM_BOX_SETTLE if shim else None,
                                screen_shown=process.save_screen, cancel_pxe=cancel_pxe)
    return manager.settle(console_lines(process.output[settled_at:answer.position]), answer)
