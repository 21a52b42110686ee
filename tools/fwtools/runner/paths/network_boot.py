# SPDX-License-Identifier: MIT
"""Booting the image over the network, as EDK2's own network boot options start it:
PXE over IPv4 from QEMU's TFTP server, or HTTP boot over IPv4, with nothing typed.

The board has one virtio network card (EDK2 has its own driver for it, so QEMU's option
ROM is left out: romfile=) on QEMU's user network, restricted to QEMU's own servers
(qemu.user_network_args): its DHCP server offers the image's name, "fwreport.efi" for
TFTP, or a URL for HTTP. The URL's host is a guestfwd address whose every connection
QEMU hands to a program of ours on its standard input and output, serve_one_file.py,
which serves the one file: no server listens on the host.

EDK2 makes a boot option for each protocol of each card, tried in this order: PXEv4,
PXEv6, HTTPv4, HTTPv6. Each that gets no offer it can use waits out its DHCP for about
a minute (PXEv6 63 s, HTTPv4 60 s, HTTPv6 63 s); Ctrl-C cancels PXE (edk2_menu.confirm
types it after a failed PXE boot over IPv4, and the cancel is the firmware's answer);
no key tried (Ctrl-C, Esc, a letter) cancels HTTP boot. The firmware reads from fw_cfg whether to make the PXE
options at all (opt/org.tianocore/IPv4PXESupport and IPv6PXESupport, "n" for none), so
HTTP boot turns both off and its option comes first. A failing image on HTTP boot still
costs the minute of HTTPv6 after its own option before the shell answers.

The boot manager's account of the option is read as on removable media
(removable_media.follow_boot_manager), confirmed by the firmware's answer to what the
runner types.
"""
import pathlib
import shlex
import sys
import tempfile

from fwtools.files import file_errors

from .. import boot, qemu, setups
from . import removable_media

IMAGE_NAME = "fwreport.efi"
# A guest address of the user network that only the forward below answers.
HTTP_HOST = "10.0.2.100"
HTTP_URL_PATH = "/" + IMAGE_NAME
NIC = "virtio-net-pci,romfile="
SERVER = pathlib.Path(__file__).resolve().parent.parent / "serve_one_file.py"

# What each protocol is: the boot option's description up to the card's MAC, and the PXE
# options the firmware is told not to make.
OPTIONS = {"tftp": "UEFI PXEv4 ", "http": "UEFI HTTPv4 "}
TURNED_OFF = {"tftp": (), "http": ("IPv4PXESupport", "IPv6PXESupport")}


def check_options(setup, options):
    if options:
        raise boot.OptionsRefused(
            f"--firmware {setup.name} boots over the network, whose boot option passes no "
            "load options")


def lab_run(setup, signed):
    """How LAVA's qemu device type runs PXE: the job deploys a TFTP folder holding the
    image alone (a tar archive LAVA unpacks) and brings its own card, on a user network
    whose TFTP server serves that folder and whose DHCP offers the image; the device
    type's own card is one EDK2 has no driver for. None for HTTP boot, whose forward runs
    a program of ours on the dispatcher, which a lab's dispatcher does not have."""
    if setup.settings.protocol != "tftp":
        return None
    return setups.LabRun(
        deploys="tftp folder", reads="edk2 network boot manager",
        disk_args=tuple(qemu.user_network_args(NIC, tftp="{disk}", bootfile=IMAGE_NAME)),
        how="PXE from a TFTP folder the job deploys")


def firmware_args(protocol: str) -> list[str]:
    """The fw_cfg items that keep EDK2 from making the boot options tried before the
    protocol's own."""
    args = []
    for name in TURNED_OFF[protocol]:
        args += ["-fw_cfg", f"name=opt/org.tianocore/{name},string=n"]
    return args


def network_args(protocol: str, image: pathlib.Path, tftp: pathlib.Path) -> list[str]:
    """QEMU's network arguments offering `image` by `protocol`; `tftp` is the folder
    QEMU's TFTP server serves, which holds the image for "tftp". The forward's command
    goes through a shell: it is made of the runner's own paths, each quoted."""
    if protocol == "tftp":
        return qemu.user_network_args(NIC, tftp=tftp, bootfile=IMAGE_NAME)
    command = shlex.join([sys.executable, str(SERVER), HTTP_URL_PATH,
                          str(pathlib.Path(image).absolute())])
    return qemu.user_network_args(NIC, bootfile=f"http://{HTTP_HOST}{HTTP_URL_PATH}",
                                  guestfwd=[f"tcp:{HTTP_HOST}:80-cmd:{command}"])


def run(setup, target, options, *, timeout=180.0, on_line=None, workdir=None, raw_log=None,
        on_retry=None):
    """Boots `target`'s image over the network as `setup`'s protocol says. Returns a
    boot.BootResult as removable_media does; raises boot.OptionsRefused, qemu.QemuError."""
    check_options(setup, options)
    return boot.retry_stalled_boots(
        lambda: _boot_once(setup, target.image, timeout, on_line, workdir, raw_log),
        raw_log=raw_log, on_retry=on_retry)


def _boot_once(setup, image, timeout, on_line, workdir, raw_log):
    protocol = setup.settings.protocol
    with tempfile.TemporaryDirectory(prefix="fwreport-net-", dir=workdir) as folder:
        folder = pathlib.Path(folder)
        served = folder / "tftp"
        served.mkdir()
        file_errors.copy(image, served / IMAGE_NAME)
        args = (qemu.board_args(setup.machine, setup.board_firmware, folder)
                + firmware_args(protocol)
                + network_args(protocol, served / IMAGE_NAME, served))
        with qemu.start_qemu(args, folder, raw_log) as process:
            reader = boot.LineReader(process, timeout, f"{setup.name} boot", setup)
            return removable_media.follow_boot_manager(
                reader, on_line,
                is_target=lambda description, path: description.startswith(OPTIONS[protocol]),
                target_name="the network", cancel_pxe=True)
