# SPDX-License-Identifier: MIT
"""One QEMU process with its serial console on a pipe, shared by every boot path.

The serial output is collected by a reader thread; callers wait for patterns in it,
send keys, and always end the process through `kill` (or the context manager), which
kills QEMU's whole process group so that no virtual machine outlives its caller. Should
the caller die without cleaning up (SIGKILL), the kernel kills QEMU too: it is started
with a parent-death signal, and not at all if the caller died before that was set.
"""
import contextlib
import dataclasses
import os
import pathlib
import re
import shutil
import signal
import subprocess
import threading
import time
from collections.abc import Iterator

from fwtools.files import file_errors, output_files
from fwtools.cli.errors import UserError

QEMU_BINARY = "qemu-system-aarch64"

# The serial multiplexer of -nographic: C-a x quits QEMU from the serial input.
MONITOR_QUIT = b"\x01x"

# util-linux's setpriv sets the parent-death signal and then runs QEMU in its place.
# A parent that dies before the signal is set (between the fork and setpriv's prctl)
# sends none, and setpriv does not look: the shell that setpriv runs then checks that
# its parent is still the runner, and starts QEMU only if it is. From then on the
# runner's death kills it.
_PARENT_CHECK = '[ "$PPID" = "$1" ] || exit 125; shift; exec "$@"'


def die_with_parent(command: list[str]) -> list[str]:
    """`command` started so that it dies with this process, even one killed outright
    at any moment after the fork."""
    return ["setpriv", "--pdeathsig", "KILL", "--", "/bin/sh", "-c", _PARENT_CHECK, "sh",
            str(os.getpid()), *command]


class QemuError(UserError):
    """A boot could not go on; the message is one line meant for the user."""


class QemuTimeout(QemuError):
    pass


class QemuExited(QemuError):
    pass


class Stopped(QemuError):
    """No new QEMU is started: the tool is stopping (stop_all)."""


class FirmwareStalled(QemuTimeout):
    """The firmware printed nothing for a long time before it started the image.

    Seen, rarely, with every boot of the test suite running at once: EDK2 hangs after
    its banner and never reaches its boot manager. The image has not run yet, so a
    fresh boot (boot.retry_stalled_boots) cannot hide a fault of the image."""


class DeviceLost(FirmwareStalled):
    """The firmware gave up on an emulated device before it started the image, because
    QEMU did not work the device in time: booted again like a stall.

    QEMU runs a device's queues in its main thread, while the guest's clock follows the
    host's; a firmware that waits for the device against that clock times out when the
    host leaves the main thread unscheduled for longer than it waits."""


@dataclasses.dataclass(frozen=True)
class Pflash:
    """Firmware on the board's two flash devices: `code` read-only, and for every boot a
    variable store of its own, a copy of `variables`, so that boots never share or
    change the template."""
    code: pathlib.Path
    variables: pathlib.Path


def firmware_files(firmware):
    """The files behind a set-up's firmware: Pflash, or (OPTION, FILE) such as
    ("-bios", path)."""
    return (firmware.code, firmware.variables) if isinstance(firmware, Pflash) else (firmware[1],)


def board_args(machine, board_firmware, folder):
    """QEMU's arguments for the board `machine` (a tuple of arguments) running
    `board_firmware`; a Pflash variable store is copied into `folder` first."""
    for path in firmware_files(board_firmware):
        if not pathlib.Path(path).is_file():
            raise QemuError(f"{path} not found (install the firmware's Debian package)")
    if not isinstance(board_firmware, Pflash):
        return [*machine, board_firmware[0], str(board_firmware[1])]
    variables = pathlib.Path(folder) / "variables.fd"
    file_errors.copy(board_firmware.variables, variables)
    return [*machine, *pflash_drive(drive_file(board_firmware.code), readonly=True),
            *pflash_drive(drive_file(variables))]


def pflash_drive(file, readonly=False):
    """QEMU's arguments for one flash device holding `file` (a -drive file= value)."""
    return ["-drive", "if=pflash,format=raw," + ("readonly=on," if readonly else "")
            + f"file={file}"]


def disk_args(medium, file, snapshot=False):
    """QEMU's arguments attaching the raw disk `file` (a -drive file= value) as `medium`:
    "virtio", "sd", or a USB stick on "usb-ehci" or "usb-xhci"; with `snapshot`, writes
    go to a snapshot and never reach the file."""
    drive = "format=raw," + ("snapshot=on," if snapshot else "")
    if medium == "virtio":
        return ["-drive", f"{drive}if=virtio,file={file}"]
    if medium == "sd":
        return ["-drive", f"{drive}if=sd,file={file}"]
    controller = {"usb-ehci": "usb-ehci", "usb-xhci": "qemu-xhci"}[medium]
    return ["-drive", f"{drive}if=none,id=stick,file={file}", "-device", controller,
            "-device", "usb-storage,drive=stick"]


def user_network_args(nic, tftp=None, bootfile=None, guestfwd=None):
    """QEMU's arguments for one network card `nic` (a -device value without netdev=, such
    as "virtio-net-pci,romfile=" or "e1000") on QEMU's user network. restrict=on keeps
    every packet inside QEMU: the guest reaches only QEMU's own DHCP and TFTP servers (TFTP
    serving the folder `tftp`, DHCP offering `bootfile`) and the forwards of `guestfwd`,
    each a guestfwd= value such as "tcp:10.0.2.100:80-cmd:PROGRAM". A pathlib.Path `tftp`
    is made absolute; a str is taken as it is (a template such as LAVA's "{disk}", which
    its dispatcher fills with an absolute path)."""
    netdev = "user,id=net0,restrict=on"
    if tftp is not None:
        folder = tftp if isinstance(tftp, str) else pathlib.Path(tftp).absolute()
        netdev += f",tftp={option_value(folder)}"
    if bootfile is not None:
        netdev += f",bootfile={option_value(bootfile)}"
    for forward in guestfwd or ():
        netdev += f",guestfwd={option_value(forward)}"
    return ["-netdev", netdev, "-device", f"{nic},netdev=net0"]


def option_value(text):
    """`text` (a path, say) as one value inside a QEMU option list such as -drive's:
    QEMU splits those lists at commas, and reads a doubled comma as a comma."""
    return str(text).replace(",", ",,")


def drive_file(path):
    """A file for -drive file=...: absolute, so that a colon in it is not taken for a
    protocol prefix, with its commas doubled."""
    return option_value(pathlib.Path(path).absolute())


def fat_drive(folder, workdir):
    """The -drive value of QEMU's read-only virtual FAT disk holding `folder`, which lies
    inside QEMU's working folder `workdir`. QEMU takes what follows the last colon of a
    fat: name as the folder, so the folder is named relative to `workdir`, whose own
    path may then hold colons and commas."""
    relative = pathlib.Path(folder).resolve().relative_to(pathlib.Path(workdir).resolve())
    if ":" in str(relative):
        raise QemuError(f"{relative}: a virtual FAT folder's name cannot hold a colon")
    return f"file=fat:{option_value(relative)},format=raw,if=virtio,readonly=on"


# A request of this thread's caller to keep the screen of the machines it starts.
_SCREEN_REQUEST = threading.local()
# The screen has settled once two frames this far apart are the same; it is taken as it
# is after SCREEN_SETTLE_LIMIT seconds of change.
SCREEN_SETTLE_INTERVAL = 0.5
SCREEN_SETTLE_LIMIT = 20.0


@dataclasses.dataclass
class ScreenRequest:
    """Where the last frame goes (`path`, a PNG), the QEMU arguments that give the
    board its screen, and what became of it: `saved`, or `error`, one line."""
    path: pathlib.Path
    device_args: tuple
    saved: bool = False
    error: str | None = None


@dataclasses.dataclass
class ConsoleTimes:
    """When one QEMU's serial output arrived (time.monotonic(), its start first), and the
    spans in which a boot path waited on it with a stall limit, before the image."""
    arrivals: list[float]
    waits: list[tuple[float, float]] = dataclasses.field(default_factory=list)

    def longest_silence(self) -> float:
        """The longest gap between two arrivals whose end fell in a wait before the
        image (0 for none)."""
        return max((after - before for before, after in zip(self.arrivals, self.arrivals[1:])
                    if any(start <= after <= end for start, end in self.waits)), default=0.0)


_CONSOLE_TIMES = threading.local()


@contextlib.contextmanager
def console_times_kept() -> Iterator[list[ConsoleTimes]]:
    """Within this block, each QEMU that this thread starts notes its ConsoleTimes in the
    list yielded: what measures the firmware's silences, with no boot path the wiser."""
    kept: list[ConsoleTimes] = []
    _CONSOLE_TIMES.value = kept
    try:
        yield kept
    finally:
        _CONSOLE_TIMES.value = None


@contextlib.contextmanager
def screen_saved(path, device_args=()):
    """Within this block, each QEMU that this thread starts gets `device_args` (a
    display device; none for a board that has one) and QEMU's control channel, and when
    it is ended its screen, once settled, is written to `path` as PNG. Boot paths need
    not know: the frame is taken in QemuProcess.kill. Yields the ScreenRequest."""
    request = ScreenRequest(pathlib.Path(path), tuple(device_args))
    _SCREEN_REQUEST.value = request
    try:
        yield request
    finally:
        _SCREEN_REQUEST.value = None


def start_qemu(args, workdir, raw_log=None, pass_fds=()):
    """Starts qemu-system-aarch64 with `args` (without the program name) in `workdir`,
    in a process group of its own. `raw_log`, if given, is a path that receives every
    byte of serial output as it arrives; `pass_fds` are descriptors QEMU inherits (its
    arguments name them). Returns a QemuProcess."""
    binary = shutil.which(QEMU_BINARY)
    if binary is None:
        raise QemuError(f"{QEMU_BINARY} not found (install the Debian package qemu-system-arm)")
    if shutil.which("setpriv") is None:
        raise QemuError("setpriv not found (install the Debian package util-linux)")
    request = getattr(_SCREEN_REQUEST, "value", None)
    if request is None:
        return QemuProcess(die_with_parent([binary, *args]), pathlib.Path(workdir), raw_log,
                           pass_fds)
    from .qemu_control import Control
    control = Control()
    try:
        process = QemuProcess(
            die_with_parent([binary, *args, *request.device_args, *control.args()]),
            pathlib.Path(workdir), raw_log, (*pass_fds, *control.pass_fds()))
    except BaseException:
        control.close()
        raise
    process.keep_screen(request, control)
    return process


# The QEMU processes running now, so that a tool booting several at once in threads can
# stop them all when it is interrupted; once it has, no new one starts.
_RUNNING = set()
_RUNNING_LOCK = threading.Lock()
_STOPPED = False
# Set by stop_all too: a boot's thread that waits for something else (another run's save
# of a machine) stops waiting.
STOPPING = threading.Event()


def stop_all():
    """Kills every QEMU that this process started and that is still running, and makes
    every later start raise Stopped, so that no boot's thread (a new boot after a
    stall, a cold boot after a failed warm one) starts another; sets STOPPING. Each
    boot's own thread then sees QEMU end and cleans up after it."""
    global _STOPPED
    STOPPING.set()
    with _RUNNING_LOCK:
        _STOPPED = True
        groups = [process.pid for process in _RUNNING]
    for group in groups:
        try:
            os.killpg(group, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass


def stopped():
    """True once stop_all has been called: work that waits for something other than QEMU
    (a lock, say) gives up then."""
    with _RUNNING_LOCK:
        return _STOPPED


class QemuProcess:
    def __init__(self, command, workdir, raw_log=None, pass_fds=()):
        self.command = command
        kept = getattr(_CONSOLE_TIMES, "value", None)
        self._times = None
        if kept is not None:
            self._times = ConsoleTimes([time.monotonic()])
            kept.append(self._times)
        self._buffer = bytearray()
        self._changed = threading.Condition()
        self._eof = False
        self._position = 0
        self._last_output = time.monotonic()
        # The log grows under a name of its own and takes its given name once QEMU has
        # gone.
        self._log = output_files.Partial(raw_log) if raw_log else None
        self._stderr_path = workdir / "qemu-stderr.txt"
        try:
            # Started and recorded under the lock, so that stop_all either sees this QEMU
            # or stops it from starting.
            with open(self._stderr_path, "wb") as stderr, _RUNNING_LOCK:
                if _STOPPED:
                    raise Stopped("stopping: no new QEMU is started")
                # QEMU makes the temporary file of a snapshot=on drive in TMPDIR and
                # removes it only once it has opened it: in the working folder, it goes
                # with the folder even when QEMU is killed while it starts.
                self._process = subprocess.Popen(
                    command, cwd=workdir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=stderr, start_new_session=True,
                    pass_fds=pass_fds, env=dict(os.environ, TMPDIR=str(workdir.resolve())))
                _RUNNING.add(self._process)
        except BaseException:
            if self._log:
                self._log.discard()
            raise
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._screen = None
        self._screen_taken = False

    def keep_screen(self, request, control):
        """Saves the screen for `request` through `control` when QEMU is ended."""
        self._screen = (request, control)
        try:
            control.connect(30)
        except QemuError as error:
            request.error = f"QEMU's control channel: {error}"

    def save_screen(self):
        """Saves the screen now, if one is kept, in place of a frame taken before: for a
        boot path that types at the firmware after the screen that shows how the boot
        ended. The frame taken last is the one kept; kill takes none after it."""
        if self._screen is not None:
            self._take_frame()
            self._screen_taken = True

    def _save_screen(self):
        try:
            if not self._screen_taken:
                self._take_frame()
        finally:
            self._screen[1].close()
            self._screen = None

    def _take_frame(self):
        from . import screen
        request, control = self._screen
        frame_file = self._stderr_path.parent / "screen.ppm"
        try:
            if request.error is None:
                last = None
                deadline = time.monotonic() + SCREEN_SETTLE_LIMIT
                while True:
                    control.command("screendump", filename=str(frame_file))
                    frame = frame_file.read_bytes()
                    if frame == last or time.monotonic() > deadline:
                        break
                    last = frame
                    time.sleep(SCREEN_SETTLE_INTERVAL)
                screen.write_png(screen.read_ppm(frame), request.path)
                request.saved = True
        except OSError as error:
            request.error = f"the screen could not be saved: {file_errors.describe(error)}"
        except (QemuError, screen.ScreenError) as error:
            request.error = f"the screen could not be saved: {error}"
        finally:
            frame_file.unlink(missing_ok=True)

    def _read(self):
        fd = self._process.stdout.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            with self._changed:
                if not chunk:
                    self._eof = True
                    self._changed.notify_all()
                    return
                self._buffer += chunk
                self._last_output = time.monotonic()
                if self._times is not None:
                    self._times.arrivals.append(self._last_output)
                if self._log:
                    self._log.file.write(chunk)
                    self._log.file.flush()
                self._changed.notify_all()

    @property
    def output(self):
        """All serial output so far (bytes)."""
        with self._changed:
            return bytes(self._buffer)

    @property
    def position(self):
        """Where the next `read_until` starts searching in `output`."""
        return self._position

    @property
    def stderr_text(self):
        try:
            return self._stderr_path.read_text(errors="replace").strip()
        except OSError:
            return ""

    @property
    def returncode(self):
        return self._process.poll()

    def read_until(self, pattern, timeout, quiet_limit=None):
        """Waits until `pattern` (bytes, or a compiled bytes regex) appears in the output
        after `position`, moves `position` past it and returns the match. Raises
        QemuTimeout after `timeout` seconds, QemuExited if the output ends first, and
        FirmwareStalled if `quiet_limit` is given and the console prints nothing for
        that many seconds."""
        if quiet_limit is None or self._times is None:
            return self._read_until(pattern, timeout, quiet_limit)
        start = time.monotonic()
        try:
            return self._read_until(pattern, timeout, quiet_limit)
        finally:
            self._times.waits.append((start, time.monotonic()))

    def _read_until(self, pattern, timeout, quiet_limit):
        regex = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                match = regex.search(self._buffer, self._position)
                if match:
                    self._position = match.end()
                    return match
                if self._eof:
                    raise QemuExited(f"QEMU ended before {regex.pattern!r} appeared"
                                     + self._stderr_suffix())
                now = time.monotonic()
                left = deadline - now
                if left <= 0:
                    raise QemuTimeout(f"no {regex.pattern!r} within {timeout:g} s")
                if quiet_limit is not None:
                    quiet_left = self._last_output + quiet_limit - now
                    if quiet_left <= 0:
                        raise FirmwareStalled(
                            f"nothing on the console for {quiet_limit:g} s")
                    left = min(left, quiet_left)
                self._changed.wait(left)

    @property
    def ended(self):
        """True once QEMU has closed its output and all of it has been read."""
        with self._changed:
            return self._eof and self._position == len(self._buffer)

    def send(self, data):
        """Types `data` on the serial input; ignored once QEMU has gone."""
        try:
            self._process.stdin.write(data)
            self._process.stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            pass

    def wait(self, timeout):
        """Waits for QEMU to exit; returns its exit code or raises QemuTimeout."""
        try:
            code = self._process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise QemuTimeout(f"QEMU still running after {timeout:g} s") from None
        self._reader.join(5)
        return code

    def kill(self):
        """Kills QEMU's process group (harmless if it has already exited); with a
        screen to keep, its last frame is saved first."""
        if self._screen is not None:
            self._save_screen()
        try:
            os.killpg(self._process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            self._process.wait(10)
        except subprocess.TimeoutExpired:
            pass
        with _RUNNING_LOCK:
            _RUNNING.discard(self._process)
        self._reader.join(5)
        for stream in (self._process.stdin, self._process.stdout):
            try:
                stream.close()
            except OSError:
                pass
        with self._changed:
            log, self._log = self._log, None
        if log:
            log.commit()

    def _stderr_suffix(self):
        text = self.stderr_text
        return f": {text.splitlines()[-1]}" if text else ""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        return False
