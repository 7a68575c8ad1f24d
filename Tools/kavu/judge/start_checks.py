# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The checks of starts by a boot manager: Kavu started without the shell
writes only its no-shell line and the boot manager reports Unsupported
(EDK II's) or its low bits (U-Boot's); under Secure Boot the signed Kavu
runs and the unsigned one is refused; the shell that ran came from the
disk's boot file."""
from kavu.formats import transcript
from kavu.judge import efi_status, expected
from kavu.judge.record import CheckFailed, FirstRound, shown


def bds_verdict(text, option):
    """What EDK II's boot manager said of option after starting it."""
    for m in transcript.BDS_FAILED.finditer(text):
        if m.group(2) == option:
            return m.group(1).decode(), m.group(3).decode(errors="replace")
    return None


def no_shell_line(boot):
    """Started by EDK II's boot manager, Kavu writes only its no-shell line,
    and the boot manager reports Unsupported."""
    text, line = boot.text, expected.NO_SHELL_LINE
    if expected.TEST_OF in text:
        raise CheckFailed(f"Kavu wrote a test line without a shell: {shown(text[text.find(expected.TEST_OF) - 20:])}")
    if text.count(line) != 1:
        raise CheckFailed(f"Kavu's no-shell line is in the log {text.count(line)} times, expected once")
    mine = text.find(line)
    started = list(transcript.STARTING.finditer(text[:mine]))
    if not started:
        raise CheckFailed("the boot manager started nothing before Kavu's line")
    option = started[-1].group(1)
    said, unsupported = bds_verdict(text[mine:], option), transcript.BDS_UNSUPPORTED.decode()
    if said != ("start", unsupported):
        raise CheckFailed(f"the boot manager said of {option.decode()}: {said and ' '.join(said) or 'nothing'}; "
                          f"expected: failed to start, {unsupported}")
    return unsupported


def uboot_no_shell_line(boot):
    """Started by U-Boot's distro boot, Kavu writes only its no-shell line,
    and U-Boot reports the status's low bits, 3 for EFI_UNSUPPORTED."""
    text, unsupported = boot.text, efi_status.EFI_UNSUPPORTED
    if expected.TEST_OF in text:
        raise CheckFailed("Kavu wrote a test line without a shell")
    found, mine = text.find(transcript.UBOOT_FOUND), text.find(expected.NO_SHELL_LINE)
    if not 0 <= found < mine:
        raise CheckFailed("U-Boot did not start the removable-media file, or Kavu did not say that it needs the shell")
    said = transcript.UBOOT_APP_FAILED.search(text, mine)
    value = transcript.number(said.group(1)) if said else None
    if value != unsupported:
        low = f" (the low bits of {efi_status.EFI_ERRORS.get(value, 'no EFI error')})" if said else ""
        raise CheckFailed(f"U-Boot reported {said.group(0)[:60].decode() if said else 'nothing'}{low}, "
                          f"expected r = {unsupported} ({efi_status.EFI_ERRORS[unsupported]})")
    return f"r = {unsupported}"


def signed_kavu_runs(boot):
    """Under Secure Boot the signed Kavu as a boot file is loaded and runs:
    its no-shell line, then Unsupported."""
    return no_shell_line(FirstRound(boot))


def unsigned_kavu_refused(boot):
    """Under Secure Boot the boot manager refuses to load the unsigned Kavu,
    so it never writes: the one no-shell line is the signed one's."""
    text = FirstRound(boot).text
    said = [m.group(3) for m in transcript.BDS_FAILED.finditer(text) if m.group(1) == b"load"]
    if said.count(transcript.BDS_ACCESS_DENIED) != 1:
        failures = [s.decode(errors="replace") for s in said]
        raise CheckFailed(f"the boot manager's load failures: {failures or 'none'}, "
                          f"expected one {transcript.BDS_ACCESS_DENIED.decode()}")
    if text.count(expected.NO_SHELL_LINE) > 1:
        raise CheckFailed("the unsigned Kavu ran")


def boot_file_started(boot):
    """The shell that ran came from the disk's boot file: the boot manager's
    last start before the shell's banner is a disk's, not the shell in the
    firmware's own volume (an FvFile)."""
    text = boot.text
    banner = text.find(transcript.SHELL_BANNER)
    if banner < 0:
        raise CheckFailed("no shell started")
    started = list(transcript.STARTING.finditer(text[:banner]))
    if not started:
        raise CheckFailed("the boot manager started nothing before the shell")
    option, name, path = started[-1].groups()
    if transcript.FV_FILE in path:
        raise CheckFailed(f"the firmware started its own shell: {option.decode()} {name.decode(errors='replace')!r} "
                          f"from {path.decode(errors='replace')}")
