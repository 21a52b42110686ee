# SPDX-License-Identifier: MIT
"""One boot of the image on one set-up, as tools/run-firmware asks for it: its outputs
refused before anything boots, its load options checked, the image read once and
booted from a copy, the transcript written at the end; and its help on the set-ups."""
import dataclasses
import pathlib
import tempfile
import textwrap
from collections.abc import Callable

from fwtools.cli.errors import UserError
from fwtools.files import file_errors, input_files, output_files
from . import boot, qemu, setups

EPILOG = """\
load options:
  OPTIONS after -- are joined with single spaces; --options TEXT gives them as one
  text; --options-env NAME reads them from an environment variable (make run does
  this, so that neither make nor a shell interprets them, and puts back the blanks
  that make drops at the start of a command-line value). They must be UTF-8. They
  reach the image unchanged or are refused before anything boots.

set-ups (--firmware NAME): what each is, which load options it carries and how it
reads the exit status:
{set_ups}

exit status:
  0 only if the firmware reported EFI_SUCCESS, as the set-up reads it (above); where a
  firmware reports no status the status line says so. 1 for any other status, a
  refused image included; 2 for refused options, an unusable file or a failed boot (an
  output, --transcript, --raw-log or --screen, that could not be written is refused
  before anything is installed or boots); 3
  for a timeout (QEMU is killed); 128 plus the signal's number when INT, TERM or HUP
  stopped the run (QEMU is killed and the temporary files are removed first; QEMU also
  dies with the runner if the runner is killed outright).

saved machines (warm set-ups: {warm}):
  The first run saves the machine at the firmware's shell prompt, after one cold boot,
  in build/saved-states/ (or $FWREPORT_SAVED_STATES); later runs start from it in about
  half a second. A saved machine holds for one QEMU build, firmware file, set of QEMU
  arguments and version of this runner; when any changes, the next run makes it again
  (their digests are kept in digests.cache beside the machines, and each file is read
  again once it changes). A damaged one, or one whose shell does not answer or does not
  connect its drive, is discarded with one line, and that run boots the firmware from
  scratch to save it anew; one whose QEMU was killed from outside is kept, and the run
  fails. A folder or file that another user could
  have written is not used: the run boots cold, after a line that says what to do. A
  run waits for another run saving the same machine at most its --save-wait (by default
  its --timeout), then boots cold. --cold (make run COLD=1) always boots from scratch.

hung firmware:
  A firmware that prints nothing before the image has started for {factor} times the
  longest silence its set-up normally shows (at least {floor:g} s, and {floor:g} s more than
  the firmware waits on a disk that fails; "hung after" above)
  has hung (EDK2 was seen to, rarely, with many boots at once); the runner says so,
  kills QEMU and boots again, {attempts} boots at most. A firmware file that prints
  nothing at all is not booted again: the runner says it is probably not a firmware for
  the board. Once the image may be running, nothing is retried.
"""

# Exit status of a boot that ran out of time (QEMU is killed).
TIMED_OUT = 3


def describe_set_ups() -> str:
    def wrap(text, first="    "):
        return textwrap.wrap(text, width=88, initial_indent=first, subsequent_indent="    ")

    parts = []
    for setup in setups.SET_UPS:
        parts += (wrap(f"{setup.name}: {setup.description}", first="  ")
                  + wrap(f"options: {setup.carries}") + wrap(f"status: {setup.status}")
                  + wrap(f"hung after: {boot.stall_limit(setup):g} s of silence before the "
                         f"image (seen silent for {setup.silence:g} s at most"
                         + (f", {setup.device_timeouts:g} s on a disk that fails its reads"
                            if setup.device_timeouts else "") + ")"))
    return "\n".join(parts)


def epilog() -> str:
    return EPILOG.format(factor=boot.STALL_FACTOR, floor=boot.STALL_FLOOR,
                         attempts=boot.BOOT_ATTEMPTS, set_ups=describe_set_ups(),
                         warm=", ".join(setup.name for setup in setups.SET_UPS if setup.warm))


def takes_a_disk(setup: setups.SetUp) -> bool:
    return setup.settings.boots_a_disk


def with_screen() -> list[str]:
    """The names of the set-ups whose firmware draws on a screen."""
    return [setup.name for setup in setups.SET_UPS if setup.screen is not None]


def signature_checked() -> list[str]:
    """The names of the set-ups whose firmware checks the image's signature."""
    return [setup.name for setup in setups.SET_UPS if setup.signature_check is not None]


@dataclasses.dataclass
class Request:
    """One boot as asked: the set-up, the image (or the disk booted as it is), the load
    options as given (bytes), the seconds it may take and may wait for another run's
    save (warm set-ups), the files it writes besides its output, and whether the image
    is booted signed with the firmware's test key (signing.TEST_KEY)."""
    setup: setups.SetUp
    image: pathlib.Path
    disk: pathlib.Path | None = None
    load_options: bytes = b""
    timeout: float = 120.0
    save_wait: float | None = None
    transcript: pathlib.Path | None = None
    raw_log: pathlib.Path | None = None
    screen: pathlib.Path | None = None
    sign_with_test_key: bool = False


def packages(request: Request) -> tuple:
    """The Debian packages the boot needs: the set-up's, and what signing needs."""
    if not request.sign_with_test_key:
        return tuple(request.setup.packages)
    from fwtools.media import signing  # only a run that signs pays for loading it
    extra = signing.TEST_KEY_PACKAGES
    return tuple(request.setup.packages) + tuple(
        name for name in extra if name not in request.setup.packages)


def booting_line(request: Request) -> str:
    """The line said as the firmware starts: the set-up's, and which key signed the
    image when the runner signed it."""
    line = request.setup.booting
    if not request.sign_with_test_key:
        return line
    from fwtools.media import signing
    return f"{line.removesuffix('...')}, the image signed with {signing.TEST_KEY_NAME}..."


def signed_with_test_key(request: Request, image_bytes: bytes) -> bytes:
    """The image's bytes signed with the firmware's test key; a UserError when they
    cannot be (the decrypted key is gone either way)."""
    from fwtools.media import signing
    try:
        return signing.signed_with_test_key(image_bytes, request.image)
    except signing.SignError as error:
        raise UserError(f"cannot sign the image with {signing.TEST_KEY_NAME}: {error}") from None


def check_outputs(request: Request) -> None:
    """Refuses, before anything is installed or booted, an output the run could not write
    at its end, or that would overwrite another or the image or disk it boots."""
    outputs = [output_files.Output(path, option) for option, path in (
        ("--transcript", request.transcript), ("--raw-log", request.raw_log),
        ("--screen", request.screen)) if path is not None]
    if request.raw_log is not None:
        # Where the logs of boots that stalled are kept (boot.retry_stalled_boots).
        outputs += [output_files.Output(f"{request.raw_log}.stalled-{attempt}", "--raw-log")
                    for attempt in range(1, boot.BOOT_ATTEMPTS)]
    booted = (("the disk image", request.disk) if request.disk is not None
              else ("the image", request.image))
    output_files.check_outputs(outputs, [booted])


def _refused(error: boot.OptionsRefused) -> UserError:
    return UserError(f"refused: {error}")


def checked_options(request: Request) -> str:
    """The load options as text, once the set-up's boot path can carry them unchanged;
    refused (a UserError) otherwise. Bytes that are not UTF-8 are refused, since no path
    could say which characters they were meant to be."""
    options = request.load_options
    try:
        text = options.decode("utf-8")
    except UnicodeDecodeError as error:
        raise UserError(
            f"refused: load options with the byte 0x{options[error.start]:02X} (at byte "
            f"{error.start}) are not UTF-8 text; give them as UTF-8") from None
    try:
        request.setup.boot_path.check_options(request.setup, text)
    except boot.OptionsRefused as error:
        raise _refused(error) from None
    return text


def read_image(request: Request) -> bytes | None:
    """The image's bytes, refused unless a regular file of a sensible size; None when a
    disk is booted (it is only checked to be a regular file)."""
    if request.disk is not None:
        input_files.check_regular_file(request.disk, "disk image", None)
        return None
    return input_files.read_regular_file(request.image, "image", input_files.IMAGE_LIMIT)


@dataclasses.dataclass
class Booted:
    """The boot's result, and with --screen what became of its screen."""
    result: boot.BootResult
    screen: qemu.ScreenRequest | None


def boot_image(request: Request, options: str, image_bytes: bytes | None,
               on_line: Callable[[str], None], on_retry: Callable[[str], None]) -> Booted:
    """Boots `request` with the checked `options`, from a copy of `image_bytes` (what
    was checked: the file itself may change, or grow past the limit, after it was read).
    A failed boot is a UserError; a timeout's status is TIMED_OUT."""
    setup = request.setup
    # Only a warm set-up waits for another run's save.
    waits = {"save_wait": request.save_wait} if setup.warm else {}
    try:
        with tempfile.TemporaryDirectory(prefix="fwreport-image-") as folder:
            image = request.image
            if image_bytes is not None:
                image = pathlib.Path(folder) / "fwreport.efi"
                file_errors.write(image, image_bytes)

            def run():
                return setup.boot_path.run(
                    setup, setups.Target(image=image, disk=request.disk), options,
                    timeout=request.timeout, on_line=on_line, raw_log=request.raw_log,
                    on_retry=on_retry, **waits)

            if request.screen is None:
                return Booted(run(), None)
            with qemu.screen_saved(request.screen, setup.screen) as screen:
                return Booted(run(), screen)
    except boot.OptionsRefused as error:
        raise _refused(error) from None
    except qemu.QemuTimeout as error:
        raise UserError(f"{error}; QEMU was killed", status=TIMED_OUT) from None


def finish(request: Request, booted: Booted) -> None:
    """Writes the transcript, if asked; raises a UserError for a transcript that could not
    be written after all, or a screen that was asked for and not saved."""
    result = booted.result
    if request.transcript:
        try:
            with output_files.Partial(request.transcript, text=True) as transcript:
                transcript.file.write("".join(line + "\n" for line in result.lines)
                                      + result.status_line + "\n")
        except OSError as error:
            raise UserError(output_files.failure(request.transcript, error)) from None
    if booted.screen is not None and not booted.screen.saved:
        raise UserError(booted.screen.error or "no screen was saved")
