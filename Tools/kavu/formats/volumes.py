# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Firmware volumes, and the UEFI Shell an EDK II firmware file carries in
them as a PE image, so that it can run from a disk as a boot file.

Written from the PI specification (volume 3): firmware volumes, the files in
them and their sections, all little-endian. Refuses what it does not
understand with one line (a FirmwareError).
"""
import lzma
import struct
import uuid

from kavu import cli
from kavu.formats import pe

SHELL_FILE = uuid.UUID("7c04a583-9e3e-4f1c-ad65-e05268d0b4d1")  # the shell's FFS file name
LZMA_SECTION = uuid.UUID("ee4e5898-3914-4259-9d6e-dc7bd79403cf")  # LZMA custom decompress GUID

FV_SIGNATURE = b"_FVH"
FV_SIGNATURE_AT = 40  # EFI_FIRMWARE_VOLUME_HEADER.Signature
FV_MIN_HEADER = 56  # through the first block-map entry

FFS_HEADER = 24  # EFI_FFS_FILE_HEADER
FFS_HEADER2 = 32  # EFI_FFS_FILE_HEADER2, with a UINT64 size
FFS_ATTRIB_LARGE_FILE = 0x01
FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B

SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_FIRMWARE_VOLUME_IMAGE = 0x17

# Bounds for what a firmware file of a few MiB holds (Debian's DXE volumes
# decode to a few MiB, nested two deep).
LZMA_MEMORY = 256 << 20
LZMA_OUTPUT = 64 << 20
MAX_NESTING = 8


class FirmwareError(cli.Failure):
    """What is wrong with the input, in one line."""


def volume_at(data, offset):
    """(length, header length) of the firmware volume at offset, or None."""
    if data[offset + FV_SIGNATURE_AT:offset + FV_SIGNATURE_AT + 4] != FV_SIGNATURE:
        return None
    if offset + FV_MIN_HEADER > len(data):
        raise FirmwareError(f"firmware volume at {offset:#x}: its header is cut off at the end of the data "
                            f"({len(data):#x} bytes)")
    length, = struct.unpack_from("<Q", data, offset + 32)
    header, = struct.unpack_from("<H", data, offset + 48)
    if header < FV_MIN_HEADER or length < header or offset + length > len(data):
        raise FirmwareError(f"firmware volume at {offset:#x}: length {length:#x} or header {header} "
                            "does not fit the file")
    # The header's UINT16 words sum to zero.
    if sum(struct.unpack_from(f"<{header // 2}H", data, offset)) & 0xFFFF:
        raise FirmwareError(f"firmware volume at {offset:#x}: header checksum is wrong")
    return length, header


def volumes(data):
    """The offsets of the top-level firmware volumes, in order."""
    found = []
    at = data.find(FV_SIGNATURE)
    while at >= 0:
        offset = at - FV_SIGNATURE_AT
        span = volume_at(data, offset) if offset >= 0 and offset % 8 == 0 else None
        if span:
            found.append(offset)
            at = data.find(FV_SIGNATURE, offset + span[0])
        else:
            at = data.find(FV_SIGNATURE, at + 1)
    return found


def files(data, offset):
    """(name, type, body) of each file in the volume at offset."""
    length, header = volume_at(data, offset)
    end = offset + length
    at = offset + header
    while at + FFS_HEADER <= end:
        head = data[at:at + FFS_HEADER]
        if head == b"\xff" * FFS_HEADER:
            return  # free space to the volume's end
        kind, attributes = head[18], head[19]
        size = int.from_bytes(head[20:23], "little")
        start = FFS_HEADER
        if attributes & FFS_ATTRIB_LARGE_FILE:
            if at + FFS_HEADER2 > end:
                raise FirmwareError(f"file at {at:#x}: its large-file header does not fit its volume")
            size, = struct.unpack_from("<Q", data, at + FFS_HEADER)
            start = FFS_HEADER2
        if size < start or at + size > end:
            raise FirmwareError(f"file at {at:#x}: size {size:#x} does not fit its volume")
        yield uuid.UUID(bytes_le=head[:16]), kind, data[at + start:at + size]
        at = (at + size + 7) & ~7  # files are 8-byte aligned from the volume's start


def sections(data):
    """(type, body) of each section in data, descending into LZMA-compressed
    sections, which hold sections of their own."""
    at = 0
    while at + 4 <= len(data):
        size = int.from_bytes(data[at:at + 3], "little")
        kind = data[at + 3]
        start = 4
        if size == 0xFFFFFF:  # EFI_COMMON_SECTION_HEADER2: the size follows
            if at + 8 > len(data):
                raise FirmwareError(f"section at {at:#x} is truncated")
            size, = struct.unpack_from("<I", data, at + 4)
            start = 8
        if size < start or at + size > len(data):
            raise FirmwareError(f"section at {at:#x}: size {size:#x} does not fit its file ({len(data):#x} bytes)")
        body = data[at + start:at + size]
        if kind == SECTION_GUID_DEFINED:
            if len(body) < 20:
                raise FirmwareError(f"GUID-defined section at {at:#x} is truncated")
            guid = uuid.UUID(bytes_le=body[:16])
            data_offset, = struct.unpack_from("<H", body, 16)  # from the section's start
            if data_offset < start + 20 or data_offset > size:
                raise FirmwareError(f"GUID-defined section at {at:#x}: data offset {data_offset} is outside it")
            if guid == LZMA_SECTION:
                yield from sections(unpack_lzma(data[at + data_offset:at + size], at))
            # Other GUIDs (signed sections, say) are not ours to open.
        else:
            yield kind, body
        at = (at + size + 3) & ~3  # sections are 4-byte aligned


def unpack_lzma(stream, at):
    """An LZMA section's data, decoded within bounds that a broken header
    (a huge dictionary, say) cannot push past."""
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE, memlimit=LZMA_MEMORY)
    try:
        inner = decoder.decompress(stream, max_length=LZMA_OUTPUT + 1)
    except lzma.LZMAError as e:
        raise FirmwareError(f"LZMA section at {at:#x} does not decode: {e}") from None
    if len(inner) > LZMA_OUTPUT:
        raise FirmwareError(f"LZMA section at {at:#x} decodes to more than {LZMA_OUTPUT >> 20} MiB")
    if not decoder.eof:
        raise FirmwareError(f"LZMA section at {at:#x} does not decode: its stream ends before its end")
    return inner


def find_shell(data, offset, depth=0):
    """The shell's PE32 section in the volume at offset or in a volume nested in it."""
    if depth > MAX_NESTING:
        raise FirmwareError(f"firmware volumes nested more than {MAX_NESTING} deep")
    for name, kind, body in files(data, offset):
        if name == SHELL_FILE:
            for section, image in sections(body):
                if section == SECTION_PE32:
                    return image
            raise FirmwareError(f"the shell's file {SHELL_FILE} has no PE32 section")
        if kind == FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
            for section, inner in sections(body):
                if section == SECTION_FIRMWARE_VOLUME_IMAGE:
                    if volume_at(inner, 0) is None:
                        raise FirmwareError(f"file {name}: its volume image section holds no firmware volume")
                    shell = find_shell(inner, 0, depth + 1)
                    if shell is not None:
                        return shell
    return None


def shell_in(data):
    """The shell's PE image in a firmware file's bytes, or None where the
    build carries no shell (Debian 13's Secure Boot builds, say)."""
    found = volumes(data)
    if not found:
        raise FirmwareError("not a firmware file: no firmware volume (_FVH) in it")
    for offset in found:
        shell = find_shell(data, offset)
        if shell is not None:
            if not shell.startswith(pe.DOS_MAGIC):
                raise FirmwareError("the shell's PE32 section does not hold a PE image")
            return shell
    return None


def extract(data):
    """The shell's PE image taken out of a firmware file's bytes."""
    shell = shell_in(data)
    if shell is None:
        raise FirmwareError(f"no UEFI Shell in it (no file {SHELL_FILE})")
    return shell
