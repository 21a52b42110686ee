# SPDX-License-Identifier: MIT
"""The fields of a PE32+ image that an Authenticode signature touches, as the PE/COFF
specification lays them out, written once for the signer, the image checker and the
LAVA artifacts.

sbsign signs an image by setting two fields of its optional header, CheckSum and the
CertificateTable data directory entry (a file offset and a size, "The Attribute
Certificate Table"), padding the file with zero bytes to an 8-byte boundary and
appending the table: WIN_CERTIFICATE entries, each padded to 8 bytes. Every other byte
of the image is left as it was, which is what lets a signed file name the image it
signs.
"""
import array
import dataclasses
import struct
import sys

# The MS-DOS stub's pointer to the PE signature, and the headers that follow it.
E_LFANEW = 0x3C
PE_SIGNATURE = b"PE\0\0"
COFF_HEADER_SIZE = 20
PE32_PLUS_MAGIC = 0x20B
# Offsets within the PE32+ optional header.
SIZE_OF_IMAGE = 56
CHECKSUM = 64
DATA_DIRECTORIES = 112
CERTIFICATE_DIRECTORY = 4  # the fifth data directory, CertificateTable
DATA_DIRECTORY_SIZE = 8

CERTIFICATE_TABLE_ALIGNMENT = 8
WIN_CERTIFICATE_HEADER_SIZE = 8
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002


@dataclasses.dataclass(frozen=True)
class SignatureFields:
    """File offsets of the two header fields that signing sets, for a PE signature at
    `pe_offset`."""
    pe_offset: int

    @property
    def optional_header(self) -> int:
        return self.pe_offset + len(PE_SIGNATURE) + COFF_HEADER_SIZE

    @property
    def checksum(self) -> int:
        return self.optional_header + CHECKSUM

    @property
    def certificate_entry(self) -> int:
        return (self.optional_header + DATA_DIRECTORIES
                + CERTIFICATE_DIRECTORY * DATA_DIRECTORY_SIZE)


def signature_fields(data: bytes) -> SignatureFields:
    """Where the signature's fields lie in `data`, as its e_lfanew says (read from any
    file at least 0x40 bytes long; whether it is a PE image is not asked)."""
    return SignatureFields(int.from_bytes(data[E_LFANEW:E_LFANEW + 4], "little"))


@dataclasses.dataclass(frozen=True)
class Pe32Plus:
    """What a PE32+ file's headers say of its signature."""
    fields: SignatureFields
    size_of_image: int
    certificate_table: int  # the entry's file offset, 0 when unsigned
    certificate_size: int


def read_headers(data: bytes) -> Pe32Plus | None:
    """The signature's header fields of `data`, or None unless it starts as a PE32+
    image ("MZ", the PE signature at e_lfanew, optional header magic 0x20B) whose
    headers reach the CertificateTable entry."""
    if len(data) < E_LFANEW + 4:
        return None
    fields = signature_fields(data)
    try:
        if (data[:2] != b"MZ" or data[fields.pe_offset:fields.pe_offset + 4] != PE_SIGNATURE
                or struct.unpack_from("<H", data, fields.optional_header)[0] != PE32_PLUS_MAGIC):
            return None
        size_of_image = struct.unpack_from("<I", data, fields.optional_header + SIZE_OF_IMAGE)[0]
        table, size = struct.unpack_from("<II", data, fields.certificate_entry)
    except struct.error:
        return None
    return Pe32Plus(fields, size_of_image, table, size)


def certificate_table_offset(size_of_image: int) -> int:
    """Where sbsign puts the certificate table of an image of `size_of_image` bytes: at
    the next 8-byte boundary."""
    return align_up(size_of_image, CERTIFICATE_TABLE_ALIGNMENT)


def align_up(value: int, alignment: int) -> int:
    return (value + alignment - 1) // alignment * alignment


def without_signature_fields(data: bytes, fields: SignatureFields) -> bytes:
    """`data` with CheckSum and the CertificateTable entry back at zero."""
    cleared = bytearray(data)
    cleared[fields.checksum:fields.checksum + 4] = bytes(4)
    cleared[fields.certificate_entry:fields.certificate_entry + 8] = bytes(8)
    return bytes(cleared)


def unsigned_part(data: bytes) -> bytes | None:
    """The image that `data` is a signature of, if `data` is a PE32+ image signed the way
    sbsign signs: the first SizeOfImage bytes with the header checksum and the
    certificate table entry back at zero, followed by zero padding to an 8-byte boundary
    and a certificate table that runs to the end of the file. None for anything else."""
    headers = read_headers(data)
    if headers is None:
        return None
    size_of_image, table = headers.size_of_image, headers.certificate_table
    if (headers.certificate_size == 0 or table != certificate_table_offset(size_of_image)
            or table + headers.certificate_size != len(data)
            or headers.fields.certificate_entry + 8 > size_of_image
            or any(data[size_of_image:table])):
        return None
    return without_signature_fields(data[:size_of_image], headers.fields)


def is_signed(data: bytes) -> bool:
    """True if the CertificateTable entry of `data` names a table of some size."""
    entry = signature_fields(data).certificate_entry
    return len(data) >= entry + 8 and int.from_bytes(data[entry + 4:entry + 8], "little") != 0


def signed_from(image: bytes, signed: bytes) -> bool:
    """True if `signed` is a signature of `image`: longer than it, and equal to it in
    its first bytes but for CheckSum and the CertificateTable entry."""
    if len(signed) <= len(image) or len(image) < E_LFANEW + 4:
        return False
    fields = signature_fields(image)
    return (without_signature_fields(image, fields)
            == without_signature_fields(signed[:len(image)], fields))


def pe_checksum(data: bytes, checksum_offset: int) -> int:
    """The PE image checksum of `data`: the file summed as little-endian 16-bit words
    with the carries folded back in, the CheckSum field (at `checksum_offset`) counted
    as zero, plus the length of the file."""
    words = array.array("H", bytes(data) + bytes(len(data) % 2))
    if sys.byteorder == "big":
        words.byteswap()
    total = sum(words) - words[checksum_offset // 2] - words[checksum_offset // 2 + 1]
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF
