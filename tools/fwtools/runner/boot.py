# SPDX-License-Identifier: MIT
"""What every boot path shares: the result of a boot, the console clean-up, the exit
status names, the refusal of load options that a path cannot carry exactly, and a new
boot when the firmware hangs before the image has started."""
import dataclasses
import pathlib
import re
import secrets
import time
import warnings

from . import qemu
from fwtools.cli.errors import UserError

# Control sequences that firmware consoles send around their text: CSI sequences
# (colours, cursor moves, the terminal-size probe) and the two-byte save/restore ones.
_ESCAPE = re.compile(rb"\x1b\[[0-9;=?]*[ -/]*[@-~]|\x1b[@-Z\\-_0-9]")

EFI_ERROR_BIT = 1 << 63


def new_marker() -> str:
    """16 random hexadecimal digits for the lines a runner's own commands print around
    the image. An image can print any text (its load options, for one), but not a
    marker made after it was built."""
    return secrets.token_hex(8)

# A firmware that prints nothing for STALL_FACTOR times the longest silence its set-up
# shows before the image (SetUp.silence, measured with tools/benchmark-silence) has
# hung: EDK2 was seen to, rarely, after its banner, with many boots at once. The floor
# keeps a set-up that is never silent for long from being cut short by a loaded host;
# it is also the margin over a firmware's own device timeouts (SetUp.device_timeouts).
STALL_FACTOR = 4
STALL_FLOOR = 10.0
BOOT_ATTEMPTS = 3

# Low bits of the UEFI status codes, errors and warnings, as the UEFI specification
# numbers them.
ERROR_NAMES = {
    1: "EFI_LOAD_ERROR", 2: "EFI_INVALID_PARAMETER", 3: "EFI_UNSUPPORTED",
    4: "EFI_BAD_BUFFER_SIZE", 5: "EFI_BUFFER_TOO_SMALL", 6: "EFI_NOT_READY",
    7: "EFI_DEVICE_ERROR", 8: "EFI_WRITE_PROTECTED", 9: "EFI_OUT_OF_RESOURCES",
    10: "EFI_VOLUME_CORRUPTED", 11: "EFI_VOLUME_FULL", 12: "EFI_NO_MEDIA",
    13: "EFI_MEDIA_CHANGED", 14: "EFI_NOT_FOUND", 15: "EFI_ACCESS_DENIED",
    16: "EFI_NO_RESPONSE", 17: "EFI_NO_MAPPING", 18: "EFI_TIMEOUT", 19: "EFI_NOT_STARTED",
    20: "EFI_ALREADY_STARTED", 21: "EFI_ABORTED", 22: "EFI_ICMP_ERROR",
    23: "EFI_TFTP_ERROR", 24: "EFI_PROTOCOL_ERROR", 25: "EFI_INCOMPATIBLE_VERSION",
    26: "EFI_SECURITY_VIOLATION", 27: "EFI_CRC_ERROR", 28: "EFI_END_OF_MEDIA",
    31: "EFI_END_OF_FILE", 32: "EFI_INVALID_LANGUAGE", 33: "EFI_COMPROMISED_DATA",
    35: "EFI_HTTP_ERROR",
}
WARNING_NAMES = {
    1: "EFI_WARN_UNKNOWN_GLYPH", 2: "EFI_WARN_DELETE_FAILURE",
    3: "EFI_WARN_WRITE_FAILURE", 4: "EFI_WARN_BUFFER_TOO_SMALL",
    5: "EFI_WARN_STALE_DATA", 6: "EFI_WARN_FILE_SYSTEM", 7: "EFI_WARN_RESET_REQUIRED",
}


def stall_limit(setup):
    """Seconds of console silence before the image after which `setup`'s firmware has
    hung."""
    return max(STALL_FACTOR * setup.silence, STALL_FLOOR + setup.device_timeouts)


class FirmwareSilent(qemu.QemuError):
    """QEMU ran the firmware file, and it printed nothing at all within the stall limit:
    the file is not a firmware that runs on this board (booting again would not help)."""


class OptionsRefused(UserError):
    """The load options cannot reach the image unchanged on this boot path; the
    message is one line for the user. Raised before anything is booted."""


@dataclasses.dataclass
class BootResult:
    """One boot of the image.

    lines:         the image's console lines in order, without line ends;
    status_line:   the "Exit status: ..." line, as the firmware reports the status;
    succeeded:     True only if the firmware reported (or, where it reports nothing, the
                   console shows) a run that ended with EFI_SUCCESS;
    status:        the status value as the firmware showed it (without the top bit
                   where the firmware drops it; a text such as "Access Denied" where the
                   firmware names it), or None where it shows none;
    refusal:       the firmware's own line that reported a failure or refused the
                   image, where it prints one;
    console:       the whole console text, where the boot path keeps it (for messages).
    """
    lines: list
    status_line: str
    succeeded: bool
    status: int | str | None = None
    refusal: str | None = None
    console: str = ""


def strip_escapes(raw):
    """Console bytes with the escape sequences taken out."""
    return _ESCAPE.sub(b"", raw)


def clean_line(raw):
    """A console line as text: escape sequences and the line end removed."""
    return _ESCAPE.sub(b"", raw).rstrip(b"\r\n").decode("utf-8", "replace")


def status_without_top_bit(value, reporter):
    """The status line for a status shown without its top bit, as the EDK2 shell's
    %lasterror% and U-Boot's failure line show it."""
    if value == 0:
        return "Exit status: 0x0 (EFI_SUCCESS)"
    names = [name for name in (ERROR_NAMES.get(value), WARNING_NAMES.get(value)) if name]
    meaning = " or ".join(names) if names else "unknown status"
    return (f"Exit status: 0x{value:X} ({meaning}; {reporter} shows the status without "
            f"its top bit, so an error and the warning with the same low bits look alike)")


# U-Boot tells a failed application by this line (the status without its top bit); `$?`
# after bootefi is 1 on success too, so no such line is how success shows.
_UBOOT_FAILED = re.compile(r"^## Application failed, r = (0x[0-9A-Fa-f]+|[0-9]+)$")


def uboot_failure(text):
    """The match of U-Boot's failure line, or None."""
    return _UBOOT_FAILED.match(text)


def uboot_result(lines, failure):
    """The BootResult of an image that U-Boot started: `failure` is uboot_failure's
    match of the line that ended it, or None when U-Boot reported no failure."""
    if failure is None:
        return BootResult(lines=lines, status=0, succeeded=True,
                          status_line="Exit status: EFI_SUCCESS (U-Boot reported no failure)")
    value = int(failure.group(1), 0)
    return BootResult(lines=lines, status=value, succeeded=False, refusal=failure.group(),
                      status_line=status_without_top_bit(value, "U-Boot"))


def check_printable(options, path_name, allow_non_ascii):
    """Refuses control characters (a newline would end the console line, and most
    firmware consoles change them), lone surrogates (what Python makes of bytes that
    are not UTF-8) and, unless allowed, text beyond ASCII."""
    for character in options:
        code = ord(character)
        if 0xD800 <= code <= 0xDFFF:
            raise OptionsRefused(
                f"load options that are not valid text (U+{code:04X}, a byte that is not "
                f"UTF-8 or half of a surrogate pair) cannot be carried on {path_name}")
        if character != "\t" and (code < 0x20 or code == 0x7F):
            raise OptionsRefused(
                f"load options with the control character U+{code:04X} cannot be shown "
                f"unchanged on {path_name}; only printable text and tabs are carried")
        if code > 0x7E and not allow_non_ascii:
            raise OptionsRefused(
                f"load options with non-ASCII text ({character!r}) cannot reach the image "
                f"unchanged on {path_name}, whose console or command line is ASCII only")
        if code > 0xFFFF:
            raise OptionsRefused(
                f"load options with {character!r} cannot be carried: UEFI text is UCS-2, "
                f"which has no characters beyond U+FFFF")


_HEX = re.compile(r"(?:[0-9A-Fa-f]{2}[ \t]*)+")


def hex_options(setup_name, options) -> bytes:
    """The bytes that `options` writes as hexadecimal digits, two to a byte, blanks
    between bytes allowed: a boot entry's binary optional data. Refuses anything else,
    an empty text among it."""
    if not _HEX.fullmatch(options.strip(" \t")):
        raise OptionsRefused(
            f"--firmware {setup_name} takes its load options as hexadecimal bytes, such "
            "as 68 00 69 00; these are not")
    return bytes.fromhex(options)


def retry_stalled_boots(boot_once, *, raw_log=None, on_retry=None, attempts=BOOT_ATTEMPTS):
    """Returns boot_once(), booting again (up to `attempts` boots in all) whenever it
    raises qemu.FirmwareStalled, that is when the firmware hung before the image ran
    (or, qemu.DeviceLost, gave up on a device QEMU did not work in time).

    on_retry is called with a line for the user before each new boot (default: the line
    is issued as a UserWarning, which test runs list at their end; a category of our own
    would break pytest-xdist, whose main process cannot import it). The serial
    log of a stalled boot is kept beside `raw_log` as NAME.stalled-N. Any other outcome,
    failures included, is the caller's at once."""
    for attempt in range(1, attempts + 1):
        try:
            return boot_once()
        except qemu.FirmwareStalled as stall:
            if attempt == attempts:
                raise type(stall)(f"{stall} (on each of {attempts} boots)") from None
            if raw_log is not None and pathlib.Path(raw_log).exists():
                pathlib.Path(raw_log).replace(f"{raw_log}.stalled-{attempt}")
            line = f"{stall}; QEMU was killed, booting again ({attempt + 1} of {attempts})"
            if on_retry is None:
                warnings.warn(line, UserWarning, stacklevel=2)
            else:
                on_retry(line)


class LineReader:
    """Reads the serial console of `setup`'s QEMU line by line against one deadline for
    the whole boot; `restored` when QEMU started from a saved machine, which prints
    nothing until it is typed at."""

    def __init__(self, process, timeout, what, setup, restored=False):
        self.process = process
        self.timeout = timeout
        self.started = time.monotonic()
        self.deadline = self.started + timeout
        self.what = what
        self.setup = setup
        self.restored = restored

    def left(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise qemu.QemuTimeout(f"{self.what}: no progress within {self.timeout:g} s")
        return left

    def elapsed(self):
        """Seconds since this boot began."""
        return time.monotonic() - self.started

    def wait_for(self, pattern, stage, before_image=False):
        """Waits for `pattern`; a timeout or the end of QEMU names `stage`. With
        `before_image` (the image cannot have started yet), a console silent for the
        set-up's stall limit raises qemu.FirmwareStalled, or FirmwareSilent when the
        firmware has printed nothing at all."""
        quiet_limit = stall_limit(self.setup) if before_image else None
        try:
            return self.process.read_until(pattern, self.left(), quiet_limit)
        except qemu.FirmwareStalled:
            if not self.process.output and not self.restored:
                raise FirmwareSilent(
                    f"{self.what}: the firmware printed nothing at all in "
                    f"{quiet_limit:g} s (a working one is silent for {self.setup.silence:g} s "
                    f"at most): {self.setup.files[0]} is probably not a firmware for "
                    f"this board ({' '.join(self.setup.machine[:2])})") from None
            raise qemu.FirmwareStalled(
                f"{self.what}: the firmware printed nothing for {quiet_limit:g} s "
                f"{stage}") from None
        except qemu.QemuTimeout:
            raise qemu.QemuTimeout(
                f"{self.what}: timed out after {self.timeout:g} s {stage}") from None
        except qemu.QemuExited:
            detail = self.process.stderr_text
            raise qemu.QemuExited(
                f"{self.what}: QEMU ended {stage}"
                + (f" ({detail.splitlines()[-1]})" if detail else "")) from None

    def line(self, stage):
        """The next raw console line, with its line end."""
        start = self.process.position
        match = self.wait_for(b"\n", stage)
        return self.process.output[start:match.end()]
