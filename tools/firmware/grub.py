"""Booting the image from GRUB, as Debian machines start such tools: the firmware boots
Debian's signed GRUB for arm64 from removable media, and a menu entry of GRUB's
configuration starts the image with `chainloader FILE OPTIONS` and `boot`.

The disk (esp_image) holds GRUB as \\EFI\\BOOT\\BOOTAA64.EFI, its configuration beside it
as \\EFI\\BOOT\\grub.cfg (GRUB reads `$cmdpath/grub.cfg`) and the image as
\\EFI\\fwreport\\fwreport.efi. The set-up's `medium` says how the disk is attached
(removable_media.medium_args) and its `firmware` which firmware boots it: EDK2's boot
manager or U-Boot's standard boot, with nothing typed, or with the set-up's `typed` line
at U-Boot's `prompt` first.

The Raspberry Pi 3's U-Boot needs that line. Its standard boot loads an EFI binary at
$kernel_addr_r (0x80000), below its own device tree ($fdtcontroladdr, 0xf3830 here):
GRUB, 4.3 MB, overwrites it, and U-Boot stops with "ERROR: invalid device tree" before
GRUB runs (the image alone is small enough). With kernel_addr_r moved above GRUB's end
the board's own boot command (`run bootcmd`) finds GRUB and boots it as on other boards.

What GRUB does, as seen with this package (2.06-13+deb12u2):

- `chainloader` joins its arguments after the file name with single blanks and copies
  each byte into one UCS-2 character of the load options (no UTF-8 decoding), ending in
  a NUL. The options are therefore given as one single-quoted word (`quote`): inside
  single quotes GRUB's parser takes every character as it is, and a quote itself is
  written '\\''. Text beyond ASCII is refused, since its UTF-8 bytes would arrive as
  other characters.
- Before the image starts, `chainloader` prints lines of its own ("/EndEntire", "file
  path: ..."). When the image returns, GRUB goes on with the entry's next command.
- An image that returns anything but EFI_SUCCESS makes `boot` fail with GRUB's own
  "error: unknown error." (GRUB shows the image's exit data when there is some, and
  never the status code), and `$?` is then 21, GRUB's GRUB_ERR_BAD_OS. So a failure is
  told apart from success, but its code is not known.
- Its console lines end in LF with the CR at the start of the next line; the image's
  end in CR LF (CR CR LF on U-Boot, whose console turns LF into CR LF).

The runner's menu entry echoes a line of its own after `chainloader` and after `boot`,
each with `$?`, so that the image's lines are exactly those between the two, and then
powers the machine off with `halt`.

With the set-up's `menu`, the disk is the menu disk (make menu-disk, menu-disk/grub.cfg)
as people boot it, nothing typed: its "Firmware report" starts by itself after its
countdown, and the image's lines are those after the last line GRUB's chainloader prints
("/File(fwreport.efi)/EndEntire" ends the file path) up to the entry's own "Press Esc to
return to the menu.".
"""
import pathlib
import re
import tempfile

import esp_image
import input_files

from . import boot, qemu, removable_media

# Debian's signed GRUB for arm64, unpacked from its package into build/ (tools/
# unpack-package; the package is not installed, it is for another architecture).
GRUB_PACKAGE = "grub-efi-arm64-signed:arm64"
GRUB_EFI = (pathlib.Path(__file__).resolve().parents[2] / "build" / "packages"
            / "grub-efi-arm64-signed" / "usr" / "lib" / "grub" / "arm64-efi-signed"
            / "grubaa64.efi.signed")
CONFIG_PATH = esp_image.MENU_CONFIG_PATH
IMAGE_PATH = esp_image.MENU_IMAGE_PATH
# The menu disk's own menu (make menu-disk).
MENU = pathlib.Path(__file__).resolve().parents[2] / "menu-disk" / "grub.cfg"
PATH_NAME = "GRUB"

_MARK = "fwreport-runner:"
_LOADED = re.compile(rf"^{_MARK} chainloader status ([0-9]+)$")
_RETURNED = re.compile(rf"^{_MARK} boot status ([0-9]+)$")


class GrubError(qemu.QemuError):
    """GRUB could not be set up or did not start the image; one line for the user."""


def quote(text):
    """`text` as one word of GRUB's script language, taken as it is: single-quoted, each
    single quote written as '\\'' (end the quotes, a quote escaped, quotes again)."""
    return "'" + text.replace("'", "'\\''") + "'"


def chainloader_line(file_path, options):
    """The `chainloader` command that starts `file_path` (GRUB's path, such as
    /EFI/fwreport/fwreport.efi) with exactly `options` as its load options; no options
    give no load options at all."""
    return f"chainloader {quote(file_path)}" + (f" {quote(options)}" if options else "")


def runner_config(options, file_path="/" + "/".join(IMAGE_PATH)):
    """The grub.cfg with which the runner boots the image: one entry, started at once,
    that starts the image with `options`, says each step's `$?` and powers off."""
    return (
        "set timeout=0\n"
        "set default=0\n"
        'menuentry "fwreport" {\n'
        f"  {chainloader_line(file_path, options)}\n"
        f'  echo "{_MARK} chainloader status $?"\n'
        "  boot\n"
        f'  echo "{_MARK} boot status $?"\n'
        "  halt\n"
        "}\n")


# GRUB's parser takes a word of at most this many characters as written, its quotes
# included: one more and it stops with "fatal error: token too large, exceeds YYLMAX"
# (seen on EDK2 and on U-Boot alike; it is GRUB's own buffer).
WORD_LIMIT = 8191


def check_options(setup, options):
    """With `menu`, refuses any options: the menu disk's entry passes none. Otherwise
    Refuses control characters (GRUB's parser would end the line), text beyond ASCII
    (GRUB copies UTF-8 bytes one by one into UCS-2 characters) and options whose quoted
    word is longer than GRUB's parser takes (WORD_LIMIT)."""
    if setup.settings.get("menu"):
        if options:
            raise boot.OptionsRefused(
                f"--firmware {setup.name} boots the menu disk's own entry, which passes no "
                "load options (in GRUB's menu, e on the entry changes them)")
        return
    boot.check_printable(options, PATH_NAME, allow_non_ascii=False)
    written = len(quote(options))
    if written > WORD_LIMIT:
        raise boot.OptionsRefused(
            f"load options too long for GRUB's parser on {setup.name}: quoted they are "
            f"{written:,} characters (each ' takes 4, and 2 for the quotes), and GRUB takes "
            f"at most {WORD_LIMIT:,}")


def run(setup, target, options, *, timeout=180.0, on_line=None, workdir=None, raw_log=None,
        on_retry=None):
    """Boots `target`'s image from GRUB on `setup` with `options`. `timeout` is for each
    boot; a boot in which the firmware hangs before the image starts is made again
    (boot.retry_stalled_boots, which calls `on_retry`). Returns a boot.BootResult;
    raises boot.OptionsRefused, qemu.QemuError."""
    check_options(setup, options)
    with tempfile.TemporaryDirectory(prefix="fwreport-grub-", dir=workdir) as folder:
        folder = pathlib.Path(folder)
        if setup.settings.get("menu"):
            disk = menu_disk(setup, target, folder)
        else:
            disk = make_disk(setup, target.image, options, folder)
        return boot.retry_stalled_boots(
            lambda: _boot_once(setup, disk, timeout, on_line, folder, raw_log),
            raw_log=raw_log, on_retry=on_retry)


def make_disk(setup, image, options, folder):
    """The disk that boots GRUB, which starts `image` with `options`, in `folder`: as
    the set-up's medium takes it (an SD card is grown to a power of two)."""
    if not GRUB_EFI.is_file():
        raise GrubError(f"{GRUB_EFI} not found (make run FIRMWARE={setup.name} unpacks it "
                        f"from Debian's {GRUB_PACKAGE})")
    config = folder / "grub.cfg"
    config.write_text(runner_config(options), encoding="ascii")
    disk = folder / "grub-disk.img"
    try:
        input_files.check_regular_file(image, "image", input_files.IMAGE_LIMIT)
        esp_image.make_esp_image(GRUB_EFI, disk, files=((config, CONFIG_PATH),
                                                        (image, IMAGE_PATH)))
    except (input_files.InputFileError, esp_image.DiskImageError) as error:
        raise GrubError(str(error)) from None
    if setup.settings["medium"] == "sd":
        return removable_media.sd_card(disk, folder)
    return disk


def menu_disk(setup, target, folder):
    """The menu disk to boot: `target`'s disk as it is (QEMU writes to a snapshot), or
    one made in `folder` around `target`'s image."""
    try:
        if target.disk is not None:
            input_files.check_regular_file(target.disk, "disk image", None)
            return pathlib.Path(target.disk).resolve()
        if not GRUB_EFI.is_file():
            raise GrubError(f"{GRUB_EFI} not found (make run FIRMWARE={setup.name} unpacks "
                            f"it from Debian's {GRUB_PACKAGE})")
        disk = folder / "menu-disk.img"
        input_files.check_regular_file(target.image, "image", input_files.IMAGE_LIMIT)
        esp_image.make_menu_disk(GRUB_EFI, MENU, target.image, disk)
        return disk
    except (input_files.InputFileError, esp_image.DiskImageError) as error:
        raise GrubError(str(error)) from None


def _boot_once(setup, disk, timeout, on_line, folder, raw_log):
    args = (qemu.board_args(setup.machine, setup.firmware, folder)
            + removable_media.medium_args(setup.settings["medium"], disk))
    with qemu.start_qemu(args, folder, raw_log) as process:
        reader = boot.LineReader(process, timeout, f"{setup.name} boot")
        typed = setup.settings.get("typed")
        if typed is not None:
            reader.wait_for(b"Hit any key to stop autoboot", "before the autoboot prompt",
                            before_image=True)
            process.send(b"x")
            reader.wait_for(setup.settings["prompt"], "before U-Boot's prompt",
                            before_image=True)
            process.send(typed.encode() + b"\r")
        if setup.settings.get("menu"):
            return follow_menu(reader, on_line)
        return follow(reader, on_line)


def console_line(raw):
    """A console line as text: GRUB puts the CR of its line ends at the start of the
    next line, so CRs are dropped at both ends."""
    return boot.clean_line(raw).strip("\r")


def follow(reader, on_line=None):
    """Follows GRUB's console on `reader` through a menu entry that runs the runner's
    echo lines around `chainloader` and `boot` (runner_config), calling on_line with
    each line of the image. Returns a boot.BootResult; raises GrubError when GRUB did
    not start the image (with GRUB's own error line), qemu.QemuError otherwise."""
    said = None
    while True:
        start = reader.process.position
        end = reader.wait_for(b"\n", "before GRUB loaded the image", before_image=True).end()
        text = console_line(reader.process.output[start:end])
        loaded = _LOADED.match(text)
        if loaded:
            break
        if text.startswith("fatal error: "):
            # GRUB stops reading its configuration and waits for a key.
            raise GrubError(f"GRUB could not read the runner's menu: {text}")
        if text.startswith("error: ") and not text.startswith("error: no such device: /.disk/"):
            said = text
    if loaded.group(1) != "0":
        raise GrubError(f"GRUB did not load the image: {said or 'it said nothing'}")
    lines = _Held(on_line, 1)  # the last may be GRUB's error for the image's status
    while True:
        text = console_line(reader.line("while the image was running"))
        returned = _RETURNED.match(text)
        if returned:
            break
        lines.append(text)
    error = None
    if returned.group(1) != "0" and lines and lines[-1].startswith("error: "):
        error = lines.pop()
    lines = lines.release()
    return grub_result(lines, returned.group(1), error)


class _Held(list):
    """The image's lines, each passed on to on_line once `keep` more have come after
    it: the last ones may turn out to be GRUB's. `release` passes on the rest."""

    def __init__(self, on_line, keep):
        super().__init__()
        self.on_line = on_line
        self.keep = keep
        self.shown = 0

    def append(self, line):
        super().append(line)
        while len(self) - self.shown > self.keep:
            if self.on_line:
                self.on_line(self[self.shown])
            self.shown += 1

    def release(self):
        for line in self[self.shown:]:
            if self.on_line:
                self.on_line(line)
        return list(self)


_MENU_LOADED = "/File(fwreport.efi)/EndEntire"
_MENU_RETURNED = "Press Esc to return to the menu."


def follow_menu(reader, on_line=None):
    """Follows the menu disk's "Firmware report" on `reader`, calling on_line with each
    line of the image. Returns a boot.BootResult whose status is read from GRUB's error
    line, if any, before the entry's own last line."""
    while True:
        start = reader.process.position
        end = reader.wait_for(b"\n", "before GRUB loaded the image", before_image=True).end()
        text = console_line(reader.process.output[start:end])
        if text.startswith("fatal error: "):
            raise GrubError(f"GRUB could not read the menu disk's menu: {text}")
        if text.endswith(_MENU_LOADED):
            break
    # The last two may be GRUB's error for the image's status and the entry's blank line.
    lines = _Held(on_line, 2)
    while True:
        text = console_line(reader.line("while the image was running"))
        if text == _MENU_RETURNED:
            break
        lines.append(text)
    if lines and lines[-1] == "":
        lines.pop()
    error = lines.pop() if lines and lines[-1].startswith("error: ") else None
    lines = lines.release()
    return grub_result(lines, "0" if error is None else "", error)


def grub_result(lines, code, error):
    """The BootResult for an image after which GRUB's `$?` was `code` (a text of digits)
    and GRUB printed `error` (its error line, or None)."""
    if code == "0":
        return boot.BootResult(lines=lines, status=0, succeeded=True,
                               status_line="Exit status: EFI_SUCCESS (GRUB reported no error)")
    said = f'GRUB said "{error}"' if error else f"GRUB's boot failed with its error {code}"
    return boot.BootResult(
        lines=lines, status=None, succeeded=False, refusal=error,
        status_line=f"Exit status: not EFI_SUCCESS, code not known ({said}; GRUB does not "
                    f"show the image's status code)")
