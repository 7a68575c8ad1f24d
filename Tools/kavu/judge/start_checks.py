# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The checks of starts by a boot manager: Kavu started without the shell
writes only its no-shell line and the boot manager reports Unsupported
(EDK II's) or its low bits (U-Boot's); under Secure Boot the signed Kavu
runs and the unsigned one is refused; the shell that ran came from the
disk's boot file."""
from kavu.formats import transcript
from kavu.judge import efi_status, expected
from kavu.judge.record import CheckFailed, FirstRound, shown, starts, starts_said


def bds_verdict(text, option):
    """What EDK II's boot manager said of option after starting it."""
    for m in transcript.BDS_FAILED.finditer(text):
        if m.group(2) == option:
            return m.group(1).decode(), m.group(3).decode(errors="replace")
    return None


def no_shell_line(boot):
    """Started by EDK II's boot manager, Kavu writes only its no-shell line,
    and the boot manager reports Unsupported: judged on its first start (the
    first round of boot options); says how many starts the log shows."""
    whole, line = boot.text, expected.NO_SHELL_LINE
    if expected.TEST_OF in whole:
        raise CheckFailed(f"Kavu wrote a test line without a shell: {shown(whole[whole.find(expected.TEST_OF) - 20:])}")
    text = FirstRound(boot).text
    if text.count(line) != 1:
        raise CheckFailed(f"Kavu's no-shell line is in the boot manager's first round {text.count(line)} times, "
                          "expected once")
    mine = text.find(line)
    started = list(transcript.STARTING.finditer(text[:mine]))
    if not started:
        raise CheckFailed("the boot manager started nothing before Kavu's line")
    option = started[-1].group(1)
    said, unsupported = bds_verdict(text[mine:], option), transcript.BDS_UNSUPPORTED.decode()
    if said != ("start", unsupported):
        raise CheckFailed(f"the boot manager said of {option.decode()}: {said and ' '.join(said) or 'nothing'}; "
                          f"expected: failed to start, {unsupported}")
    more = whole.count(line) - 1  # with no word from the boot manager: its platform recovery's
    later = f": {option.decode()}, then {more} by platform recovery" if more else ""
    return f"{unsupported}; {starts(more + 1)}{later}"


def uboot_no_shell_line(boot):
    """Started by U-Boot (2023.01's distro boot, 2025.01's bootflow or its
    EFI boot manager), Kavu writes only its no-shell line, and U-Boot
    reports the status's low bits, 3 for EFI_UNSUPPORTED: judged on the
    first start; says how many starts the log shows, and by whom."""
    text, unsupported = boot.text, efi_status.EFI_UNSUPPORTED
    if expected.TEST_OF in text:
        raise CheckFailed("Kavu wrote a test line without a shell")
    started = transcript.uboot_starts(text)
    mine = text.find(expected.NO_SHELL_LINE)
    if not started or not 0 <= started[0].end <= mine:
        raise CheckFailed("U-Boot started no image before Kavu's no-shell line, or Kavu did not write it"
                          + (f" (its first start: {started[0].named!r}, by {started[0].by})" if started else ""))
    first = text[:started[1].start] if len(started) > 1 else text
    if first.count(expected.NO_SHELL_LINE) != 1:
        raise CheckFailed(f"Kavu's no-shell line is in the first start's output {first.count(expected.NO_SHELL_LINE)} "
                          "times, expected once")
    said = transcript.UBOOT_APP_FAILED.search(first, mine)
    value = transcript.number(said.group(1)) if said else None
    if value != unsupported:
        low = f" (the low bits of {efi_status.EFI_ERRORS.get(value, 'no EFI error')})" if said else ""
        raise CheckFailed(f"U-Boot reported {said.group(0)[:60].decode() if said else 'nothing'}{low}, "
                          f"expected r = {unsupported} ({efi_status.EFI_ERRORS[unsupported]})")
    return f"r = {unsupported}; {starts_said(started)}"


def signed_kavu_runs(boot):
    """Under Secure Boot the signed Kavu as a boot file is loaded and runs:
    its no-shell line, then Unsupported."""
    return no_shell_line(boot)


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
