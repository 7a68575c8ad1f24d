#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause-Patent
# sign.sh KEY CERT IMAGE OUT: a copy of IMAGE signed for Secure Boot, at OUT
# whole or not at all: signed under a temporary name beside it, renamed when
# done, and an earlier OUT removed first, so that a failed sign (bad input
# too) leaves none.
# sbsign asks for the key's passphrase itself if the key has one.
# Exit status as every command's: 2 bad usage, 1 a failed sign, 128+N after signal N.
set -u
[ $# -eq 4 ] || { echo "sign: usage: sign.sh KEY CERT IMAGE OUT" >&2; exit 2; }
key=$1 cert=$2 image=$3 out=$4

refuse() {
  echo "sign: $*" >&2
  exit 1
}

# OUT only a regular file, links followed only to one.
real=$(readlink -f -- "$out") || refuse "$out: its folder does not exist"
if [ -e "$real" ] && [ ! -f "$real" ]; then
  refuse "$out: not a regular file; a signed image is written only to a file (new, or replacing a file)"
fi
[ -d "$(dirname -- "$real")" ] || refuse "$out: its folder does not exist"

temp= errors=
trap 'rm -f -- "$temp" "$errors"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
rm -f -- "$real" || refuse "$out: cannot remove the earlier one"
for input in "KEY=$key" "CERT=$cert" "IMAGE=$image"; do
  path=${input#*=}
  if [ -d "$path" ]; then refuse "$input: a folder, not a file"
  elif [ ! -e "$path" ]; then refuse "$input: no such file"
  elif [ ! -f "$path" ]; then refuse "$input: not a regular file"
  elif [ ! -r "$path" ]; then refuse "$input: not readable"
  fi
done
temp=$(mktemp "$(dirname -- "$real")/.$(basename -- "$real").XXXXXX.part") || refuse "$out: cannot write beside it"
chmod "$(printf %o $((0666 & ~0$(umask))))" "$temp"  # as a new file gets it, not mktemp's 0600
errors=$(mktemp) || refuse "no temporary file for sbsign's messages"
if ! sbsign --key "$key" --cert "$cert" --output "$temp" "$image" >/dev/null 2>"$errors"; then
  # One line: sbsign's own words, not OpenSSL's dump of its error stack.
  if grep -q "key values mismatch\|does not match certificate" "$errors"; then
    refuse "KEY=$key does not match CERT=$cert (not the key of that certificate)"
  fi
  why=$(grep -v '^[0-9A-F]*:error:' "$errors" | grep -v '^ *$' | head -n 1)
  refuse "$image with KEY=$key CERT=$cert: ${why:-sbsign failed}"
fi
mv -f -- "$temp" "$real" || refuse "$out: not written"
temp=
