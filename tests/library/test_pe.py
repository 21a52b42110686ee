# SPDX-License-Identifier: MIT
"""tools/fwtools/formats/pe.py on the built image, on that image signed by sbsign, and on
copies of the signed file that are no signature as sbsign makes one. Where the fields lie
and what they hold is pefile's reading of the same files; what the image is, is the
file sbsign was given."""
import subprocess

import pefile
import pytest

from fwtools.formats import pe


@pytest.fixture(scope="module")
def signed(image_path, tmp_path_factory) -> bytes:
    folder = tmp_path_factory.mktemp("signed")
    key, cert, output = folder / "signer.key", folder / "signer.pem", folder / "signed.efi"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=throwaway signer", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    subprocess.run(["sbsign", "--key", key, "--cert", cert, "--output", output, image_path],
                   check=True, capture_output=True)
    return output.read_bytes()


def pefile_reading(data: bytes) -> dict:
    parsed = pefile.PE(data=data, fast_load=True)
    try:
        header = parsed.OPTIONAL_HEADER
        directory = header.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
        return {"checksum": header.get_field_absolute_offset("CheckSum"),
                "certificate_entry": directory.get_field_absolute_offset("VirtualAddress"),
                "size_of_image": header.SizeOfImage,
                "certificate_table": directory.VirtualAddress,
                "certificate_size": directory.Size,
                "stored_checksum": header.CheckSum,
                "computed_checksum": parsed.generate_checksum()}
    finally:
        parsed.close()


@pytest.mark.parametrize("which", ["unsigned", "signed"])
def test_headers_read_as_pefile_reads_them(which, image_bytes, signed):
    data = image_bytes if which == "unsigned" else signed
    expected = pefile_reading(data)
    headers = pe.read_headers(data)
    assert headers is not None
    assert headers.fields.checksum == expected["checksum"]
    assert headers.fields.certificate_entry == expected["certificate_entry"]
    assert pe.signature_fields(data) == headers.fields
    assert (headers.size_of_image, headers.certificate_table, headers.certificate_size) == (
        expected["size_of_image"], expected["certificate_table"], expected["certificate_size"])
    assert pe.is_signed(data) == (which == "signed")


def test_checksum_is_the_one_pefile_computes_and_sbsign_stores(signed):
    expected = pefile_reading(signed)
    checksum = pe.pe_checksum(signed, expected["checksum"])
    assert checksum == expected["computed_checksum"] == expected["stored_checksum"]
    odd = signed + b"\x01"  # an odd length pads the last word with a zero byte
    assert pe.pe_checksum(odd, expected["checksum"]) == pefile_reading(odd)["computed_checksum"]


def test_a_signature_names_the_image_it_signs(image_bytes, signed):
    assert pe.unsigned_part(signed) == image_bytes
    assert pe.signed_from(image_bytes, signed)


def put32(data: bytearray, offset: int, value: int) -> None:
    data[offset:offset + 4] = value.to_bytes(4, "little")


def no_certificate_table(data, fields):
    data[fields.certificate_entry:fields.certificate_entry + 8] = bytes(8)


def table_past_its_boundary(data, fields):
    table = int.from_bytes(data[fields.certificate_entry:fields.certificate_entry + 4], "little")
    put32(data, fields.certificate_entry, table + 8)


def byte_after_the_table(data, fields):
    data.append(0)


def nonzero_padding_before_the_table(data, fields):
    # SizeOfImage 4 short of the 8-byte boundary the table sits at: the 4 bytes between
    # are padding, and sbsign pads with zero bytes.
    size_offset = fields.optional_header + pe.SIZE_OF_IMAGE
    size = int.from_bytes(data[size_offset:size_offset + 4], "little")
    put32(data, size_offset, size - 4)
    data[size - 4:size] = b"\x01\x01\x01\x01"


def pe32_magic(data, fields):
    data[fields.optional_header:fields.optional_header + 2] = (0x10B).to_bytes(2, "little")


def no_mz(data, fields):
    data[0:2] = b"ZM"


def no_pe_signature(data, fields):
    data[fields.pe_offset:fields.pe_offset + 4] = b"PE\0\1"


def cut_inside_the_headers(data, fields):
    del data[fields.certificate_entry + 4:]


@pytest.mark.parametrize("edit", [no_certificate_table, table_past_its_boundary,
                                  byte_after_the_table, nonzero_padding_before_the_table,
                                  pe32_magic, no_mz, no_pe_signature, cut_inside_the_headers],
                         ids=lambda edit: edit.__name__)
def test_what_sbsign_does_not_make_names_no_image(edit, signed):
    data = bytearray(signed)
    edit(data, pe.signature_fields(signed))
    assert pe.unsigned_part(bytes(data)) is None


@pytest.mark.parametrize("short", [b"", b"MZ", bytes(0x3F)], ids=["empty", "mz", "0x3f-bytes"])
def test_a_file_too_short_for_e_lfanew_is_no_image(short):
    assert pe.read_headers(short) is None
    assert pe.unsigned_part(short) is None


def test_a_signature_of_another_image_is_told_apart(image_bytes, signed):
    other = bytearray(image_bytes)
    other[0x1000] ^= 1  # the first byte of .text
    assert not pe.signed_from(bytes(other), signed)
    assert pe.unsigned_part(signed) != bytes(other)
    # Only a longer file can sign an image: it carries the table besides.
    assert not pe.signed_from(image_bytes, image_bytes)
    assert not pe.signed_from(signed, image_bytes)
