# SPDX-License-Identifier: MIT
"""Booting the image from a firmware boot entry (Boot####), the way an installer leaves a
machine: EDK2 with a variable store starts the entry after a reset, and the entry's
optional data is the image's load options.

The first boot writes the entry from the shell's startup.nsh on a virtual FAT drive:
`bcfg boot add 0` puts it first in BootOrder, `bcfg boot -opt 0x0 FILE` gives it the
file's bytes as optional data (this shell refuses the position written as 0 or 00:
"Invalid argument - 'Option Index'"), and `reset` restarts the machine, which keeps the
variable store. The boot manager then starts the entry with nothing typed, and reports
on it as on any boot option (see removable_media). A failing entry sends the boot
manager back to the shell, which would run the script again, so the boot ends at the
entry's first failure line.

The optional data is, as the set-up's `data` says, either the options as UCS-2 text
ending in a NUL ("text"), or bytes given in hexadecimal, passed on exactly ("hex").
"""
import pathlib
import tempfile

from fwtools.files import file_errors

from .. import boot, qemu
from . import edk2_shell, removable_media

PATH_NAME = "a boot entry"
DESCRIPTION = "fwreport"
OPTIONS_FILE = "options.bin"
# The most optional data this firmware's variable store took for the entry the runner
# writes (its description and file path take the rest of the variable); one byte more
# and bcfg said "Unable to set".
DATA_LIMIT = 7994


def optional_data(setup, options):
    """The bytes the entry carries for `options`; raises boot.OptionsRefused."""
    if setup.settings.data == "hex":
        data = boot.hex_options(setup.name, options)
    else:
        # UCS-2 carries any character up to U+FFFF to the image, but the image shows them
        # on EDK2's serial console, which prints each one beyond ASCII as "?": refused,
        # as on the shell paths, with control characters and text that is not valid.
        boot.check_printable(options, PATH_NAME, allow_non_ascii=True)
        for character in options:
            if ord(character) > 0x7E:
                raise boot.OptionsRefused(
                    f"load options with non-ASCII text ({character!r}) cannot be shown "
                    f"unchanged on {PATH_NAME}: EDK2's serial console shows every character "
                    "beyond ASCII as ?")
        data = (options + "\0").encode("utf-16-le")
    if len(data) > DATA_LIMIT:
        raise boot.OptionsRefused(
            f"load options too long for {PATH_NAME}: its data takes at most {DATA_LIMIT:,} "
            f"bytes here, and these take {len(data):,}")
    return data


def check_options(setup, options):
    optional_data(setup, options)


def setup_script(marker):
    lines = ["echo -off", "fs0:",
             f'bcfg boot add 0 fs0:\\{edk2_shell.IMAGE_NAME} "{DESCRIPTION}"',
             f"bcfg boot -opt 0x0 fs0:\\{OPTIONS_FILE}",
             f"echo fwreport-runner {marker}: resetting",
             "reset"]
    return "\r\n".join(lines) + "\r\n"


def run(setup, target, options, *, timeout=180.0, on_line=None, workdir=None, raw_log=None,
        on_retry=None):
    """Writes a boot entry for `target`'s image with `options` as its optional data, and
    boots it after a reset. Returns a boot.BootResult as removable_media does; raises
    boot.OptionsRefused before booting, qemu.QemuError."""
    data = optional_data(setup, options)
    return boot.retry_stalled_boots(
        lambda: _boot_once(setup, target.image, data, timeout, on_line, workdir, raw_log),
        raw_log=raw_log, on_retry=on_retry)


def _boot_once(setup, image, data, timeout, on_line, workdir, raw_log):
    marker = boot.new_marker()
    with tempfile.TemporaryDirectory(prefix="fwreport-entry-", dir=workdir) as folder:
        folder = pathlib.Path(folder)
        drive = folder / "drive"
        edk2_shell.prepare_drive(drive, image, setup_script(marker))
        file_errors.write(drive / OPTIONS_FILE, data)
        args = (qemu.board_args(setup.machine, setup.board_firmware, folder)
                + ["-drive", qemu.fat_drive(drive, folder)])
        with qemu.start_qemu(args, folder, raw_log) as process:
            reader = boot.LineReader(process, timeout, f"{setup.name} boot", setup)
            edk2_shell.skip_countdown(reader)
            resetting = f"fwreport-runner {marker}: resetting"
            while True:
                text = boot.clean_line(reader.line("while the shell wrote the boot entry"))
                if text == resetting:
                    break
                if text.startswith("bcfg: ") and not text.startswith("bcfg: Add "):
                    raise qemu.QemuError(f"the shell did not write the boot entry: {text}")
            return removable_media.follow_boot_manager(
                reader, on_line, is_target=lambda description, path: description == DESCRIPTION,
                target_name="its boot entry")
