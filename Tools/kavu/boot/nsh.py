# SPDX-License-Identifier: BSD-2-Clause-Patent
"""UEFI Shell scripts. The shell reads a script as UCS-2 when it starts with
the byte-order mark, so a command line may hold any character the shell can
take; lines end CR LF."""

BOM = "\ufeff"


def unbalanced(line):
    """Whether a quote of line stays open: the shell's ^ takes the next
    character as it is, and # outside quotes starts a comment."""
    quoted, escaped = False, False
    for c in line:
        if escaped:
            escaped = False
        elif c == "^":
            escaped = True
        elif c == '"':
            quoted = not quoted
        elif c == "#" and not quoted:
            break
    return quoted


def script(lines):
    """The bytes of a script of lines, UCS-2 little-endian."""
    text = BOM + "".join(line + "\r\n" for line in lines)
    if any(ord(c) > 0xFFFF for c in text):
        raise ValueError("a character outside UCS-2 cannot go in a shell script")
    if any(c in "\r\n" for line in lines for c in line):
        raise ValueError("a script line must be one line")
    if any(unbalanced(line) for line in lines):
        raise ValueError('an unbalanced " (the shell would stop the script there): close it, or write it as ^"')
    return text.encode("utf-16-le")
