# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Every check this project knows, in one place for the scenarios and the
commands, with what they expect and the kept boot they read. Each check
reads what a boot left (record.Boot: its serial log, escape sequences left
out, its screen, files on its disks), returns a note (or None) when it
passes and raises CheckFailed with what was seen when it does not. They
live by what they read: shell_checks (Kavu's lines and status per shell
command), verdict_checks (the checker's verdicts), start_checks (starts by
a boot manager), file_checks and screen_checks; what they expect is in
expected, the kept boot in record, the serial line's screen in terminal."""
from kavu.formats.transcript import verdicts
from kavu.judge.expected import (END, EXPECTED_LINES, GLYPHS, GLYPHS_TEXT, LINES, NO_SHELL_LINE, TAG, TEST_OF,
                                 VERDICTS, checker_verdicts)
from kavu.judge.file_checks import disks_untouched, files_untouched, result_file, sha256
from kavu.judge.record import SCREEN_PNG, Boot, CheckFailed, FirstRound, Skipped
from kavu.judge.screen_checks import screen_is_serial, screen_lines, screen_no_tag_after
from kavu.judge.shell_checks import first_lines, line_ends, lines, no_tag_after, status
from kavu.judge.start_checks import (boot_file_started, no_shell_line, signed_kavu_runs, uboot_no_shell_line,
                                     unsigned_kavu_refused)
from kavu.judge.terminal import PAUSED, SCREEN_MARK, serial_rows
from kavu.judge.verdict_checks import load_refused, summary, summary_counts, verdict

__all__ = ["verdicts", "END", "EXPECTED_LINES", "GLYPHS", "GLYPHS_TEXT", "LINES", "NO_SHELL_LINE", "TAG", "TEST_OF",
           "VERDICTS", "checker_verdicts", "disks_untouched", "files_untouched", "result_file", "sha256",
           "SCREEN_PNG", "Boot", "CheckFailed", "FirstRound", "Skipped", "screen_is_serial", "screen_lines",
           "screen_no_tag_after", "first_lines", "line_ends", "lines", "no_tag_after", "status", "boot_file_started",
           "no_shell_line", "signed_kavu_runs", "uboot_no_shell_line", "unsigned_kavu_refused", "PAUSED",
           "SCREEN_MARK", "serial_rows", "load_refused", "summary", "summary_counts", "verdict"]
