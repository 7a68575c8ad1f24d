#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause-Patent
# ctest_names.sh CTEST: every test's name is at most 100 characters, so that
# ctest's lines and CI's reports show it whole; prints those that are longer.
"$1" -N | sed -n 's/^ *Test *#[0-9]*: //p' | awk '
  length($0) > 100 { print length($0) " characters: " $0; long = 1 }
  END { if (NR < 100) { print "ctest listed only " NR " tests"; exit 1 } exit long }'
