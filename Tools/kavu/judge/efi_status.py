# SPDX-License-Identifier: BSD-2-Clause-Patent
"""EFI_STATUS values in words (UEFI 2.10, Appendix D), for failure messages:
the error codes' names, with the error bit of 32- and 64-bit targets, and
as the UEFI Shell's %lasterror% prints them."""
import re

EFI_ERROR = {32: 1 << 31, 64: 1 << 63}
EFI_UNSUPPORTED, EFI_ACCESS_DENIED = 3, 15
# The error codes of EFI_STATUS, without the error bit.
EFI_ERRORS = {1: "EFI_LOAD_ERROR", 2: "EFI_INVALID_PARAMETER", 3: "EFI_UNSUPPORTED", 4: "EFI_BAD_BUFFER_SIZE",
              5: "EFI_BUFFER_TOO_SMALL", 6: "EFI_NOT_READY", 7: "EFI_DEVICE_ERROR", 8: "EFI_WRITE_PROTECTED",
              9: "EFI_OUT_OF_RESOURCES", 10: "EFI_VOLUME_CORRUPTED", 11: "EFI_VOLUME_FULL", 12: "EFI_NO_MEDIA",
              13: "EFI_MEDIA_CHANGED", 14: "EFI_NOT_FOUND", 15: "EFI_ACCESS_DENIED", 16: "EFI_NO_RESPONSE",
              17: "EFI_NO_MAPPING", 18: "EFI_TIMEOUT", 19: "EFI_NOT_STARTED", 20: "EFI_ALREADY_STARTED",
              21: "EFI_ABORTED", 22: "EFI_ICMP_ERROR", 23: "EFI_TFTP_ERROR", 24: "EFI_PROTOCOL_ERROR",
              25: "EFI_INCOMPATIBLE_VERSION", 26: "EFI_SECURITY_VIOLATION", 27: "EFI_CRC_ERROR", 28: "EFI_END_OF_MEDIA",
              31: "EFI_END_OF_FILE", 32: "EFI_INVALID_LANGUAGE", 33: "EFI_COMPROMISED_DATA", 35: "EFI_HTTP_ERROR"}
HEX = re.compile(rb"0x[0-9A-Fa-f]+")


def status_name(value, bits, shell=False):
    """What a status value means, in words, or None. shell: as the UEFI
    Shell's %lasterror% prints it, whose %x keeps only the low 32 bits, so
    that on 64-bit targets an error shows without its error bit."""
    if value == 0:
        return "EFI_SUCCESS"
    error = EFI_ERROR[bits]
    if value & error and value & ~error in EFI_ERRORS:
        return EFI_ERRORS[value & ~error]
    if shell and bits == 64 and value in EFI_ERRORS:
        return (f"the low 32 bits of {EFI_ERRORS[value]} ({error | value:#x}), as the shell's %lasterror% prints it "
                "on a 64-bit target")
    return None


def decoded(data, bits, shell=False):
    """" (0x15: what it means; ...)" for the status values in data, or ""."""
    said = [f"{m.group().decode()}: {name}" for m in HEX.finditer(bytes(data))
            if (name := status_name(int(m.group(), 16), bits, shell))]
    return f" ({'; '.join(said)})" if said else ""
