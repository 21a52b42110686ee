# SPDX-License-Identifier: MIT
"""What EDK2's network boots rest on, without a boot: the firmware's download progress
taken off its lines, the program that serves the image to HTTP boot, and the forward's
command QEMU hands to a shell."""
import pathlib
import shlex
import subprocess
import sys

import pytest

from fwtools.runner.paths import network_boot, removable_media

# As EDK2's HTTP boot printed them here (the progress figures after carriage returns).
LOADING = ('BdsDxe: loading Boot0001 "UEFI HTTPv4 (MAC:525400123456)" from PciRoot(0x0)/'
           'Pci(0x1,0x0)/MAC(525400123456,0x1)/IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/Uri()')


@pytest.mark.parametrize("line, expected", [
    ("\r  Downloading...15%\r  Downloading...49%\r  Downloading...100%" + LOADING, LOADING),
    ("Downloading...100%Hello, world!", "Hello, world!"),
    ("  Downloading...100%Hello, world!", "Hello, world!"),
    # Only whole figures at the line's start are the firmware's progress.
    ("Downloading...Hello, world!", "Downloading...Hello, world!"),
    ("Downloading...1000%Hello, world!", "Downloading...1000%Hello, world!"),
    ("x Downloading...100%Hello, world!", "x Downloading...100%Hello, world!"),
    ("Hello, world! Downloading...100%", "Hello, world! Downloading...100%"),
    ("Downloading... 100%Hello, world!", "Downloading... 100%Hello, world!"),
    (LOADING, LOADING),
])
def test_only_the_firmwares_download_progress_goes(line, expected):
    assert removable_media.without_download_progress(line) == expected


def _serve(tmp_path, requests: bytes, body=b"MZ\x00image bytes"):
    image = tmp_path / "image.efi"
    image.write_bytes(body)
    done = subprocess.run([sys.executable, str(network_boot.SERVER), "/fwreport.efi", str(image)],
                          input=requests, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_the_server_answers_each_request_of_a_connection(tmp_path):
    body = b"MZ\x00image bytes"
    out = _serve(tmp_path, b"HEAD /fwreport.efi HTTP/1.1\r\nHost: 10.0.2.100\r\n\r\n"
                           b"GET /fwreport.efi HTTP/1.1\r\nHost: 10.0.2.100\r\n\r\n", body)
    length = f"Content-Length: {len(body)}\r\n".encode()
    head, rest = out.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200 OK\r\n") and length in head + b"\r\n"
    get_head, get_body = rest.split(b"\r\n\r\n", 1)
    assert get_head.startswith(b"HTTP/1.1 200 OK\r\n") and get_body == body


@pytest.mark.parametrize("request_line, status", [
    (b"GET /other.efi HTTP/1.1", b"404 Not Found"),
    (b"GET /fwreport.efi.bak HTTP/1.1", b"404 Not Found"),
    (b"POST /fwreport.efi HTTP/1.1", b"405 Method Not Allowed"),
    (b"nonsense", b"400 Bad Request"),
])
def test_the_server_gives_nothing_else(tmp_path, request_line, status):
    out = _serve(tmp_path, request_line + b"\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 " + status + b"\r\n")
    assert out.endswith(b"Content-Length: 0\r\n\r\n")


def test_the_forwards_command_keeps_each_path_one_word(tmp_path):
    folder = tmp_path / "a dir,with 'quotes' $(and) ;semicolons"
    folder.mkdir()
    image = folder / "fwreport.efi"
    args = network_boot.network_args("http", image, folder)
    netdev = args[args.index("-netdev") + 1]
    assert netdev.startswith("user,id=net0,restrict=on,")
    forward = netdev.split(",guestfwd=", 1)[1]
    prefix = f"tcp:{network_boot.HTTP_HOST}:80-cmd:"
    assert forward.startswith(prefix)
    # QEMU reads a doubled comma as one, then hands the command to /bin/sh -c.
    command = forward[len(prefix):].replace(",,", ",")
    assert shlex.split(command) == [sys.executable, str(network_boot.SERVER), "/fwreport.efi",
                                    str(image)]


def test_pxe_offers_the_image_from_the_tftp_folder(tmp_path):
    args = network_boot.network_args("tftp", tmp_path / "fwreport.efi", tmp_path)
    assert args[args.index("-netdev") + 1] == (
        f"user,id=net0,restrict=on,tftp={tmp_path},bootfile=fwreport.efi")
    assert args[-1] == "virtio-net-pci,romfile=,netdev=net0"
