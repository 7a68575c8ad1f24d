#!/bin/sh
# sign.sh KEY CERT IMAGE OUT: a copy of IMAGE signed for Secure Boot.
# sbsign asks for the key's passphrase itself if the key has one.
set -eu
sbsign --key "$1" --cert "$2" --output "$4" "$3"
