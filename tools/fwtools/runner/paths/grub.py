# SPDX-License-Identifier: MIT
"""Booting the image from GRUB, as Debian machines start such tools: the firmware boots
Debian's signed GRUB for arm64 from removable media, and a menu entry of GRUB's
configuration starts the image with `chainloader FILE OPTIONS` and `boot`.

The disk (esp_image) holds GRUB as \\EFI\\BOOT\\BOOTAA64.EFI, its configuration beside it
as \\EFI\\BOOT\\grub.cfg (GRUB reads `$cmdpath/grub.cfg`) and the image as
\\EFI\\fwreport\\fwreport.efi. The set-up's `medium` says how the disk is attached
(removable_media.medium_args) and its `family` which firmware boots it: EDK2's boot
manager or U-Boot's standard boot, with nothing typed, or with the set-up's `typed` line
at U-Boot's `prompt` first.

The Raspberry Pi 3's U-Boot needs that line on the runner's disk. Its standard boot
loads an EFI binary at $kernel_addr_r (0x80000), below its own device tree
($fdtcontroladdr, 0xf3830 here): GRUB, 4.3 MB, overwrites it, and U-Boot stops with
"ERROR: invalid device tree" before GRUB runs (the image alone is small enough). With
kernel_addr_r moved above GRUB's end the board's own boot command (`run bootcmd`) finds
GRUB and boots it as on other boards. The menu disk needs no line: its \\boot.scr
(menu-disk/boot.cmd), which standard boot runs before it looks for GRUB, moves
kernel_addr_r itself where GRUB would cover the device tree.

What GRUB does, as seen with this package (2.06-13+deb12u2):

- `chainloader` joins its arguments after the file name with single blanks and copies
  each byte into one UCS-2 character of the load options (no UTF-8 decoding), ending in
  a NUL. The options are therefore given as one single-quoted word (`quote`): inside
  single quotes GRUB's parser takes every character as it is, and a quote itself is
  written '\\''. Text beyond ASCII is refused, since its UTF-8 bytes would arrive as
  other characters.
- Before the image starts, `chainloader` prints lines of its own ("/EndEntire", "file
  path: ...") while it reads the file, and "error: ..." where it cannot load it (`$?`
  is then not 0; for a file that is not an image it still prints the path first). When
  the image returns, GRUB goes on with the entry's next command. Each command's error
  line comes right after the command, before the next one runs.
- An image that returns anything but EFI_SUCCESS makes `boot` fail with GRUB's own
  "error: unknown error." (in its place GRUB would show exit data, which this image
  never sets; it shows no status code), and `$?` is then 21, GRUB's GRUB_ERR_BAD_OS. So a
  failure is told apart from success, but its code is not known.
- Its console lines end in LF with the CR at the start of the next line; the image's
  end in CR LF (CR CR LF on U-Boot, whose console turns LF into CR LF). It draws its
  menu with cursor moves and no line ends, so what an entry prints first shares the
  console line of the menu's last row.
- `load_env --file FILE NAME` takes only the variable NAME from the environment block
  FILE (seen: a second variable in the block stayed unset).

The runner's menu entry runs `chainloader` and `boot` once for each options text, and
echoes a line of its own after each, with `$?` and the run's number, so that each run's
lines are exactly those between its two; the runner then ends QEMU. Those lines carry a
marker made anew for each boot: an image that prints the runner's words (its load
options, or a failure line of its own) cannot pass them for the runner's.

With the set-up's `menu`, the disk is the menu disk (make menu-disk, menu-disk/grub.cfg)
as people boot it, nothing typed: its "Firmware report" starts by itself after its
countdown. Its entry echoes the same two lines (ENTRY_LOADED, ENTRY_RETURNED) when GRUB's
environment holds a marker, and nothing more otherwise, so what a person sees is
unchanged: the runner boots a copy of the disk with an environment block holding a new
marker beside grub.cfg, which loads it. The installed system's entry does the same
(installed_system).

With the medium "tftp", nothing is a disk: the firmware's PXE boot over IPv4 (as in
network_boot) fetches Debian's netboot GRUB (grubnetaa64.efi) from QEMU's TFTP server,
which serves a folder holding GRUB, its grub.cfg and the image. That GRUB's $prefix is
"(tftp,10.0.2.2)/grub", the server that gave it, so the runner's grub.cfg lies in the
folder's grub/, and the entry starts (tftp)/fwreport.efi: the image's file path is then
"fwreport.efi", as GRUB gives it. Once the image has returned, this GRUB cannot send on
the network any more ("error: couldn't send network packet.", and net_bootp cannot
configure the card again), so each boot starts the image once.

Until chainloader's line, all that the console shows is the firmware's and GRUB's: where
the firmware says it could not start GRUB, or U-Boot or GRUB waits at its prompt, the
boot ends at once with their words (read_to), not as a hung firmware.
"""
import contextlib
import pathlib
import re
import tempfile
import typing
from collections.abc import Callable, Sequence

from fwtools.files import file_errors, input_files
from fwtools.media import esp_image

from ... import REPO
from .. import boot, packages, qemu
from . import network_boot, removable_media
from ..setups import RETURN_LINE

if typing.TYPE_CHECKING:
    from .. import setups

# Debian's signed GRUB for arm64, unpacked from its package into build/ (tools/
# unpack-package; the package is not installed, it is for another architecture).
(GRUB_PACKAGE,) = packages.named("GRUB_PACKAGE")
GRUB_EFI = packages.unpacked_file("GRUB")
# The same package's netboot GRUB, started over PXE (the medium "tftp").
GRUB_NET_EFI = packages.unpacked_file("GRUB_NET")
NETWORK_MEDIUM = "tftp"
GRUB_NET_NAME = "grubnetaa64.efi"
# Where netboot GRUB reads its grub.cfg: its $prefix on the TFTP server that gave it.
NET_CONFIG_PATH = ("grub", "grub.cfg")
NET_IMAGE_PATH = "(tftp)/" + network_boot.IMAGE_NAME
CONFIG_PATH = esp_image.MENU_CONFIG_PATH
IMAGE_PATH = esp_image.MENU_IMAGE_PATH
# The menu disk's own menu and U-Boot script (make menu-disk).
MENU = REPO / "menu-disk" / "grub.cfg"
MENU_SCRIPT = REPO / "menu-disk" / "boot.cmd"
PATH_NAME = "GRUB"

_LOADED = "fwreport-runner {marker}: run {index} chainloader status"
_RETURNED = "fwreport-runner {marker}: run {index} boot status"
# The lines of the menu disk's entry and of the package's (menu-disk/grub.cfg,
# debian/grub.d/20_fwreport), printed only when GRUB's environment holds a marker as
# MARKER_VARIABLE: the runner puts it in an environment block that their grub.cfg
# loads, on the copy of the disk it boots.
ENTRY_LOADED = "fwreport-runner {marker}: chainloader status"
ENTRY_RETURNED = "fwreport-runner {marker}: boot status"
MARKER_VARIABLE = "fwreport_marker"
ENVIRONMENT_PATH = ("EFI", "BOOT", "grubenv")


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


def runner_config(options_texts: Sequence[str], marker: str,
                  file_path: str = "/" + "/".join(IMAGE_PATH)) -> str:
    """The grub.cfg with which the runner boots the image: one entry, started at once,
    that starts the image once with each text of `options_texts`, in order, and says
    each step's `$?` on a line with `marker` and the run's number. GRUB then waits for a
    key with the report on its screen; the runner ends QEMU."""
    lines = ["set timeout=0", "set default=0", 'menuentry "fwreport" {']
    for index, options in enumerate(options_texts):
        lines += [f"  {chainloader_line(file_path, options)}",
                  f'  echo "{_LOADED.format(marker=marker, index=index)} $?"',
                  "  boot",
                  f'  echo "{_RETURNED.format(marker=marker, index=index)} $?"']
    lines.append("}")
    return "\n".join(lines) + "\n"


# GRUB's parser takes a word of at most this many characters as written, its quotes
# included: one more and it stops with "fatal error: token too large, exceeds YYLMAX"
# (seen on EDK2 and on U-Boot alike; it is GRUB's own buffer).
WORD_LIMIT = 8191


def check_options(setup, options):
    """With `menu`, refuses any options: the menu disk's entry passes none. Otherwise
    refuses control characters (GRUB's parser would end the line), text beyond ASCII
    (GRUB copies UTF-8 bytes one by one into UCS-2 characters) and options whose quoted
    word is longer than GRUB's parser takes (WORD_LIMIT)."""
    if setup.settings.menu:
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
    if not setup.settings.menu:
        return run_many(setup, target, [options], timeout=timeout, on_line=on_line,
                        workdir=workdir, raw_log=raw_log, on_retry=on_retry)[0]
    check_options(setup, options)
    with tempfile.TemporaryDirectory(prefix="fwreport-grub-", dir=workdir) as folder:
        folder = pathlib.Path(folder)
        disk = menu_disk(setup, target, folder)
        if setup.settings.medium == "sd":
            disk = removable_media.sd_card(disk, folder)
        return boot.retry_stalled_boots(
            lambda: _boot_menu(setup, disk, timeout, on_line, folder, raw_log),
            raw_log=raw_log, on_retry=on_retry)


def run_many(setup: "setups.SetUp", target: "setups.Target", options_texts: Sequence[str], *,
             timeout: float = 180.0, on_line: Callable[[str], None] | None = None,
             workdir: str | pathlib.Path | None = None,
             raw_log: str | pathlib.Path | None = None,
             on_retry: Callable[[str], None] | None = None) -> list[boot.BootResult]:
    """Like `run`, but one boot starts the image once for each text of `options_texts`,
    in order, from one menu entry (over the network, a boot each), and returns a
    boot.BootResult for each. Every text is checked before anything boots. `timeout` is
    for each boot. Not for a set-up with `menu`, whose disk has an entry of its own."""
    if setup.settings.menu:
        raise ValueError(f"{setup.name} boots the menu disk's own entry, once")
    for options in options_texts:
        check_options(setup, options)
    # Over the network, GRUB reaches its TFTP server no more once an image has returned
    # ("error: couldn't send network packet.", net_bootp too): one boot for each text.
    runs = ([[options] for options in options_texts]
            if setup.settings.medium == NETWORK_MEDIUM else [list(options_texts)])
    results = []
    for texts in runs:
        with tempfile.TemporaryDirectory(prefix="fwreport-grub-", dir=workdir) as folder:
            folder = pathlib.Path(folder)
            results += boot.retry_stalled_boots(
                lambda: _boot_once(setup, target.image, texts, timeout, on_line, folder,
                                   raw_log),
                raw_log=raw_log, on_retry=on_retry)
    return results


def make_disk(setup: "setups.SetUp", image: pathlib.Path, config: str,
              folder: pathlib.Path) -> pathlib.Path:
    """The disk that boots GRUB with the grub.cfg text `config`, beside `image`, in
    `folder`: as the set-up's medium takes it (an SD card is grown to a power of two)."""
    if not GRUB_EFI.is_file():
        raise GrubError(f"{GRUB_EFI} not found (make run FIRMWARE={setup.name} unpacks it "
                        f"from Debian's {GRUB_PACKAGE})")
    config_file = folder / "grub.cfg"
    file_errors.write(config_file, config.encode("ascii"))
    disk = folder / "grub-disk.img"
    try:
        input_files.check_regular_file(image, "image", input_files.IMAGE_LIMIT)
        esp_image.make_esp_image(GRUB_EFI, disk, files=((config_file, CONFIG_PATH),
                                                        (image, IMAGE_PATH)))
    except (input_files.InputFileError, esp_image.DiskImageError) as error:
        raise GrubError(str(error)) from None
    if setup.settings.medium == "sd":
        return removable_media.sd_card(disk, folder)
    return disk


def menu_disk(setup, target, folder):
    """The menu disk to boot, in `folder`: a copy of `target`'s disk (the file itself is
    never changed; the runner adds its marker to the copy), or one made around
    `target`'s image."""
    try:
        disk = folder / "menu-disk.img"
        if target.disk is not None:
            input_files.check_regular_file(target.disk, "disk image", None)
            removable_media.copy_disk(pathlib.Path(target.disk).resolve(), disk)
            return disk
        if not GRUB_EFI.is_file():
            raise GrubError(f"{GRUB_EFI} not found (make run FIRMWARE={setup.name} unpacks "
                            f"it from Debian's {GRUB_PACKAGE})")
        input_files.check_regular_file(target.image, "image", input_files.IMAGE_LIMIT)
        esp_image.make_menu_disk(GRUB_EFI, MENU, target.image, disk, uboot_script=MENU_SCRIPT)
        return disk
    except (input_files.InputFileError, esp_image.DiskImageError) as error:
        raise GrubError(str(error)) from None


def environment_block(marker):
    """GRUB's environment block that gives the menu disk's entry, or the package's, the
    runner's `marker` (see ENTRY_LOADED)."""
    return esp_image.grub_environment_block({MARKER_VARIABLE: marker})


def write_marker(disk, marker, folder):
    """Puts the environment block with `marker` on the menu disk `disk` beside its
    grub.cfg, which loads it (menu-disk/grub.cfg); the block's file is made in
    `folder`."""
    block = folder / "grubenv"
    try:
        block.write_bytes(environment_block(marker))
        esp_image.add_file(disk, block, "::/" + "/".join(ENVIRONMENT_PATH))
    except OSError as error:
        raise GrubError(f"cannot write {block}: {error.strerror}") from None
    except esp_image.DiskImageError as error:
        raise GrubError(str(error)) from None


def served_folder(image: pathlib.Path, config: str, folder: pathlib.Path) -> pathlib.Path:
    """The folder QEMU's TFTP server serves for the medium "tftp", in `folder`: netboot
    GRUB, its grub.cfg text `config` at its prefix, and `image`."""
    if not GRUB_NET_EFI.is_file():
        raise GrubError(f"{GRUB_NET_EFI} not found (make run FIRMWARE=grub-net unpacks it "
                        f"from Debian's {GRUB_PACKAGE})")
    served = folder / "tftp"
    try:
        input_files.check_regular_file(image, "image", input_files.IMAGE_LIMIT)
        (served / NET_CONFIG_PATH[0]).mkdir(parents=True)
    except input_files.InputFileError as error:
        raise GrubError(str(error)) from None
    except OSError as error:
        raise GrubError(f"cannot make {served}: {error.strerror}") from None
    file_errors.copy(GRUB_NET_EFI, served / GRUB_NET_NAME)
    file_errors.copy(image, served / network_boot.IMAGE_NAME)
    file_errors.write(served.joinpath(*NET_CONFIG_PATH), config.encode("ascii"))
    return served


def _boot_once(setup, image, options_texts, timeout, on_line, folder, raw_log):
    """One boot of the runner's entry for `options_texts`, with a marker of its own."""
    marker = boot.new_marker()
    if setup.settings.medium == NETWORK_MEDIUM:
        medium = served_folder(image, runner_config(options_texts, marker, NET_IMAGE_PATH),
                               folder)
    else:
        medium = make_disk(setup, image, runner_config(options_texts, marker), folder)
    with _grub_console(setup, medium, timeout, folder, raw_log) as reader:
        return follow(reader, marker, len(options_texts), on_line)


def _boot_menu(setup, disk, timeout, on_line, folder, raw_log):
    """One boot of the menu disk's entry, with a marker of its own."""
    marker = boot.new_marker()
    write_marker(disk, marker, folder)
    with _grub_console(setup, disk, timeout, folder, raw_log) as reader:
        return follow_menu(reader, marker, on_line)


@contextlib.contextmanager
def _grub_console(setup, medium, timeout, folder, raw_log):
    """A boot.LineReader on the console of QEMU booting `medium` on `setup` (the disk, or
    the folder the TFTP server serves), once the set-up's `typed` line, if any, is
    typed; QEMU is gone when the block ends."""
    if setup.settings.medium == NETWORK_MEDIUM:
        attached = qemu.user_network_args(network_boot.NIC, tftp=medium, bootfile=GRUB_NET_NAME)
    else:
        attached = removable_media.medium_args(setup.settings.medium, medium)
    args = qemu.board_args(setup.machine, setup.board_firmware, folder) + attached
    with qemu.start_qemu(args, folder, raw_log) as process:
        reader = boot.LineReader(process, timeout, f"{setup.name} boot", setup)
        typed = setup.settings.typed
        if typed is not None:
            reader.wait_for(b"Hit any key to stop autoboot", "before the autoboot prompt",
                            before_image=True)
            process.send(b"x")
            reader.wait_for(setup.settings.prompt, "before U-Boot's prompt",
                            before_image=True)
            process.send(typed.encode() + b"\r")
        yield reader


def console_line(raw):
    """A console line as text: GRUB puts the CR of its line ends at the start of the
    next line, so CRs are dropped at both ends."""
    return boot.clean_line(raw).strip("\r")


def status_pattern(text):
    """The pattern of the runner's status line that starts with `text` and ends in a
    `$?`. It may follow, on the same console line, what the image printed last without
    a line end."""
    return re.compile(re.escape(text) + " ([0-9]+)$")


def follow(reader: boot.LineReader, marker: str, count: int,
           on_line: Callable[[str], None] | None = None) -> list[boot.BootResult]:
    """Follows GRUB's console on `reader` through the runner's entry (runner_config) with
    `marker` and `count` runs, calling on_line with each line of the image. Returns a
    boot.BootResult for each run, in order; raises GrubError when the firmware did not
    start GRUB or GRUB did not start the image (with their own words), qemu.QemuError
    otherwise."""
    results = []
    for index in range(count):
        # The first run's image cannot have started before its line; a later run's GRUB
        # lines come after an image that has.
        stage = "before GRUB loaded the image" + (f" for run {index + 1}" if index else "")
        results.append(follow_entry(
            reader, status_pattern(_LOADED.format(marker=marker, index=index)),
            status_pattern(_RETURNED.format(marker=marker, index=index)), on_line,
            stage=stage, menu="the runner's menu", first=index == 0))
    return results


def follow_menu(reader, marker, on_line=None):
    """Follows the menu disk's "Firmware report", started by itself after its countdown,
    on `reader` with `marker` in GRUB's environment, calling on_line with each line of
    the image. Returns a boot.BootResult; raises as `follow` does."""
    return follow_entry(reader, status_pattern(ENTRY_LOADED.format(marker=marker)),
                        status_pattern(ENTRY_RETURNED.format(marker=marker)), on_line,
                        menu="the menu disk's menu", unmarked=(
                            "the menu disk's entry ran with no status line for the runner: "
                            "its grub.cfg loads no marker from \\EFI\\BOOT\\grubenv (make "
                            "menu-disk writes a disk whose menu does)"))


def follow_entry(reader, loaded, returned, on_line=None, *,
                 stage="before GRUB loaded the image", menu="the menu", first=True,
                 unmarked=None):
    """Follows one run of an entry that says chainloader's `$?` on a line that `loaded`
    matches and boot's on one that `returned` matches, calling on_line with each line of
    the image: the lines between the two. Before the first, what the console shows is
    the firmware's and GRUB's (read_to; `stage`, `menu`, `first` and `unmarked` are for
    it). Returns a boot.BootResult whose status is boot's `$?`; raises GrubError when
    chainloader's is not 0, with GRUB's error line."""
    found, said = read_to(reader, loaded, stage, menu=menu, first=first, unmarked=unmarked)
    if found.group(1) != "0":
        raise GrubError(f"GRUB did not load the image: {said or 'it said nothing'}")
    lines = _Held(on_line, 1)  # the last may be GRUB's error for the image's status
    while True:
        text = console_line(reader.line("while the image was running"))
        found = returned.search(text)
        if found:
            if found.start():
                lines.append(text[:found.start()])
            break
        lines.append(text)
    code = found.group(1)
    error = None
    if code != "0" and lines:
        # GRUB's error for the status: a line of its own, or after what the image left
        # without a line end.
        last = lines.pop()
        at = last.rfind("error: ")
        if at < 0:
            lines.append(last)
        else:
            if at:
                lines.append(last[:at])
            error = last[at:]
    return grub_result(lines.release(), code, error)


# The prompts of U-Boot and GRUB, at which they wait when they found nothing to start.
_PROMPTS = rb"(?<=\n)(?:=> |U-Boot> )\Z|grub(?: rescue)?> "


def read_to(reader, wanted, stage, *, menu="the menu", first=True, unmarked=None,
            extra=None):
    """Reads the console on `reader`, before the image has started, up to the first line
    of which `wanted` (a compiled text pattern, or None) finds a match, or to the first
    match of the bytes pattern `extra`. Returns that match and GRUB's last error line
    before it (or None).

    Raises GrubError at once when the console says the image cannot be reached: the
    firmware did not start GRUB (removable_media.loader_failure), U-Boot or GRUB waits at
    its prompt, GRUB could not read `menu`, or, with `unmarked`, the entry printed its
    last line (RETURN_LINE) with no status line (`unmarked` is the message). With
    `first`, a console silent for the set-up's stall limit is a hung firmware
    (qemu.FirmwareStalled)."""
    pattern = re.compile(rb"\n|" + _PROMPTS + (b"|" + extra if extra else b""))
    said = None
    previous = ""
    while True:
        start = reader.process.position
        end = reader.wait_for(pattern, stage, before_image=first)
        if end.group() != b"\n":
            if extra is not None and re.fullmatch(extra, end.group()):
                return end, said
            if end.group().startswith(b"grub"):
                raise GrubError("GRUB found no menu and stopped at its prompt"
                                + (f": {said}" if said else ""))
            raise GrubError(f"U-Boot's standard boot found no EFI image to start: after "
                            f"{reader.elapsed():.0f} s it was back at its prompt")
        # GRUB draws its menu with cursor moves and no line ends: what it prints next
        # shares the console line.
        text = console_line(removable_media.after_cursor_moves(
            reader.process.output[start:end.end()]))
        found = wanted.search(text) if wanted is not None else None
        if found:
            return found, said
        if text.startswith("fatal error: ") or text == "error: syntax error.":
            # GRUB stops reading its configuration: it waits for a key, or it offers its
            # command line with no menu.
            raise GrubError(f"GRUB could not read {menu}: {text}")
        failure = removable_media.loader_failure(text, previous)
        if failure:
            raise GrubError(f"the firmware did not start GRUB: {failure}")
        if unmarked is not None and text == RETURN_LINE:
            raise GrubError(unmarked)
        if text.startswith("error: ") and not text.startswith("error: no such device: /.disk/"):
            said = text
        if text:
            previous = text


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
