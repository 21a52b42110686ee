# SPDX-License-Identifier: MIT
"""Booting the image on U-Boot from its prompt: loaded from a disk or over the network
and started with bootefi. It comes, as the set-up's `medium` says, from a virtual FAT
drive holding the image ("fat", read as `virtio 0:1`), the removable-media disk image as
an SD card ("sd", read as `mmc 0:1`), or QEMU's TFTP server on its user network ("tftp":
`dhcp` with autoload off, then `tftpboot`).

The load options are U-Boot's bootargs. They are never typed: the runner writes a
binary environment blob ("bootargs=TEXT" ending in two NULs) beside the image and the
typed commands, always the same text, load it and import it with `env import -b`. U-Boot
passes bootargs as UTF-8 turned into UCS-2 and writes the console as UTF-8, so non-ASCII
text arrives.
Its console turns every LF into CR LF (so the image's CR LF arrives as CR CR LF) and it
probes the terminal's size with escape sequences before an application starts.

U-Boot tells a failed application by "## Application failed, r = N" (the status without
its top bit); `$?` after bootefi does not tell, so no such line means success. The typed
line echoes a line before bootefi and one after it, each with a marker made anew for each
boot: the image can print any text, but not those lines, so its report ends only at the
second, and only a failure line right before it is U-Boot's. (The console cannot tell a
successful image whose very last line is U-Boot's failure line from a failing one.)
"""
import pathlib
import re
import tempfile

from fwtools.files import file_errors
from fwtools.media import esp_image

from .. import boot, qemu, setups
from . import removable_media

PATH_NAME = "U-Boot"
IMAGE_NAME = "fwreport.efi"
OPTIONS_FILE = "bootargs.env"
_BEGIN = "fwreport-runner {marker}: image starts"
_END = "fwreport-runner {marker}: image returned"
# What U-Boot must do first to reach each medium, the command that loads a file from it,
# and where the image is there.
_MEDIA = {"fat": ("virtio scan; ", "load virtio 0:1", IMAGE_NAME),
          "sd": ("", "load mmc 0:1", "/".join(esp_image.REMOVABLE_MEDIA_PATH).lower()),
          # autoload off: dhcp would fetch the DHCP server's boot file itself.
          "tftp": ("setenv autoload no; dhcp; ", "tftpboot", IMAGE_NAME)}


def commands(setup, marker):
    """The one line typed at U-Boot's prompt, the same for a set-up but for `marker`;
    the load options never are part of it."""
    reach, load, image = _MEDIA[setup.settings.medium]
    return (f"{reach}{load} $kernel_addr_r {image}; "
            f"{load} $scriptaddr {OPTIONS_FILE}; env import -b $scriptaddr $filesize; "
            f"echo {_BEGIN.format(marker=marker)}; bootefi $kernel_addr_r $fdtcontroladdr; "
            f"echo {_END.format(marker=marker)}"
            + ("; poweroff" if setup.settings.poweroff else ""))


def check_options(setup, options):
    """Refuses control characters, and more bytes of UTF-8 than the set-up's
    `bootargs_limit`: the most that bootargs held with the image still started. One more
    and bootefi stopped with "ERROR: failed to process device tree" (bootargs goes into
    the device tree's /chosen node, whose room is fixed by the board and U-Boot's build)."""
    boot.check_printable(options, PATH_NAME, allow_non_ascii=True)
    size = len(options.encode("utf-8"))
    limit = setup.settings.bootargs_limit
    if size > limit:
        raise boot.OptionsRefused(
            f"load options too long for U-Boot on {setup.name}: bootargs holds at most "
            f"{limit:,} bytes of UTF-8, and these take {size:,}")


def lab_run(setup, signed):
    """How LAVA's qemu device type runs this path, which it cannot type at U-Boot's
    prompt: U-Boot's standard boot runs a boot script that loads the image and starts it
    with bootefi, from the SD card, or over the network from a TFTP folder (a tar
    archive LAVA unpacks) that QEMU's user network serves, where U-Boot looks for a boot
    script first. None for a virtual FAT drive, which it lacks."""
    if setup.settings.medium == "tftp":
        return setups.LabRun(
            deploys="bootefi tftp folder", reads="uboot bootefi",
            disk_args=tuple(qemu.user_network_args(setup.settings.nic, tftp="{disk}")),
            how="bootefi run by a boot script fetched over TFTP")
    if setup.settings.medium != "sd":
        return None
    return setups.LabRun(deploys="bootefi sd card", reads="uboot bootefi",
                         disk_args=tuple(qemu.disk_args("sd", "{disk}")),
                         how="bootefi run by a boot script on the SD card")


def options_blob(options):
    """The environment blob that sets bootargs to `options` (or deletes it if empty);
    raises boot.OptionsRefused for text that cannot be written as UTF-8."""
    boot.check_printable(options, PATH_NAME, allow_non_ascii=True)
    # env import takes a backslash as an escape for the next character.
    return b"bootargs=" + options.replace("\\", "\\\\").encode("utf-8") + b"\0\0"


def run(setup, target, options, *, timeout=120.0, on_line=None, workdir=None, raw_log=None,
        on_retry=None):
    """Boots `target`'s image with bootefi from U-Boot's prompt on `setup`, `options` as
    bootargs; `timeout` is for each boot, and a boot that hangs before the image starts
    is made again (see boot.retry_stalled_boots). Returns a boot.BootResult; raises
    boot.OptionsRefused, qemu.QemuError."""
    check_options(setup, options)
    blob = options_blob(options)
    return boot.retry_stalled_boots(
        lambda: _boot_once(setup, target.image, blob, timeout, on_line, workdir, raw_log),
        raw_log=raw_log, on_retry=on_retry)


def _medium_args(setup, image_path, blob, folder):
    if setup.settings.medium in ("fat", "tftp"):
        drive = folder / "drive"
        drive.mkdir()
        file_errors.copy(image_path, drive / IMAGE_NAME)
        file_errors.write(drive / OPTIONS_FILE, blob)
        if setup.settings.medium == "tftp":
            return qemu.user_network_args(setup.settings.nic, tftp=drive)
        return ["-drive", qemu.fat_drive(drive, folder)]
    card = folder / "sd-card.img"
    file_errors.write(folder / OPTIONS_FILE, blob)
    try:
        esp_image.make_esp_image(image_path, card)
        esp_image.add_file(card, folder / OPTIONS_FILE, f"::/{OPTIONS_FILE}")
    except esp_image.DiskImageError as error:
        raise qemu.QemuError(str(error)) from None
    return removable_media.medium_args("sd", removable_media.sd_card(card, folder))


def _boot_once(setup, image_path, blob, timeout, on_line, workdir, raw_log):
    with tempfile.TemporaryDirectory(prefix="fwreport-uboot-", dir=workdir) as folder:
        folder = pathlib.Path(folder)
        args = (qemu.board_args(setup.machine, setup.board_firmware, folder)
                + _medium_args(setup, image_path, blob, folder))
        with qemu.start_qemu(args, folder, raw_log) as process:
            reader = boot.LineReader(process, timeout, "U-Boot boot", setup)
            reader.wait_for(b"Hit any key to stop autoboot", "before the autoboot prompt",
                            before_image=True)
            process.send(b"x")
            reader.wait_for(setup.settings.prompt, "before U-Boot's prompt",
                            before_image=True)
            marker = boot.new_marker()
            end = _END.format(marker=marker)
            process.send(commands(setup, marker).encode() + b"\r")
            # The typed line is echoed too; only the echo command's own output line counts.
            begin = _BEGIN.format(marker=marker).encode()
            reader.wait_for(re.compile(b"\n" + re.escape(begin) + b"\r*\n"),
                            "before the image was loaded", before_image=True)
            said = ""
            while True:
                text = boot.clean_line(reader.line("while U-Boot started the image"))
                if text.startswith("Booting /"):
                    break
                if text == end:
                    raise qemu.QemuError(f"U-Boot did not start the image: {said}")
                said = text or said
            lines = []

            def take(line):
                lines.append(line)
                if on_line:
                    on_line(line)

            # A line that reads as U-Boot's failure line is held back until the next: it
            # is U-Boot's only when the end line follows it.
            held = None
            while True:
                text = boot.clean_line(reader.line("while the image was running"))
                if text == end:
                    break
                if held is not None:
                    take(held)
                held = text if boot.uboot_failure(text) else None
                if held is None:
                    take(text)
            failure = boot.uboot_failure(held) if held is not None else None
            if setup.settings.poweroff:
                try:
                    process.wait(min(reader.left(), 10))
                except qemu.QemuError:
                    pass
    return boot.uboot_result(lines, failure)
