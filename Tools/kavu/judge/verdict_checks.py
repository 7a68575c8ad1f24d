# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The checks of the checker's verdicts: each one printed once and ok, all
of them in the checker's order with the summary, judged on U-Boot's first
start of an image where it started one more than once; and, under Secure
Boot, the summary counting the failures and LoadImage refusing the unsigned
Kavu."""
from kavu.formats import transcript
from kavu.judge import efi_status, expected
from kavu.judge.record import CheckFailed, FirstRound, FirstStart


def verdict(boot, name):
    """The checker printed one verdict for name, and it is ok."""
    first = FirstStart(boot)
    said = transcript.verdicts(first.text)
    mine = [v for v in said if v.name == name]
    if len(mine) != 1:
        raise CheckFailed(f"the checker printed {len(mine)} verdicts for {name}, expected one "
                          f"(it printed {', '.join(v.name for v in said) or 'none'})" + of_first(first))
    if mine[0].result != "ok":
        raise CheckFailed(transcript.verdict_line(name, f"FAIL {mine[0].said}").decode() + of_first(first))
    return first.note()


def of_first(first):
    """Where a failure was seen, when not in the whole log."""
    return f"; in {first.note(named=True)}" if first.note() else ""


def summary(boot):
    """Every verdict, in order, then the summary: all ok, none failed."""
    first, wanted = FirstStart(boot), expected.VERDICTS
    names = [v.name for v in transcript.verdicts(first.text)]
    if names != wanted:
        raise CheckFailed(f"the checker's verdicts were {names}, expected {wanted}" + of_first(first))
    found = transcript.SUMMARY.findall(first.text)
    if found != [(str(len(wanted)).encode(), b"0")]:
        raise CheckFailed(f"the summaries were {[f'{n.decode()} ok, {m.decode()} failed' for n, m in found]}, "
                          f"expected one: {len(wanted)} ok, 0 failed" + of_first(first))
    return first.note(named=True)


def summary_counts(boot):
    """The summary counts what the verdicts said: N ok and M failed, M of
    them FAIL lines, at least one."""
    text = FirstRound(boot).text
    found = transcript.verdicts(text)
    counted = transcript.SUMMARY.findall(text)
    if len(counted) != 1:
        raise CheckFailed(f"{len(counted)} summaries in the log, expected one")
    ok, failed = (transcript.number(n) for n in counted[0])
    fails = sum(v.result == "FAIL" for v in found)
    if (ok, failed) != (len(found) - fails, fails) or len(found) != len(expected.VERDICTS) or not failed:
        said = " ok, ".join(n.decode()[:transcript.MAX_DIGITS] for n in counted[0])  # one too long to read, cut
        raise CheckFailed(f"summary {said} failed; the checker printed {len(found)} verdicts, {fails} FAIL")


def load_refused(boot):
    """The checker's load verdict: LoadImage refused the unsigned Kavu with EFI_ACCESS_DENIED."""
    load = [v for v in transcript.verdicts(FirstRound(boot).text) if v.name == "load"]
    denied = efi_status.EFI_ERROR[boot.bits] | efi_status.EFI_ACCESS_DENIED
    want = f"LoadImage {denied:#0{boot.bits // 4 + 2}x}"
    if len(load) != 1 or (load[0].result, load[0].said) != ("FAIL", want):
        got = "; ".join(f"{v.result} {v.said}".strip() for v in load) or "no load verdict"
        said = transcript.verdict_line("load", got).decode()
        raise CheckFailed(f"{said}{efi_status.decoded(got.encode(), boot.bits)}, expected FAIL {want} "
                          f"({efi_status.EFI_ERRORS[efi_status.EFI_ACCESS_DENIED]})")
