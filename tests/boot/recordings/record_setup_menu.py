# SPDX-License-Identifier: MIT
"""/usr/bin/python3 record_setup_menu.py IMAGE OUTPUT: boots IMAGE (one that returns
EFI_SUCCESS) from removable media on the disk set-up's EDK2 and writes to OUTPUT the
console bytes of its setup menu, from the boot manager's line starting it until the
Auto Boot Time-out field shows 1234: the keys are sent as edk2_menu.page_key says, each
once the page it acts on is drawn, and the digits one by one once the one before is."""
import pathlib
import re
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "tools"))

from fwtools.media import esp_image  # noqa: E402
from fwtools.runner import edk2_menu, qemu, setups  # noqa: E402
from fwtools.runner.paths import removable_media  # noqa: E402

NUMBER = "1234"


def main(image, output):
    setup = setups.BY_NAME["disk"]
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        disk = folder / "disk.img"
        esp_image.make_esp_image(pathlib.Path(image), disk)
        args = (qemu.board_args(setup.machine, setup.firmware, folder)
                + removable_media.medium_args("virtio", disk))
        with qemu.start_qemu(args, folder) as process:
            process.read_until(re.compile(rb'BdsDxe: starting Boot0000 "UiApp"[^\n]*\n'), 120)
            start = process.position
            screen = edk2_menu.Screen()
            opened = False
            while not opened:
                fed = process.position
                process.read_until(re.compile(edk2_menu.PAGE_DRAWN), 30)
                screen.feed(process.output[fed:process.position])
                key, opened = edk2_menu.page_key(screen)
                process.send(key)
            field = process.read_until(re.compile(edk2_menu._OPEN_FIELD), 30)
            row, column = int(field["row"]), int(field["column"])
            for index, digit in enumerate(NUMBER):
                process.send(digit.encode())
                process.read_until(re.compile(rb"\x1b\[%d;%dH%s" % (row, column + 1 + index,
                                                                    digit.encode())), 30)
            process.send(edk2_menu.ENTER)
            process.read_until(re.compile(edk2_menu.PAGE_DRAWN), 30)
            pathlib.Path(output).write_bytes(process.output[start:process.position])


if __name__ == "__main__":
    main(*sys.argv[1:])
