# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Patterns found in a growing log (kavu.formats.growing), and the watch
loop and console that search with them: a log fed a chunk at a time finds
what a search of the whole log finds, and a hostile log (marks repeated
over 660 KB) costs searches of what arrived, not of the whole log on
every chunk."""
import io
import os
import re
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "Tools"))
from kavu.boot import console, watch  # noqa: E402
from kavu.formats import growing, transcript  # noqa: E402
from kavu.judge import checks, scenarios  # noqa: E402
from kavu.model import firmwares  # noqa: E402

CHUNK = 4096  # what the console reads at most at a time
HOSTILE = 660_000  # bytes of repeated marks


class Counted:
    """A pattern that counts the bytes it was asked to search."""

    def __init__(self, pattern):
        self.pattern, self.searched, self.calls = re.compile(pattern, re.S), 0, 0

    def search(self, log, pos=0, endpos=None):
        endpos = len(log) if endpos is None else endpos
        self.searched += max(0, endpos - pos)
        self.calls += 1
        return self.pattern.search(log, pos, endpos)


def chunks(log, size=CHUNK):
    return [log[i:i + size] for i in range(0, len(log), size)]


def fed(finder, log, size=CHUNK):
    """(what finder found when the log came in chunks of size, the log's length then)."""
    grown = bytearray()
    for chunk in chunks(log, size):
        grown.extend(chunk)
        found = finder.search(grown)
        if found:
            return found, len(grown)
    return None, len(grown)


def marks(mark, size=HOSTILE):
    return mark * (size // len(mark))


class Finders(unittest.TestCase):
    def test_found_as_a_search_of_the_whole_log_would(self):
        pause = re.escape(transcript.PAUSE)
        screen = re.escape(checks.SCREEN_MARK) + rb"\r*\n"
        rows = [  # (what to find, the regex it stands for, a log)
            (growing.InOrder(screen, pause), screen + rb".*?" + pause,
             b"x" * 5000 + b"== screen\r\n" + b"y" * 9000 + transcript.PAUSE + b"tail"),
            (growing.InOrder(screen, pause), screen + rb".*?" + pause, b"== screen\r\nno pause\r\n" * 900),
            (growing.InOrder(rb"ab", rb"cd"), rb"ab.*?cd", b"cd ab ab " * 3000 + b"cd"),
            (growing.AllOf(rb"one", rb"two"), rb"\A(?=.*?one)(?=.*?two)", b"-" * 8000 + b"two" + b"-" * 9000 + b"one"),
            (growing.AllOf(rb"one", rb"two"), rb"\A(?=.*?one)(?=.*?two)", b"one" + b"-" * 20000),
            (transcript.SUMMARY_SEEN, transcript.SUMMARY_SEEN.pattern,
             b"\r\n" * 3000 + transcript.summary_line(28, 1) + b"\r\r\n"),
        ]
        for wanted, regex, log in rows:
            regex = re.compile(regex, re.S)
            for size in (1, 7, CHUNK, len(log)):
                with self.subTest(regex=regex.pattern[:40], size=size):
                    whole = regex.search(log)
                    found, at = fed(growing.finder(wanted), log, size)
                    self.assertEqual(found is None, whole is None)
                    if found and not isinstance(wanted, growing.AllOf):  # a lookahead matches empty
                        self.assertEqual(found, (whole.start(), whole.end()))
                    if found:  # found as soon as it was there, not later
                        self.assertIsNone(regex.search(log[:at - size]) if at > size else None)

    def test_searches_go_on_from_where_they_stopped(self):
        # The old searches looked at the whole log again on every chunk:
        # 660 KB of marks cost a boot 141 s, a search holding off SIGTERM.
        for mark in (b"== screen\r\n", checks.NO_SHELL_LINE, b"Script Error"):
            parts = [Counted(re.escape(mark) + rb"\r*\n"), Counted(re.escape(transcript.PAUSE))]
            log = marks(mark)
            with self.subTest(mark=mark):
                found, _ = fed(growing.InOrder(*parts).finder(), log)
                self.assertIsNone(found)
                searched = sum(p.searched for p in parts)
                self.assertLessEqual(searched, len(log) + len(chunks(log)) * (growing.REACH + CHUNK))

    def test_the_scenarios_patterns_search_a_part_at_a_time(self):
        # What ends a boot or waits for its screen: no lookahead or .*?
        # over the whole log (EDK2_BOOTMGR_DONE took 44.5 s a poll).
        for wanted in (scenarios.EDK2_BOOTMGR_DONE, transcript.UBOOT_BOOT_OVER, checks.PAUSED,
                       scenarios.screen_wait()):
            with self.subTest(wanted=type(wanted).__name__):
                self.assertIsInstance(wanted, (growing.InOrder, growing.AllOf))
        log = bytearray(marks(checks.NO_SHELL_LINE))
        self.assertIsNone(scenarios.EDK2_BOOTMGR_DONE.search(log))
        log += b"BdsDxe: failed to start Boot0001 \"x\" from y: Unsupported\r\n"
        # Not yet: platform recovery may start Kavu once more, with no word.
        self.assertIsNone(scenarios.EDK2_BOOTMGR_DONE.search(log))
        log += checks.NO_SHELL_LINE + b"BdsDxe: No bootable option or device was found.\r\n"
        self.assertTrue(scenarios.EDK2_BOOTMGR_DONE.search(log))

    def test_a_finder_is_a_fresh_one_each_time(self):
        # The same stop pattern serves boots at once and a second boot
        # after a stall: what one found is not another's.
        wanted = growing.InOrder(rb"a", rb"b")
        first = wanted.finder()
        self.assertTrue(first.search(b"ab"))
        self.assertIsNone(wanted.finder().search(b"xx"))
        self.assertIsNone(growing.finder(wanted, 2).search(b"abab"[:3]))
        self.assertEqual(growing.finder(wanted, 2).search(b"abab"), (2, 4))


class FakeProc:
    """What the console and the watch loop use of QEMU's process."""

    def __init__(self, output=b""):
        self.stdout = io.BufferedReader(io.BytesIO(output), CHUNK)
        self.stdin = io.BytesIO()


class Watching(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def watch(self, stop_at=None, screens=(), proc=None):
        firmware = firmwares.Firmware(alive=b"BdsDxe: ")
        return watch.Watch(proc or FakeProc(), firmware, self.dir.name, os.path.join(self.dir.name, "serial.log"), 60,
                           stop_at, screens=screens)

    def play(self, run, *logs):
        """The logs as the console brings them, one after another: each
        chunk, then a poll."""
        outcomes = set()
        for chunk in (c for log in logs for c in chunks(log)):
            run.console.log.extend(chunk)
            run.on_chunk(chunk)
            outcomes.add(run.gone_wrong(1.0))
        return outcomes

    def test_a_hostile_log_is_searched_a_bounded_number_of_bytes(self):
        rows = [  # (the log, its verdict)
            (marks(b"== screen\r\n"), {None}),
            (marks(checks.NO_SHELL_LINE), {None}),
            (marks(transcript.COUNTDOWN_LINE + b"\r"), {None}),
            (marks(b"BdsDxe: x\r\n") + b"kavu-check: summary: 1 ok, 0 failed\r\n", {None, "done"}),
            (marks(b"BdsDxe: x\r\n") + b"Script Error Status: bad\r\n",
             {None, "script error: Script Error Status: bad"}),
        ]
        for log, outcomes in rows:
            with self.subTest(log=log[:24], size=len(log)):
                stop, screen = Counted(transcript.SUMMARY_SEEN.pattern), Counted(rb"Enter 'q'")
                run = self.watch(stop, [(screen, os.path.join(self.dir.name, "screen.png"))])
                self.assertEqual(self.play(run, log), outcomes)
                bound = len(log) + len(chunks(log)) * (growing.REACH + CHUNK)
                self.assertLessEqual(stop.searched, bound)
                self.assertLessEqual(screen.searched, bound)
                run.console.file.close()

    def test_the_countdown_is_looked_for_in_what_is_new(self):
        # One key per countdown line, none after the prompt, however long the log.
        run = self.watch()
        self.play(run, marks(b"BdsDxe: x\r\n", 200_000), transcript.COUNTDOWN_LINE,
                  b"\x1b[12;01H" + transcript.COUNTDOWN_LINE, b"\r\nFS0:\\> ",
                  marks(transcript.COUNTDOWN_LINE[:-1] + b"\r\n", 100_000))
        self.assertEqual(run.console.proc.stdin.getvalue(), b"  ")
        self.assertTrue(run.countdown_over)
        run.console.file.close()

    def test_the_dialog_is_answered_from_what_is_new(self):
        log = marks(b"U-Boot x\r\n", 300_000) + b"Hit any ke" + b"y to stop autoboot" + marks(b"=> x\r\n", 9000)
        proc = FakeProc(log)
        shell = console.Console(proc, os.path.join(self.dir.name, "serial.log"), [(b"stop autoboot", b"\x03"),
                                                                                  (b"=> ", b"go\r")])
        shell.pump()
        self.assertEqual(proc.stdin.getvalue(), b"\x03go\r")
        self.assertEqual(bytes(shell.log), log)
        proc = FakeProc(log)
        shell = console.Console(proc, os.path.join(self.dir.name, "serial.log"), [(b"never shown", b"x")])
        shell.pump()
        self.assertGreaterEqual(shell.looked, len(log) - len(b"never shown"), "the next look starts at the end")
        self.assertEqual(proc.stdin.getvalue(), b"")


if __name__ == "__main__":
    unittest.main()
