"""Booting the image on U-Boot: loaded from a virtual FAT disk and started with bootefi.

The load options are U-Boot's bootargs. They are never typed: the runner writes a
binary environment blob ("bootargs=TEXT" ending in two NULs) to the disk and the typed
commands, always the same text, import it with `env import -b`. U-Boot passes bootargs
as UTF-8 turned into UCS-2 and writes the console as UTF-8, so non-ASCII text arrives.
Its console turns every LF into CR LF (so the image's CR LF arrives as CR CR LF) and it
probes the terminal's size with escape sequences before an application starts.

U-Boot tells a failed application by "## Application failed, r = N" (the status without
its top bit); `$?` after bootefi does not tell, so no such line means success.
"""
import pathlib
import re
import shutil
import tempfile

from . import boot, qemu

PATH_NAME = "U-Boot"
IMAGE_NAME = "fwreport.efi"
OPTIONS_FILE = "bootargs.env"
_BEGIN = "fwreport-runner: image starts"
_END = "fwreport-runner: image returned"
_FAILED = re.compile(r"^## Application failed, r = (0x[0-9A-Fa-f]+|[0-9]+)")
_COMMANDS = (
    f"virtio scan; load virtio 0:1 $kernel_addr_r {IMAGE_NAME}; "
    f"load virtio 0:1 $scriptaddr {OPTIONS_FILE}; env import -b $scriptaddr $filesize; "
    f"echo {_BEGIN}; bootefi $kernel_addr_r $fdtcontroladdr; echo {_END}; poweroff")


def check_options(options):
    boot.check_printable(options, PATH_NAME, allow_non_ascii=True)


def options_blob(options):
    """The environment blob that sets bootargs to `options` (or deletes it if empty)."""
    check_options(options)
    # env import takes a backslash as an escape for the next character.
    return b"bootargs=" + options.replace("\\", "\\\\").encode("utf-8") + b"\0\0"


def run(image_path, options, *, timeout=120.0, on_line=None, workdir=None, raw_log=None,
        on_retry=None):
    """Boots `image_path` with bootefi on U-Boot, `options` as bootargs; `timeout` is for
    each boot, and a boot that hangs before the image starts is made again (see
    boot.retry_stalled_boots). Returns a boot.BootResult; raises boot.OptionsRefused,
    qemu.QemuError."""
    blob = options_blob(options)
    return boot.retry_stalled_boots(
        lambda: _boot_once(image_path, blob, timeout, on_line, workdir, raw_log),
        raw_log=raw_log, on_retry=on_retry)


def _boot_once(image_path, blob, timeout, on_line, workdir, raw_log):
    with tempfile.TemporaryDirectory(prefix="fwreport-uboot-", dir=workdir) as folder:
        folder = pathlib.Path(folder)
        drive = folder / "drive"
        drive.mkdir()
        shutil.copyfile(image_path, drive / IMAGE_NAME)
        (drive / OPTIONS_FILE).write_bytes(blob)
        args = qemu.machine_args(qemu.UBOOT_FIRMWARE) + [
            "-drive", f"file=fat:{drive},format=raw,if=virtio,readonly=on"]
        with qemu.start_qemu(args, folder, raw_log) as process:
            reader = boot.LineReader(process, timeout, "U-Boot boot")
            reader.wait_for(b"Hit any key to stop autoboot", "before the autoboot prompt",
                            before_image=True)
            process.send(b"x")
            reader.wait_for(b"=> ", "before U-Boot's prompt", before_image=True)
            process.send(_COMMANDS.encode() + b"\r")
            # The typed line is echoed too; only the echo command's own output line counts.
            reader.wait_for(re.compile(b"\n" + _BEGIN.encode() + b"\r*\n"),
                            "before the image was loaded", before_image=True)
            said = ""
            while True:
                text = boot.clean_line(reader.line("while U-Boot started the image"))
                if text.startswith("Booting /"):
                    break
                if text == _END:
                    raise qemu.QemuError(f"U-Boot did not start the image: {said}")
                said = text or said
            lines = []
            failure = None
            while True:
                text = boot.clean_line(reader.line("while the image was running"))
                if text == _END:
                    break
                failure = _FAILED.match(text)
                if failure:
                    break
                lines.append(text)
                if on_line:
                    on_line(text)
            try:
                process.wait(min(reader.left(), 10))
            except qemu.QemuError:
                pass
    if failure:
        value = int(failure.group(1), 0)
        return boot.BootResult(lines=lines, status=value, succeeded=False,
                               status_line=boot.status_without_top_bit(value, "U-Boot"))
    return boot.BootResult(lines=lines, status=0, succeeded=True,
                           status_line="Exit status: EFI_SUCCESS (U-Boot reported no failure)")
