#!/bin/sh
# fuzz.sh FUZZER SECONDS WORKDIR SEEDS [SEED]
# Fuzzes for SECONDS, keeping new inputs in WORKDIR/corpus and crashes in
# WORKDIR. With SEED, the corpus starts again from SEEDS only, so that the
# run is repeatable.
set -eu
fuzzer=$1 seconds=$2 work=$3 seeds=$4 seed=${5:-}
[ -n "$seed" ] && rm -rf "$work/corpus"
mkdir -p "$work/corpus"
exec "$fuzzer" -max_total_time="$seconds" ${seed:+-seed="$seed"} -max_len=512 \
  -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus" "$seeds"
