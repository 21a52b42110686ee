# SPDX-License-Identifier: MIT
"""Booting the image from another distribution's boot loader: systemd-boot, rEFInd or EFI
Boot Guard, each the arm64 build from Debian's package, started by the firmware from
removable media as \\EFI\\BOOT\\BOOTAA64.EFI, with a configuration the runner writes that
starts the image with the load options at once. The set-up's `loader` names one of
LOADERS; its `medium` says how the disk is attached, and its family which firmware boots
it (EDK2's boot manager, U-Boot's standard boot, nothing typed either way).

What each loader does, as seen with these packages:

- systemd-boot 252 (systemd-boot-efi) reads \\loader\\loader.conf and the entries in
  \\loader\\entries\\; with `timeout 0` it starts the default entry without drawing its
  menu. It prints nothing of its own before the image. When the image returns
  EFI_SUCCESS it clears the screen (ESC [2J) and draws its menu, the entry's title
  highlighted; for any other status it prints "Failed to execute TITLE (PATH): STATUS"
  (the status by name, "Load Error") and itself returns that status to the firmware.
- rEFInd 0.13 (refind) reads refind.conf beside itself; with `timeout -1`, `scanfor
  manual` and one menu entry it starts that entry at once, printing "Starting FILE" and,
  for options, "Using load options 'OPTIONS'" first. When the image returns it prints
  "Error: STATUS returned from FILE" for a status other than EFI_SUCCESS, clears the
  screen and draws its main menu, the entry shown as "Boot TITLE from VOLUME".
- EFI Boot Guard 0.13 (efibootguard) reads BGENV.DAT from two FAT config partitions of a
  GPT disk (written here by the package's own bg_setenv), starts the kernel file of the
  newer one with its kernel arguments as load options, after "Starting FILE with
  watchdog set to 0 seconds ...", and returns the image's status to the firmware, which
  goes on as after any removable-media program (removable_media).

How the end is confirmed. systemd-boot and rEFInd never give the firmware the console
back after a successful image: they wait in their menu. So the entry's title carries a
marker made anew for each boot, which no image can know, and the run ends when the
loader shows it: in its menu drawn again after the image, or (systemd-boot) in its
failure line. For rEFInd the status is its "Error:" line right before its menu: a
successful image whose very last line is exactly such a line reads as that failure, as
on U-Boot's own paths. Boot Guard's end is the firmware's (removable_media): EDK2's
answer to typed input, U-Boot's echo of a marker.

systemd-boot and rEFInd clear the screen the moment the image returns: a serial console
keeps every line, a screen loses the report at once.
"""
import dataclasses
import pathlib
import re
import subprocess
import tempfile
import typing
from collections.abc import Callable

from fwtools.files import file_errors, input_files
from fwtools.media import esp_image

from .. import boot, packages, qemu
from . import removable_media

if typing.TYPE_CHECKING:
    from .. import setups

IMAGE_PATH = ("EFI", "fwreport", "fwreport.efi")
# Boot Guard loads a kernel named by a bare file name from its own partition's root.
BOOT_GUARD_IMAGE = "fwreport.efi"
TITLE = "fwreport run {marker}"

# The GPT disk of Boot Guard: the EFI system partition as esp_image writes it, then the
# two config partitions, each a FAT file system holding BGENV.DAT, on a 64 MiB disk.
BOOT_GUARD_DISK_SECTORS = 131072
CONFIG_SECTORS = 8192
CONFIG_STARTS = (esp_image.PARTITION_START + esp_image.PARTITION_SECTORS,
                 esp_image.PARTITION_START + esp_image.PARTITION_SECTORS + CONFIG_SECTORS)
DISK_GUID = "46575250-4247-4400-8000-000000000001"
PARTITION_GUIDS = ("46575250-4247-4500-8000-000000000001",
                   "46575250-4247-4300-8000-000000000001",
                   "46575250-4247-4300-8000-000000000002")
# The type Boot Guard's documentation gives its config partitions.
GPT_TYPE_BASIC_DATA = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
CONFIG_SERIALS = (0x46574231, 0x46574232)


class BootLoaderError(qemu.QemuError):
    """The loader's disk could not be made, or the loader did not start the image; one
    line for the user."""


@dataclasses.dataclass(frozen=True)
class Loader:
    """One boot loader: its name for people, its Debian package and the file of it that
    is started (unpacked into build/), and the most characters of load options it
    carries (found by booting it)."""
    name: str
    package: str
    efi: pathlib.Path
    options_limit: int


def _loader(name, prefix, limit):
    (package,) = packages.named(f"{prefix}_PACKAGE")
    return Loader(name=name, package=package, efi=packages.unpacked_file(prefix),
                  options_limit=limit)


# systemd-boot and rEFInd carried 4 MiB of options exactly (systemd-boot dropped 16 MiB
# whole): the runner's own input is the limit, what Linux passes in one program
# argument or environment string. bg_setenv writes at most 255 characters of kernel
# arguments, the 255th with no NUL after it, and Boot Guard then passes 254.
ARGUMENT_LIMIT = 131071
LOADERS = {
    "systemd-boot": _loader("systemd-boot", "SYSTEMD_BOOT", ARGUMENT_LIMIT),
    "refind": _loader("rEFInd", "REFIND", ARGUMENT_LIMIT),
    "boot-guard": _loader("EFI Boot Guard", "BOOT_GUARD", 254),
}
(BG_SETENV,) = packages.named("BOOT_GUARD_TOOL")


def loader_of(setup: "setups.SetUp") -> Loader:
    return LOADERS[setup.settings.loader]


def check_options(setup, options):
    """Refuses control characters but tabs (each loader's configuration is read line by
    line), text beyond ASCII but on systemd-boot on U-Boot (which reads its entry as
    UTF-8, and whose console writes it), text the loader's configuration cannot hold
    exactly (seen by booting it), and more than the loader's limit."""
    loader = loader_of(setup)
    boot.check_printable(options, loader.name, allow_non_ascii=True)
    kind = setup.settings.loader
    beyond = next((character for character in options if ord(character) > 0x7E), None)
    if beyond is not None and (kind != "systemd-boot" or setup.family != "uboot"):
        why = ("EDK2's serial console shows every character beyond ASCII as ?"
               if setup.family == "edk2" else
               f"{'bg_setenv' if kind == 'boot-guard' else loader.name} makes a UCS-2 "
               "character of each byte of the UTF-8")
        raise boot.OptionsRefused(
            f"load options with non-ASCII text ({beyond!r}) cannot reach the image "
            f"unchanged on {setup.name}: {why}")
    if kind == "systemd-boot" and options != options.strip(" \t"):
        raise boot.OptionsRefused(
            f"load options with blanks at either end cannot be carried on {setup.name}: "
            "systemd-boot drops them from its entry's options line")
    if kind == "systemd-boot" and options.startswith('"') and options.endswith('"'):
        raise boot.OptionsRefused(
            f"load options that start and end with a double quote cannot be carried on "
            f"{setup.name}: systemd-boot takes the text inside the quotes")
    if kind == "refind" and '"' in options:
        raise boot.OptionsRefused(
            f'load options with a double quote (") cannot be carried on {setup.name}: '
            "rEFInd's configuration has no way to write one inside a quoted value")
    if len(options) > loader.options_limit:
        why = (" (bg_setenv writes 255, and Boot Guard drops the last)"
               if kind == "boot-guard" else
               " (the most Linux passes to the runner in one argument)")
        raise boot.OptionsRefused(
            f"load options too long for {loader.name} on {setup.name}: they are "
            f"{len(options):,} characters, and it carries at most "
            f"{loader.options_limit:,}{why}")


def systemd_boot_files(options: str, marker: str) -> dict[tuple, str]:
    """The files (path on the disk: text) that make systemd-boot start the image at once
    with `options`, in an entry whose title holds `marker`."""
    entry = [f"title {TITLE.format(marker=marker)}", "efi /" + "/".join(IMAGE_PATH)]
    if options:
        entry.append(f"options {options}")
    return {("loader", "loader.conf"): "default fwreport.conf\ntimeout 0\n",
            ("loader", "entries", "fwreport.conf"): "\n".join(entry) + "\n"}


def refind_files(options: str, marker: str) -> dict[tuple, str]:
    """The refind.conf beside rEFInd that makes it start the image at once with
    `options`, from an entry whose title holds `marker`."""
    entry = [f'menuentry "{TITLE.format(marker=marker)}" {{',
             "    loader /" + "/".join(IMAGE_PATH)]
    if options:
        entry.append(f'    options "{options}"')
    entry.append("}")
    return {("EFI", "BOOT", "refind.conf"):
            "\n".join(["timeout -1", "textonly", "scanfor manual", "default_selection 1",
                       *entry]) + "\n"}


def _text_files(files, folder):
    written = []
    for index, (path, text) in enumerate(files.items()):
        file = folder / f"config-{index}"
        file_errors.write(file, text.encode("utf-8"))
        written.append((file, path))
    return written


def make_disk(setup: "setups.SetUp", image: pathlib.Path, options: str, marker: str,
              folder: pathlib.Path) -> pathlib.Path:
    """The disk that boots the set-up's loader, which starts `image` with `options`, in
    `folder`."""
    loader = loader_of(setup)
    if not loader.efi.is_file():
        raise BootLoaderError(f"{loader.efi} not found (make run FIRMWARE={setup.name} "
                              f"unpacks it from Debian's {loader.package})")
    disk = folder / "loader-disk.img"
    kind = setup.settings.loader
    try:
        input_files.check_regular_file(image, "image", input_files.IMAGE_LIMIT)
        if kind == "boot-guard":
            esp_image.make_esp_image(loader.efi, disk, files=((image, (BOOT_GUARD_IMAGE,)),))
            boot_guard_partitions(disk, options, folder)
        else:
            files = (systemd_boot_files if kind == "systemd-boot" else refind_files)(
                options, marker)
            esp_image.make_esp_image(loader.efi, disk, files=(
                *_text_files(files, folder), (image, IMAGE_PATH)))
    except (input_files.InputFileError, esp_image.DiskImageError) as error:
        raise BootLoaderError(str(error)) from None
    if setup.settings.medium == "sd":
        return removable_media.sd_card(disk, folder)
    return disk


def bg_setenv(arguments: list[str], what: str) -> None:
    """Runs Boot Guard's bg_setenv with `arguments`; raises BootLoaderError with its words
    naming `what` it was doing."""
    try:
        done = subprocess.run([BG_SETENV, *arguments], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors="replace")
    except FileNotFoundError:
        raise BootLoaderError(f"{BG_SETENV} not found (install the Debian package "
                              "efibootguard)") from None
    if done.returncode != 0:
        said = file_errors.reason_line(done.stderr or done.stdout)
        raise BootLoaderError(f"bg_setenv failed while {what}"
                              + (f": {said}" if said else f" (exit status {done.returncode})"))


def boot_guard_partitions(disk: pathlib.Path, options: str, folder: pathlib.Path) -> None:
    """Makes the removable-media disk `disk` Boot Guard's: a GPT disk (the EFI system
    partition where it was) with two config partitions, whose environments (written by
    bg_setenv) name the image with `options` as its kernel arguments and watchdog 0."""
    with file_errors.naming(disk):
        with open(disk, "r+b") as file:
            file.truncate(BOOT_GUARD_DISK_SECTORS * esp_image.SECTOR)
    esp_image.write_gpt(
        disk, f"start={esp_image.PARTITION_START}, size={esp_image.PARTITION_SECTORS}, "
              f"type={esp_image.GPT_TYPE_EFI_SYSTEM}, uuid={PARTITION_GUIDS[0]}\n"
              + "".join(f"start={start}, size={CONFIG_SECTORS}, type={GPT_TYPE_BASIC_DATA}, "
                        f"uuid={guid}\n"
                        for start, guid in zip(CONFIG_STARTS, PARTITION_GUIDS[1:])),
        DISK_GUID)
    env = esp_image.mtools_environment(esp_image.disk_time(None))
    for number, (start, serial) in enumerate(zip(CONFIG_STARTS, CONFIG_SERIALS), 1):
        environment = folder / f"config-{number}"
        environment.mkdir()
        # Revisions 1 and 2, both naming the image: Boot Guard boots the newer. The
        # options are given in the argument of --args, so that a leading - is theirs.
        bg_setenv([f"--filepath={environment / 'BGENV.DAT'}", f"--revision={number}",
                   f"--kernel={BOOT_GUARD_IMAGE}", f"--args={options}", "--watchdog=0"],
                  f"writing Boot Guard's environment {number}")
        partition = f"{disk}@@{start * esp_image.SECTOR}"
        esp_image.run_steps([
            (f"formatting config partition {number}",
             ["mformat", "-i", partition, "-T", str(CONFIG_SECTORS), "-H", str(start),
              "-h", "64", "-s", "32", "-N", f"{serial:08x}", "-v", f"BGENV{number}", "::"]),
            (f"copying BGENV.DAT to config partition {number}",
             ["mcopy", "-i", partition, str(environment / "BGENV.DAT"), "::/BGENV.DAT"]),
        ], env, None, disk)


def run(setup, target, options, *, timeout=180.0, on_line=None, workdir=None, raw_log=None,
        on_retry=None):
    """Boots `target`'s image from the set-up's loader with `options`. `timeout` is for
    each boot; a boot in which the firmware hangs before the image starts is made again
    (boot.retry_stalled_boots, which calls `on_retry`). Returns a boot.BootResult; raises
    boot.OptionsRefused, qemu.QemuError."""
    check_options(setup, options)
    with tempfile.TemporaryDirectory(prefix="fwreport-loader-", dir=workdir) as folder:
        folder = pathlib.Path(folder)
        return boot.retry_stalled_boots(
            lambda: _boot_once(setup, target.image, options, timeout, on_line, folder,
                               raw_log),
            raw_log=raw_log, on_retry=on_retry)


def _boot_once(setup, image, options, timeout, on_line, folder, raw_log):
    marker = boot.new_marker()
    attempt = folder / marker
    attempt.mkdir()
    disk = make_disk(setup, image, options, marker, attempt)
    args = (qemu.board_args(setup.machine, setup.board_firmware, attempt)
            + removable_media.medium_args(setup.settings.medium, disk))
    with qemu.start_qemu(args, attempt, raw_log) as process:
        reader = boot.LineReader(process, timeout, f"{setup.name} boot", setup)
        kind = setup.settings.loader
        if kind == "boot-guard":
            return follow_boot_guard(reader, on_line, setup.family)
        return follow_menu_loader(reader, kind, marker, options, on_line)


# What Boot Guard prints right before it starts the kernel file: before it, every line is
# the firmware's or Boot Guard's.
_BOOT_GUARD_STARTING = f"Starting {BOOT_GUARD_IMAGE} with watchdog set to 0 seconds ..."


class _AfterLine:
    """Passes on the lines after the first that is `start`, to `on_line`."""

    def __init__(self, start, on_line):
        self.start = start
        self.on_line = on_line
        self.seen = False

    def __call__(self, line):
        if self.seen:
            if self.on_line:
                self.on_line(line)
        elif line == self.start:
            self.seen = True


def follow_boot_guard(reader, on_line, family):
    """Follows the firmware starting Boot Guard and Boot Guard starting the image, as the
    firmware's removable-media boot (removable_media); the image's lines are those after
    Boot Guard's line that starts it."""
    streamed = _AfterLine(_BOOT_GUARD_STARTING, on_line)
    if family == "uboot":
        result = removable_media._follow_standard_boot(reader, streamed, "the loader's disk")
    else:
        result = removable_media.follow_boot_manager(reader, streamed,
                                                     target_name="the loader's disk")
    if _BOOT_GUARD_STARTING not in result.lines:
        raise BootLoaderError(
            "EFI Boot Guard did not start the image"
            + (f": {result.refusal}" if result.refusal else "")
            + (f" (its last line: {result.lines[-1]})" if result.lines else ""))
    result.lines = result.lines[result.lines.index(_BOOT_GUARD_STARTING) + 1:]
    return result


_SYSTEMD_BOOT_FAILED = re.compile(r"Failed to execute (?P<title>.*) \((?P<path>.*)\): "
                                  r"(?P<status>.+)$")
_REFIND_FAILED = re.compile(r"^Error: (?P<status>.+) returned from (?P<file>.+)$")
_BDS_STARTING = re.compile(r'^BdsDxe: starting Boot[0-9A-Fa-f]{4} "[^"]*" from (?!Fv\()')
_UBOOT_BOOTING = "Booting /efi\\boot\\bootaa64.efi"


def _started_loader(reader):
    """Reads the console up to the firmware's line that starts the loader from the disk;
    raises BootLoaderError when the firmware says it could not, or went on without it."""
    previous = ""
    pattern = re.compile(rb"\n|(?<=\n)(?:=> |U-Boot> )\Z")
    while True:
        start = reader.process.position
        end = reader.wait_for(pattern, "before the firmware started the loader",
                              before_image=True)
        if end.group() != b"\n":
            raise BootLoaderError(f"U-Boot's standard boot found no EFI program to start: "
                                  f"after {reader.elapsed():.0f} s it was back at its prompt")
        text = boot.clean_line(removable_media.after_cursor_moves(
            reader.process.output[start:end.end()]))
        if _BDS_STARTING.match(text) or text == _UBOOT_BOOTING:
            return
        failure = removable_media.loader_failure(text, previous)
        if failure:
            raise BootLoaderError(f"the firmware did not start the loader: {failure}")
        if text:
            previous = text


def follow_menu_loader(reader: boot.LineReader, kind: str, marker: str, options: str,
                       on_line: Callable[[str], None] | None = None) -> boot.BootResult:
    """Follows systemd-boot or rEFInd (`kind`) on `reader` through the runner's entry,
    whose title holds `marker`, up to the loader showing that title after the image,
    calling on_line with each line of the image. Returns a boot.BootResult."""
    loader = LOADERS[kind]
    _started_loader(reader)
    process = reader.process
    if kind == "refind":
        # rEFInd's lines before the image; the first such line is rEFInd's.
        before = ["Starting fwreport.efi"] + (
            [f"Using load options '{options}'"] if options else [])
        for index, wanted in enumerate(before):
            while True:
                raw = reader.line(f"before {loader.name} started the image")
                text = boot.clean_line(removable_media.after_cursor_moves(raw))
                if text == wanted:
                    break
                if index or marker in text:
                    raise BootLoaderError(f"{loader.name} did not start the image as the "
                                          f"runner's entry says: {text!r}")
    pattern = re.compile(rb"\n|" + re.escape(marker.encode()))
    lines: list[str] = []
    shown = 0
    keep = 1 if kind == "refind" else 0  # rEFInd's failure line has no marker
    start = process.position
    while True:
        found = reader.wait_for(pattern, "while the image was running")
        if found.group() == b"\n":
            lines.append(boot.clean_line(process.output[start:found.end()]))
            start = process.position
            while len(lines) - shown > keep:
                if on_line:
                    on_line(lines[shown])
                shown += 1
            continue
        partial = process.output[start:found.start()]
        break
    before_marker = boot.clean_line(partial)
    if kind == "systemd-boot" and before_marker.endswith(
            "Failed to execute " + TITLE.split("{marker}")[0]):
        reader.line("while systemd-boot said why the image failed")
        line = boot.clean_line(process.output[start:process.position])
        failed = _SYSTEMD_BOOT_FAILED.search(line)
        if failed is None or failed["title"] != TITLE.format(marker=marker):
            raise BootLoaderError(f"systemd-boot's failure line was not understood: {line!r}")
        if failed.start():
            lines.append(line[:failed.start()])
        return _finish(lines, shown, on_line, loader, failed["status"], line,
                       f"systemd-boot failed to execute {failed['path']}: {failed['status']}")
    # The menu: what was printed before its clearing of the screen was the image's.
    ahead = partial.split(b"\x1b[2J")[0]
    text = boot.clean_line(ahead).strip()
    if text:
        lines.append(text)
    if kind == "refind" and lines:
        failed = _REFIND_FAILED.match(lines[-1])
        if failed is not None:
            refusal = lines.pop()
            return _finish(lines, shown, on_line, loader, failed["status"], refusal,
                           f"rEFInd said \"{refusal}\"")
    return _finish(lines, shown, on_line, loader, None, None, None)


def _finish(lines, shown, on_line, loader, status, refusal, said):
    if on_line:
        for line in lines[shown:]:
            on_line(line)
    if status is None:
        return boot.BootResult(
            lines=lines, status=0, succeeded=True,
            status_line=f"Exit status: EFI_SUCCESS ({loader.name} reported no failure and "
                        "drew its menu again)")
    return boot.BootResult(
        lines=lines, status=status, succeeded=False, refusal=refusal,
        status_line=f"Exit status: {status} ({said})")
