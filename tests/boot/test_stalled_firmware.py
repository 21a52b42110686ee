# SPDX-License-Identifier: MIT
"""A firmware that hangs before the image has started is booted again, as is one that
gave up on a device QEMU did not work in time; silence once the image may be running is
never retried, so a hung image still fails.

The hung firmware is a stand-in process (a shell that prints what the firmware would
print up to where it hangs, then sleeps), started in place of QEMU for the first boot;
the boots after it are real."""
import dataclasses
import pathlib
import shlex
import threading

import pytest

from fwtools.runner import boot, qemu, setups
from reports import edk2_shell_report, kernel_report, uboot_report

STALL_LIMIT = 3
TIMEOUT = 240


def silent_after(text):
    """The command of a stand-in firmware that prints `text` and then hangs."""
    return ["sh", "-c", f"printf '%s' {shlex.quote(text)}; exec sleep 600"]


class StartsRecorded:
    """Replaces qemu.start_qemu: the first starts run the `stand_ins` commands instead of
    QEMU, under a stall limit of STALL_LIMIT seconds; the others run QEMU under the
    set-ups' own limits (real firmware is silent for longer than STALL_LIMIT)."""

    def __init__(self, stand_ins, monkeypatch):
        self.stand_ins = list(stand_ins)
        self.starts = 0
        self.real_start = qemu.start_qemu
        self.real_limit = boot.stall_limit
        self.monkeypatch = monkeypatch
        monkeypatch.setattr(qemu, "start_qemu", self)

    def __call__(self, args, workdir, raw_log=None, pass_fds=()):
        self.starts += 1
        if self.stand_ins:
            self.monkeypatch.setattr(boot, "stall_limit", lambda setup: STALL_LIMIT)
            return qemu.QemuProcess(self.stand_ins.pop(0), pathlib.Path(workdir), raw_log)
        self.monkeypatch.setattr(boot, "stall_limit", self.real_limit)
        return self.real_start(args, workdir, raw_log, pass_fds)


class Clock:
    """Stands in for qemu's monotonic clock: time moves only when the test moves it."""

    def __init__(self):
        self.now = 1000.0

    def monotonic(self):
        return self.now


def test_quiet_limit_counts_silence_not_waiting(tmp_path, monkeypatch):
    # The console prints a line every 1.5 s of the stand-in clock for 9 s in all, well
    # past the quiet limit of 2 s, and then stops: only the silence after that is too
    # long. The stand-in prints each line the moment it is sent one.
    clock = Clock()
    monkeypatch.setattr(qemu, "time", clock)
    with qemu.QemuProcess(["cat"], tmp_path) as process:
        def talk():
            for tick in range(1, 7):
                clock.now += 1.5
                process.send(b"tick\n")
                while process.output.count(b"tick") < tick:  # the reader has noted it
                    threading.Event().wait(0.01)
            process.send(b"done\n")

        talker = threading.Thread(target=talk)
        talker.start()
        process.read_until(b"done", 30, quiet_limit=2)
        talker.join()
        clock.now += 2.5
        # The timeout would raise a plain QemuTimeout; only the quiet limit says this.
        with pytest.raises(qemu.FirmwareStalled, match="^nothing on the console for 2 s$"):
            process.read_until(b"never printed", 30, quiet_limit=2)


def test_without_quiet_limit_silence_is_a_plain_timeout(tmp_path):
    with qemu.QemuProcess(silent_after(""), tmp_path) as process:
        with pytest.raises(qemu.QemuTimeout) as raised:
            process.read_until(b"never printed", 2)
        assert not isinstance(raised.value, qemu.FirmwareStalled)


class ScriptedBoots:
    """A boot_once that raises the given exceptions in turn, then returns "report"."""

    def __init__(self, *failures):
        self.failures = list(failures)
        self.calls = 0

    def __call__(self):
        self.calls += 1
        if self.failures:
            raise self.failures.pop(0)
        return "report"


STALL = qemu.FirmwareStalled("EDK2 shell boot: the firmware printed nothing for 60 s "
                             "before the shell's startup.nsh countdown")


@pytest.mark.parametrize("failures, calls, retry_lines, raised", [
    pytest.param([], 1, [], None, id="first-boot-works"),
    pytest.param([STALL, STALL], 3, [
        f"{STALL}; QEMU was killed, booting again (2 of 3)",
        f"{STALL}; QEMU was killed, booting again (3 of 3)"], None, id="third-boot-works"),
    pytest.param([STALL, STALL, STALL], 3, [
        f"{STALL}; QEMU was killed, booting again (2 of 3)",
        f"{STALL}; QEMU was killed, booting again (3 of 3)"],
        (qemu.FirmwareStalled, f"{STALL} (on each of 3 boots)"), id="every-boot-stalls"),
    pytest.param([qemu.QemuTimeout("the image did not return")], 1, [],
                 (qemu.QemuTimeout, "the image did not return"), id="timeout-not-retried"),
    pytest.param([qemu.QemuExited("QEMU ended")], 1, [],
                 (qemu.QemuExited, "QEMU ended"), id="exit-not-retried"),
])
def test_only_stalls_are_booted_again(failures, calls, retry_lines, raised):
    boot_once = ScriptedBoots(*failures)
    said = []
    if raised is None:
        assert boot.retry_stalled_boots(boot_once, on_retry=said.append) == "report"
    else:
        kind, message = raised
        with pytest.raises(kind) as error:
            boot.retry_stalled_boots(boot_once, on_retry=said.append)
        assert str(error.value) == message
    assert boot_once.calls == calls
    assert said == retry_lines


def test_stalled_boots_keep_their_serial_log(tmp_path):
    log = tmp_path / "serial.log"

    def boot_once():
        log.write_text(f"boot {boot_once.calls}\n")
        boot_once.calls += 1
        if boot_once.calls < 3:
            raise STALL
        return "report"
    boot_once.calls = 0

    assert boot.retry_stalled_boots(boot_once, raw_log=log, on_retry=lambda line: None) == "report"
    assert [(tmp_path / name).read_text() for name in
            ("serial.log.stalled-1", "serial.log.stalled-2", "serial.log")] == [
        "boot 0\n", "boot 1\n", "boot 2\n"]


EDK2_BANNER = "UEFI firmware (version  built at 13:10:49 on Nov  5 2024)\r\n"


def boot_on(name, options=""):
    """A boot of the image on the set-up `name` that returns its report's lines. A warm
    set-up boots cold: a stand-in firmware cannot be restored from a saved machine."""
    def boot_path(image_path, tmp_path, on_retry=None, timeout=TIMEOUT):
        setup = dataclasses.replace(setups.BY_NAME[name], warm=False)
        result = setup.boot_path.run(setup, setups.Target(image=image_path), options,
                                timeout=timeout, workdir=tmp_path, on_retry=on_retry)
        assert result.succeeded, result.console
        return result.lines
    return boot_path


def first_and_last(boot_path):
    def boot_and_shorten(*args, **kwargs):
        lines = boot_path(*args, **kwargs)
        return lines[:1] + lines[-1:]
    return boot_and_shorten


# (boot path, what the hung firmware printed, what the stall is reported as, the report
# of the boot after it)
STALLED_BOOTS = [
    pytest.param(boot_on("edk2", "again"), EDK2_BANNER,
                 "EDK2 shell boot: the firmware printed nothing for 3 s before the "
                 "shell's startup.nsh countdown",
                 edk2_shell_report(["Have ACPI 2.0 table"], "fwreport.efi again"),
                 id="edk2-shell"),
    pytest.param(boot_on("uboot", "again"), "U-Boot 2023.01+dfsg-2+deb12u3 (Dec 01 2024)\r\n",
                 "U-Boot boot: the firmware printed nothing for 3 s before the "
                 "autoboot prompt", uboot_report("again"), id="uboot"),
    pytest.param(boot_on("edk2-kernel", "again"), "\x1b[2J",
                 "EDK2 -kernel boot: the firmware printed nothing for 3 s before the "
                 "firmware's banner", kernel_report("again"), id="edk2-kernel"),
    pytest.param(first_and_last(boot_on("disk")), EDK2_BANNER + "\x1b[2J\x1b[01;01H",
                 "disk boot: the firmware printed nothing for 3 s before it tried the disk",
                 ["Hello, world!",
                  "Boot device: PciRoot(0x0)/Pci(0x1,0x0)/HD(1,MBR,0x46575250,0x800,0x10800)"],
                 id="removable-media"),
    pytest.param(first_and_last(boot_on("uboot-boot-entry", "again")),
                 "U-Boot 2023.01+dfsg-2+deb12u3 (Dec 01 2024)\r\n",
                 "uboot-boot-entry boot: the firmware printed nothing for 3 s before the "
                 "autoboot prompt",
                 ["Hello, world!",
                  "Boot device: /VenHw(e61d73b9-a384-4acc-aeab-82e828f3628b)"
                  "/VenHw(63293792-adf5-9325-b99f-4e0e455c1b1e,00)"
                  "/HD(1,MBR,0x46575250,0x800,0x10800)"],
                 id="uboot-boot-manager"),
]


@pytest.mark.parametrize("boot_path, printed, stall, report", STALLED_BOOTS)
def test_firmware_hung_before_the_image_is_booted_again(boot_path, printed, stall, report,
                                                        image_path, tmp_path, monkeypatch):
    starts = StartsRecorded([silent_after(printed)], monkeypatch)
    said = []
    assert boot_path(image_path, tmp_path, said.append) == report
    assert said == [f"{stall}; QEMU was killed, booting again (2 of 3)"]
    assert starts.starts == 2


# Silence where the image may already be running is the image's: a timeout, at once.
HUNG_IMAGES = [
    pytest.param(boot_on("edk2-kernel"), EDK2_BANNER,
                 "EDK2 -kernel boot: timed out after 8 s while the image was running",
                 id="edk2-kernel-after-the-banner"),
    pytest.param(boot_on("disk"),
                 EDK2_BANNER + 'BdsDxe: loading Boot0001 "UEFI Misc Device" from '
                 'PciRoot(0x0)/Pci(0x1,0x0)\r\nBdsDxe: starting Boot0001 "UEFI Misc Device" '
                 'from PciRoot(0x0)/Pci(0x1,0x0)\r\nHello, world!\r\n',
                 'disk boot: timed out after 8 s while the image started by Boot0001 '
                 '"UEFI Misc Device" ran', id="removable-media-after-starting"),
]


@pytest.mark.parametrize("boot_path, printed, message", HUNG_IMAGES)
def test_silence_once_the_image_may_run_is_not_retried(boot_path, printed, message,
                                                       image_path, tmp_path, monkeypatch):
    starts = StartsRecorded([silent_after(printed)] * 3, monkeypatch)
    with pytest.raises(qemu.QemuTimeout) as raised:
        boot_path(image_path, tmp_path, timeout=8)
    assert not isinstance(raised.value, qemu.FirmwareStalled)
    assert str(raised.value) == message
    assert starts.starts == 1


def test_without_a_listener_a_new_boot_is_a_warning():
    with pytest.warns(UserWarning, match=r"booting again \(2 of 3\)$"):
        assert boot.retry_stalled_boots(ScriptedBoots(STALL)) == "report"


# A firmware file that QEMU runs but that prints nothing at all is not this board's
# firmware: said so once, with the file's name, and not booted again.
SILENT_PATHS = [
    pytest.param("edk2", "EDK2 shell boot", id="edk2-shell"),
    pytest.param("uboot", "U-Boot boot", id="uboot"),
    pytest.param("edk2-kernel", "EDK2 -kernel boot", id="edk2-kernel"),
    pytest.param("disk", "disk boot", id="removable-media"),
    pytest.param("boot-entry", "boot-entry boot", id="boot-entry"),
    pytest.param("uboot-boot-entry", "uboot-boot-entry boot", id="uboot-boot-manager"),
]


@pytest.mark.parametrize("name, what", SILENT_PATHS)
def test_a_firmware_that_prints_nothing_is_named_and_not_booted_again(
        name, what, image_path, tmp_path, monkeypatch):
    starts = StartsRecorded([silent_after("")] * 3, monkeypatch)
    setup = dataclasses.replace(setups.BY_NAME[name], warm=False)
    said = []
    with pytest.raises(boot.FirmwareSilent) as raised:
        setup.boot_path.run(setup, setups.Target(image=image_path), "", timeout=TIMEOUT,
                       workdir=tmp_path, on_retry=said.append)
    assert str(raised.value) == (
        f"{what}: the firmware printed nothing at all in {STALL_LIMIT} s (a working one is "
        f"silent for {setup.silence:g} s at most): {setup.files[0]} is probably not a "
        f"firmware for this board ({' '.join(setup.machine[:2])})")
    assert starts.starts == 1 and said == []


@pytest.mark.parametrize("name", ["disk", "uboot"])
def test_a_zeroed_firmware_file_is_said_to_be_no_firmware(name, image_path, tmp_path,
                                                          monkeypatch):
    # QEMU itself runs the zeroed file as firmware: it starts, and nothing ever appears,
    # however long the runner waits; it waits the least it would for any set-up.
    monkeypatch.setattr(boot, "STALL_FLOOR", 0.0)
    zeroed = tmp_path / "zeroed.fd"
    zeroed.write_bytes(bytes(64 << 20))
    setup = dataclasses.replace(setups.BY_NAME[name], board_firmware=("-bios", zeroed), silence=1.0)
    said = []
    with pytest.raises(boot.FirmwareSilent,
                       match=f": {zeroed} is probably not a firmware for this board"):
        setup.boot_path.run(setup, setups.Target(image=image_path), "", timeout=TIMEOUT,
                       workdir=tmp_path, on_retry=said.append)
    assert said == []


# U-Boot's EHCI driver waits a bounded time for the controller, which QEMU works in its
# main thread: held stopped for 0.8 s from the bus scan on (0.7 s did no harm), U-Boot
# loses the stick. Whether a busy host does that is luck, so the lost stick is U-Boot's
# own console of such a boot, replayed: recorded with recordings/main_thread_pause.py
# holding QEMU's main thread for 3 s from "scanning bus ehci_pci for devices" on.
STICK_LOST_CONSOLE = pathlib.Path(__file__).parent / "recordings" / "uboot-usb-stick-lost.log"
USB_REPORT_ENDS = [
    "Hello, world!",
    "Boot device: /VenHw(e61d73b9-a384-4acc-aeab-82e828f3628b)/UsbClass(0x0,0x0,0x9,0x0,0x1)/"
    "UsbClass(0x46f4,0x1,0x0,0x0,0x0)/HD(1,MBR,0x46575250,0x800,0x10800)"]
STICK_LOST = (
    'uboot-usb boot: U-Boot lost the USB stick before it started an image: its EHCI '
    'driver timed out ("EHCI fail timeout STS_ASS set"), as it does when the host leaves '
    "QEMU's main thread, which works the controller, unscheduled for most of a second")


def replayed(console):
    """The command of a stand-in firmware that prints the recorded `console` and then
    waits, as U-Boot waits at its prompt."""
    return ["sh", "-c", 'cat "$0" && exec sleep 600', str(console)]


def boot_uboot_usb(image_path, tmp_path, said):
    setup = setups.BY_NAME["uboot-usb"]
    return setup.boot_path.run(setup, setups.Target(image=image_path), "", timeout=TIMEOUT,
                          workdir=tmp_path, on_retry=said.append)


def test_a_usb_stick_lost_to_a_busy_host_is_booted_again(image_path, tmp_path, monkeypatch):
    starts = StartsRecorded([replayed(STICK_LOST_CONSOLE)], monkeypatch)
    said = []
    result = boot_uboot_usb(image_path, tmp_path, said)
    assert result.succeeded, result.console
    assert result.lines[:1] + result.lines[-1:] == USB_REPORT_ENDS
    assert starts.starts == 2
    assert said == [f"{STICK_LOST}; QEMU was killed, booting again (2 of 3)"]


def test_a_usb_stick_lost_on_every_boot_names_the_cause(image_path, tmp_path, monkeypatch):
    starts = StartsRecorded([replayed(STICK_LOST_CONSOLE)] * 3, monkeypatch)
    said = []
    with pytest.raises(qemu.DeviceLost) as raised:
        boot_uboot_usb(image_path, tmp_path, said)
    assert str(raised.value) == f"{STICK_LOST} (on each of 3 boots)"
    assert (starts.starts, len(said)) == (3, 2)
