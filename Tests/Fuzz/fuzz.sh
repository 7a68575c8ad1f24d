#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause-Patent
# fuzz.sh FUZZER SECONDS WORKDIR SEEDS [SEED]
# Fuzzes for SECONDS, keeping new inputs in WORKDIR/corpus and crashes in
# WORKDIR. With SEED, the corpus starts again from SEEDS only, so that the
# run is repeatable.
set -eu
fuzzer=$1 seconds=$2 work=$3 seeds=$4 seed=${5:-}
# libFuzzer reads anything but digits as 0, and 0 as no time limit at all
# (the last pattern: digits with no nonzero one).
case $seconds in ''|*[!0-9]*|"${seconds%%[1-9]*}") echo "fuzz: SECONDS=$seconds: not a whole number of seconds above 0" >&2; exit 2 ;; esac
[ -n "$seed" ] && rm -rf "$work/corpus"
mkdir -p "$work/corpus"
exec "$fuzzer" -max_total_time="$seconds" ${seed:+-seed="$seed"} -max_len=512 \
  -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus" "$seeds"
