"""Booting the image from the EDK2 UEFI shell: a startup.nsh script on a virtual FAT
drive runs it with the load options and echoes the shell's %lasterror%.

The shell hands an application its whole command line, the program's own name first,
after it has replaced variables and cut comments. Tried on this firmware:

- `^%` and `^#` become `%` and `#`; a `^` before any other character stays, so `^^`,
  `^"`, `^>`, `^|` reach the program with their caret, and a lone `^` reaches it as is;
- `>` and `<` outside double quotes redirect (`^>` keeps its caret); the text of a
  variable is not parsed for redirection, so they are written as %fwreport_gt% and
  %fwreport_lt%, which the script sets first;
- `|` outside quotes starts a pipe even from a variable, so it is refused there;
  inside quotes, `>`, `<` and `|` are plain text;
- an odd number of unescaped double quotes is a script error; `%` followed by a digit
  is a script parameter even after `^`; a `^` right before `%` cannot be written
  (the shell then keeps every caret and still takes the `%`); trailing blanks are cut;
- the serial console shows every character beyond ASCII as `?`.
"""
import pathlib
import re
import secrets
import shutil
import tempfile

from . import boot, qemu

IMAGE_NAME = "fwreport.efi"
PATH_NAME = "the EDK2 shell"
# The script's own lines carry a marker made anew for each run, so that no text the
# image prints (its load options, say) can pass for them.
_BEGIN = "fwreport-runner {marker}: image starts"
_STATUS_TEXT = "fwreport-runner {marker}: image status"
_SCRIPT_ERROR = re.compile(rb"Script Error Status: ([^\r\n]*)")
_COUNTDOWN = b"any other key to continue"
_VARIABLES = {">": "%fwreport_gt%", "<": "%fwreport_lt%"}


def command_line_text(options):
    """The text the script puts after the program's name so that the shell passes
    `options` unchanged; raises boot.OptionsRefused for what it cannot pass."""
    boot.check_printable(options, PATH_NAME, allow_non_ascii=False)
    if options != options.rstrip(" \t"):
        raise boot.OptionsRefused(
            "load options ending in a blank cannot be passed by the EDK2 shell, "
            "which cuts trailing blanks")
    out = []
    quoted = False
    i = 0
    while i < len(options):
        character = options[i]
        after = options[i + 1] if i + 1 < len(options) else ""
        if character == "^":
            if after == "%":
                raise boot.OptionsRefused(
                    "load options with '^' right before '%' cannot be passed by the EDK2 "
                    "shell (it keeps the caret and still reads the '%')")
            if after == "#":
                out.append("^^#")
                i += 2
                continue
            if after and after in '"^<>|':
                out.append(character + after)
                i += 2
                continue
            out.append(character)
        elif character == '"':
            quoted = not quoted
            out.append(character)
        elif character == "%":
            if after.isdigit():
                raise boot.OptionsRefused(
                    f"load options with '%{after}' cannot be passed by the EDK2 shell, "
                    "which takes it for a script parameter even when escaped")
            out.append("^%")
        elif character == "#":
            out.append("^#")
        elif character in _VARIABLES:
            out.append(character if quoted else _VARIABLES[character])
        elif character == "|" and not quoted:
            raise boot.OptionsRefused(
                "load options with '|' outside double quotes cannot be passed by the "
                "EDK2 shell, which starts a pipe there")
        else:
            out.append(character)
        i += 1
    if quoted:
        raise boot.OptionsRefused(
            "load options with an unpaired double quote cannot be passed by the EDK2 "
            "shell (a '^' before a quote keeps the caret)")
    return "".join(out)


def new_marker():
    return secrets.token_hex(8)


def startup_script(options, image_name=IMAGE_NAME, marker="0"):
    """The startup.nsh text (UCS-2 with its byte order mark when written)."""
    command = image_name
    text = command_line_text(options)
    if text:
        command += " " + text
    lines = [
        "echo -off",
        "fs0:",
        'set -v fwreport_gt ">"',
        'set -v fwreport_lt "<"',
        "echo " + _BEGIN.format(marker=marker),
        command,
        "echo " + _STATUS_TEXT.format(marker=marker) + " %lasterror%",
        "reset -s",
    ]
    return "\r\n".join(lines) + "\r\n"


def shell_only_script():
    """A startup.nsh that only powers the machine off (for comparisons of boot time)."""
    return "reset -s\r\n"


def prepare_drive(folder, image_path, script_text):
    """Fills `folder` with the image and startup.nsh, the contents of the FAT drive."""
    folder.mkdir(parents=True, exist_ok=True)
    if image_path is not None:
        shutil.copyfile(image_path, folder / IMAGE_NAME)
    (folder / "startup.nsh").write_bytes(b"\xff\xfe" + script_text.encode("utf-16-le"))


def qemu_args(drive_folder, acpi=True):
    machine = "virt" if acpi else "virt,acpi=off"
    # A read-only FAT drive: QEMU makes the same disk (signature, geometry) each time,
    # so the boot device path is always the same text.
    return qemu.machine_args(qemu.EDK2_FIRMWARE, machine) + [
        "-drive", f"file=fat:{drive_folder},format=raw,if=virtio,readonly=on"]


def skip_countdown(reader):
    reader.wait_for(_COUNTDOWN, "before the shell's startup.nsh countdown", before_image=True)
    reader.process.send(b"\r")


def run(image_path, options, *, acpi=True, timeout=120.0, on_line=None, workdir=None,
        raw_log=None, on_retry=None):
    """Boots `image_path` from the EDK2 shell with the load options `options` (the
    program's name comes first in what the image receives). `acpi` False boots the
    board with its device tree instead of ACPI. `timeout` is for each boot; a boot in
    which the firmware hangs before the image starts is made again (see
    boot.retry_stalled_boots, which calls `on_retry`). Returns a boot.BootResult;
    raises boot.OptionsRefused before booting, qemu.QemuError on a timeout or a failed
    boot. QEMU is always gone when this returns."""
    return boot.retry_stalled_boots(
        lambda: _boot_once(image_path, options, acpi, timeout, on_line, workdir, raw_log),
        raw_log=raw_log, on_retry=on_retry)


def _boot_once(image_path, options, acpi, timeout, on_line, workdir, raw_log):
    marker = new_marker()
    script = startup_script(options, marker=marker)
    begin = _BEGIN.format(marker=marker).encode()
    status_pattern = re.compile(_STATUS_TEXT.format(marker=marker).encode() + rb" (0x[0-9A-Fa-f]+)")
    with tempfile.TemporaryDirectory(prefix="fwreport-edk2-", dir=workdir) as folder:
        folder = pathlib.Path(folder)
        drive = folder / "drive"
        prepare_drive(drive, image_path, script)
        with qemu.start_qemu(qemu_args(drive, acpi), folder, raw_log) as process:
            reader = boot.LineReader(process, timeout, "EDK2 shell boot")
            skip_countdown(reader)
            reader.wait_for(begin + b"\r\n", "before the script started the image",
                            before_image=True)
            lines = []
            while True:
                raw = reader.line("while the image was running")
                status = status_pattern.search(raw)
                error = _SCRIPT_ERROR.search(raw)
                end = status or error
                text = boot.clean_line(raw[:end.start()] if end else raw)
                if text or not end:
                    lines.append(text)
                    if on_line:
                        on_line(text)
                if error:
                    raise qemu.QemuError(
                        f"the EDK2 shell stopped the script: {error.group(1).decode(errors='replace')}")
                if status:
                    break
            value = int(status.group(1), 16)
            try:
                process.wait(min(reader.left(), 30))
            except qemu.QemuError:
                pass  # the result is known; the context manager kills QEMU
        return boot.BootResult(lines=lines, status=value, succeeded=value == 0,
                               status_line=boot.status_without_top_bit(value, "the EDK2 shell"))
