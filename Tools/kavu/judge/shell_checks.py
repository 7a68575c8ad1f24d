# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The checks of what Kavu wrote on the serial line: per shell command its
four lines and its status, the tag nowhere else, how the console rendered
the line ends, and, started without the shell's script, its first lines."""
from kavu.formats import transcript
from kavu.judge import efi_status, expected
from kavu.judge.record import CheckFailed, shown


def on_serial(command_line):
    """A command line as the serial consoles echo it: EDK II's makes each
    character outside ASCII a '?', U-Boot's writes UTF-8."""
    return {command_line, "".join(c if ord(c) < 0x80 else "?" for c in command_line)}


def find_command(text, command_line):
    """(index of command_line, all commands); it must have run exactly once."""
    cmds, echoed = transcript.commands(text), on_serial(command_line)
    found = [i for i, (line, _) in enumerate(cmds) if line in echoed]
    if len(found) != 1:
        ran = ", ".join(repr(line) for line, _ in cmds[:12]) or "none"
        raise CheckFailed(f"command {command_line!r} ran {len(found)} times, expected once; commands seen: {ran}")
    return found[0], cmds


def lines(boot, command_line):
    """The command's output is Kavu's four lines, byte for byte."""
    i, cmds = find_command(boot.text, command_line)
    got = cmds[i].output
    if got != expected.EXPECTED_LINES:
        raise CheckFailed(f"{command_line!r} wrote {shown(got)}, expected {shown(expected.EXPECTED_LINES)}")


def status(boot, command_line, status_command, wanted):
    """The command right after command_line prints its %lasterror% as wanted."""
    i, cmds = find_command(boot.text, command_line)
    if i + 1 >= len(cmds):
        raise CheckFailed(f"nothing ran after {command_line!r}")
    line, out = cmds[i + 1]
    if line != status_command:
        raise CheckFailed(f"after {command_line!r} came {line!r}, expected {status_command!r}")
    if out != wanted:
        raise CheckFailed(f"{status_command!r} printed {shown(out)}{efi_status.decoded(out, boot.bits, shell=True)}, "
                          f"expected {shown(wanted)}")


def no_tag_after(boot, mark, runs=("Kavu.efi", "KavuCheck.efi")):
    """The tag is only ever in what Kavu's runs wrote: none in the shell's
    own output, before or after them, and the shell still writes after."""
    text, tag = boot.text, expected.TAG
    i, cmds = find_command(text, f'echo "{mark}"')
    after = b"".join(line.encode() + b"\r\n" + out for line, out in cmds[i:])
    if mark.encode() + b"\r\n" not in after or transcript.SHELL_BANNER not in after:
        raise CheckFailed(f"the shell wrote nothing after the runs: {shown(after)}")
    if tag in after:
        raise CheckFailed(f"the shell's own output carries the tag: {shown(after[after.find(tag) - 60:])}")
    in_runs = sum(out.count(tag) for line, out in cmds if line.split(" ")[0] in runs)
    if text.count(tag) != in_runs:
        raise CheckFailed(f"{text.count(tag)} tags in the log, {in_runs} of them in what Kavu's runs wrote")


def line_ends(boot):
    """How the serial line rendered Kavu's "\\n\\r": as sent (EDK II) or with
    each LF turned into CR LF (U-Boot); any other rendering fails."""
    raw, kavu = boot.raw, expected.LINES
    at = raw.find(kavu[0])
    if at < 0:
        raise CheckFailed(f"no {kavu[0].decode()!r} in the log")
    renderings = {expected.END: "as sent (LF CR)", b"\r" + expected.END: "each LF turned into CR LF"}
    seen = []
    for line in kavu:
        if raw[at:at + len(line)] != line:
            raise CheckFailed(f"after the first line came {shown(raw[at:at + len(line) + 8])}, "
                              f"expected {line.decode()!r}")
        at += len(line)
        end = next((e for e in sorted(renderings, key=len, reverse=True) if raw.startswith(e, at)), None)
        nxt = kavu[len(seen) + 1] if len(seen) + 1 < len(kavu) else None
        if end is None:
            raise CheckFailed(f"{line.decode()!r} ended {shown(raw[at:at + 6])}, neither LF CR nor CR LF CR")
        if nxt and not raw.startswith(nxt, at + len(end)):
            raise CheckFailed(f"after {line.decode()!r} and its end came "
                              f"{shown(raw[at + len(end):at + len(end) + 20])}, "
                              f"expected {nxt.decode()!r}")
        seen.append(end)
        at += len(end)
    if len(set(seen)) != 1:
        raise CheckFailed(f"the four lines ended differently: {', '.join(repr(e) for e in seen)}")
    return renderings[seen[0]]


def first_lines(boot):
    """The first time Kavu wrote, it wrote the four lines byte for byte."""
    text, kavu = boot.text, expected.LINES
    at = text.find(kavu[0])
    if at < 0:
        raise CheckFailed(f"no {kavu[0].decode()!r} in the log")
    got = text[at:at + len(expected.EXPECTED_LINES)]
    if got != expected.EXPECTED_LINES:
        raise CheckFailed(f"Kavu wrote {shown(got)}, expected {shown(expected.EXPECTED_LINES)}")
