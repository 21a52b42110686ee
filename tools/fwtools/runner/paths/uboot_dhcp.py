# SPDX-License-Identifier: MIT
"""Booting the image over the network with U-Boot's standard boot, nothing typed: the
image is the one file of a folder that QEMU's user network serves over TFTP, and its
DHCP server offers it as the boot file.

U-Boot's distro boot tries its disks first, then its last boot target, "dhcp": it asks
for a boot script (boot.scr.uimg), then runs `dhcp $kernel_addr_r`, which fetches the
offered boot file over TFTP, and starts it with bootefi. It says "Booting /fwreport.efi"
right before the image (the first such line is U-Boot's: the image has not run yet).
The image is the last thing it starts: after it comes only "## Application failed,
r = N" (the status without its top bit) for a failure, and then its prompt. As on
removable media (removable_media._follow_standard_boot), no line is believed until
U-Boot answers at its prompt: the runner types an `echo` of a line with a marker made
afresh for the boot at each prompt, and only that echo's output ends the reading; the
line before the one typed at the prompt tells the status.

U-Boot misreads the MAC address of a virtio-net-pci card (52:54:00:12:34:56 becomes
52:52:52:52:52:52), and reads an e1000's or a virtio-net-device's right: the set-up's
`nic` is one of those.
"""
import pathlib
import tempfile

from fwtools.files import file_errors

from .. import boot, qemu
from . import removable_media

BOOT_FILE = "fwreport.efi"
# U-Boot's line right before it starts what it fetched: the TFTP file name after a /.
_BOOTING = f"Booting /{BOOT_FILE}\r\n".encode()


def check_options(setup, options):
    if options:
        raise boot.OptionsRefused(
            f"--firmware {setup.name} boots what U-Boot's standard boot fetches over the "
            "network, which passes no load options")


def network_args(nic, folder):
    """QEMU's arguments for the card `nic` on QEMU's user network, its TFTP server
    serving `folder` and its DHCP server offering BOOT_FILE."""
    return qemu.user_network_args(nic, tftp=folder, bootfile=BOOT_FILE)


def run(setup, target, options, *, timeout=120.0, on_line=None, workdir=None, raw_log=None,
        on_retry=None):
    """Boots `target`'s image on `setup` as U-Boot's standard boot fetches it over the
    network. `timeout` is for each boot; a boot in which the firmware hangs before the
    image starts is made again (boot.retry_stalled_boots). Returns a boot.BootResult;
    raises boot.OptionsRefused, qemu.QemuError."""
    check_options(setup, options)
    with tempfile.TemporaryDirectory(prefix="fwreport-dhcp-", dir=workdir) as folder:
        folder = pathlib.Path(folder)
        served = folder / "tftp"
        served.mkdir()
        file_errors.copy(target.image, served / BOOT_FILE)
        args = (qemu.board_args(setup.machine, setup.board_firmware, folder)
                + network_args(setup.settings.nic, served))
        return boot.retry_stalled_boots(
            lambda: _boot_once(setup, args, folder, timeout, on_line, raw_log),
            raw_log=raw_log, on_retry=on_retry)


def _boot_once(setup, args, folder, timeout, on_line, raw_log):
    with qemu.start_qemu(args, folder, raw_log) as process:
        reader = boot.LineReader(process, timeout, f"{setup.name} boot", setup)
        return removable_media._follow_standard_boot(
            reader, on_line, "the network (QEMU's TFTP server)", booting_line=_BOOTING,
            after_image=None, source="the network")
