# SPDX-License-Identifier: BSD-2-Clause-Patent
"""fuzz.sh refuses a SECONDS that libFuzzer would read as 0 (no time limit,
so make fuzz would never end) in one line, without starting the fuzzer; and
hands a good one on as -max_total_time."""
import os
import subprocess
import tempfile
import unittest

FUZZ_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz.sh")


class Seconds(unittest.TestCase):
    def run_script(self, seconds):
        with tempfile.TemporaryDirectory() as d:
            fuzzer, started = os.path.join(d, "fuzzer"), os.path.join(d, "started")
            with open(fuzzer, "w") as f:  # stands for the fuzzer: notes its arguments
                f.write(f'#!/bin/sh\necho "$@" > {started}\n')
            os.chmod(fuzzer, 0o755)
            done = subprocess.run(["sh", FUZZ_SH, fuzzer, seconds, os.path.join(d, "work"), d],
                                  capture_output=True, text=True)
            if not os.path.exists(started):
                return done, None
            with open(started) as f:
                return done, f.read().split()

    def test_refuses_what_is_not_a_number_of_seconds_above_0(self):
        for seconds in ["abc", "", "0", "000", "-5", "1.5", "10s", " 3", "3 ", "1e3", "$((2))"]:
            with self.subTest(seconds=seconds):
                done, arguments = self.run_script(seconds)
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(done.stderr, f"fuzz: SECONDS={seconds}: not a whole number of seconds above 0\n")
                self.assertIsNone(arguments)

    def test_hands_a_good_one_to_the_fuzzer(self):
        for seconds in ["1", "300", "007"]:
            with self.subTest(seconds=seconds):
                done, arguments = self.run_script(seconds)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(f"-max_total_time={seconds}", arguments)


if __name__ == "__main__":
    unittest.main()
