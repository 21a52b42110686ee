# SPDX-License-Identifier: MIT
"""Booting the image through QEMU's -kernel and -append on EDK2.

QEMU takes the image as a kernel (it carries the arm64 Image magic) and EDK2 starts it
as an EFI application before any boot option, with the -append text as its load options
(exactly that text, no program name). The firmware prints no status afterwards, and its
shell crashes later whenever -kernel was used, so the boot is stopped from QEMU's
monitor as soon as the firmware's boot manager speaks again.

The -append text is one argument of QEMU, never seen by a shell; the firmware turns its
bytes into UCS-2 one by one, so only ASCII arrives unchanged.
"""
import pathlib
import re
import tempfile

from .. import boot, qemu, setups

PATH_NAME = "EDK2 -kernel"
_BANNER = re.compile(rb"UEFI firmware \(version[^\n]*\n")
_BOOT_MANAGER = "BdsDxe: "
# The image's own last lines on the two ways it ends with EFI_SUCCESS: a boot device
# line that is no conversion failure ("<none>" is a success too), or the message for
# an image without a device handle.
_SUCCESS_LAST_LINES = (re.compile(r"^Boot device: (?!Cannot convert device path to text$).*"),
                       re.compile(r"^Missing device handle$"))


# Linux takes at most 128 KiB for one argument of a program, its closing NUL included,
# and -append passes the options to QEMU as one; the firmware carried all of that.
APPEND_LIMIT = 128 * 1024 - 1


def check_options(setup, options):
    boot.check_printable(options, PATH_NAME, allow_non_ascii=False)
    if len(options) > APPEND_LIMIT:
        raise boot.OptionsRefused(
            f"load options too long for EDK2 -kernel: QEMU takes them as one -append "
            f"argument, which Linux limits to {APPEND_LIMIT:,} characters, and these "
            f"take {len(options):,}")


def looks_successful(lines):
    """Without a status from the firmware, a run counts as EFI_SUCCESS when the image's
    last line is one it prints only on its way to EFI_SUCCESS: a boot device path text
    or "Missing device handle"."""
    return bool(lines) and any(p.match(lines[-1]) for p in _SUCCESS_LAST_LINES)


def lab_run(setup, signed):
    """How LAVA's qemu device type runs this path: the image itself as -kernel."""
    return setups.LabRun(deploys="kernel", reads="edk2 kernel")


def run(setup, target, options, *, timeout=120.0, on_line=None, workdir=None, raw_log=None,
        on_retry=None):
    """Boots `target`'s image on `setup` with -kernel, `options` as -append. Returns a
    boot.BootResult whose status is None; raises boot.OptionsRefused, qemu.QemuError.
    `timeout` is for each boot; a boot that hangs before the firmware's banner is made
    again (see boot.retry_stalled_boots). After the banner the image may be running, so
    silence there is the image's and is not retried."""
    check_options(setup, options)
    return boot.retry_stalled_boots(
        lambda: _boot_once(setup, target.image, options, timeout, on_line, workdir, raw_log),
        raw_log=raw_log, on_retry=on_retry)


def _boot_once(setup, image_path, options, timeout, on_line, workdir, raw_log):
    with tempfile.TemporaryDirectory(prefix="fwreport-kernel-", dir=workdir) as folder:
        args = qemu.board_args(setup.machine, setup.board_firmware, folder) + [
            "-kernel", str(pathlib.Path(image_path).resolve()), "-append", options]
        with qemu.start_qemu(args, folder, raw_log) as process:
            reader = boot.LineReader(process, timeout, "EDK2 -kernel boot", setup)
            reader.wait_for(_BANNER, "before the firmware's banner", before_image=True)
            lines = []
            while True:
                text = boot.clean_line(reader.line("while the image was running"))
                if text.startswith(_BOOT_MANAGER):
                    break
                lines.append(text)
                if on_line:
                    on_line(text)
            process.send(qemu.MONITOR_QUIT)
            try:
                process.wait(min(reader.left(), 10))
            except qemu.QemuError:
                pass
    succeeded = looks_successful(lines)
    seen = ("the report ends as a successful run does" if succeeded
            else "the report does not end as a successful run does")
    return boot.BootResult(
        lines=lines, status=None, succeeded=succeeded,
        status_line=f"Exit status: not reported (EDK2 prints no status for a -kernel image); {seen}")
