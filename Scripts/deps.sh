#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Makes sure the Debian packages a make target needs are installed: installs
# the missing ones when run as root, else prints the exact line and fails.
#   deps.sh build|shell|run|debug|usb|sign|check|test|lava-run|kit|fresh "ARCH ..."   (targets.py NEEDS)
#   deps.sh python       only python3, which reads the lists
# The lists come from the table of targets (Tools/targets.py), so python3 comes first.
set -eu
need=$1
arches=${2:-ia32}
here=$(dirname "$0")

# Waits for another apt-get to finish rather than failing on its lock.
apt_line() {
  echo "apt-get -o DPkg::Lock::Timeout=600 install -y$2$1"
}

# One dpkg-query for the whole list: this runs before every make target.
missing() {
  [ -n "$1" ] || { echo; return; }
  installed=" $(dpkg-query -W -f '${Package} ${db:Status-Status}\n' $1 2>/dev/null | sed -n 's/ installed$//p' |
    tr '\n' ' ') "
  found=
  for p in $1; do
    case "$installed" in *" $p "*) ;; *) found="$found $p" ;; esac
  done
  echo "$found"
}

# install " p1 p2" [" q1 q2"]: the second list without its recommends.
install() {
  lines=
  [ -z "$1" ] || lines=$(apt_line "$1" "")
  [ -z "${2:-}" ] || lines="${lines:+$lines && }$(apt_line "$2" " --no-install-recommends")"
  lines="apt-get update && $lines"
  if [ "$(id -u)" = 0 ]; then
    echo "deps: installing$1${2:-}"
    export DEBIAN_FRONTEND=noninteractive
    sh -c "$lines" >/dev/null
  else
    echo "deps: missing$1${2:-}; install them with:" >&2
    echo "  $lines" >&2
    echo "(as root)" >&2
    exit 1
  fi
}

command -v python3 >/dev/null || install " python3"
[ "$need" = python ] && exit 0
# Debian's where there is one: it starts at once where python3 on PATH is a wrapper script (pyenv's).
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
# targets.py's status passes on: 2 for an unknown need or target.
lists=$("$python" "$here/../Tools/targets.py" needs "$need" "$arches") || exit
packages=$(echo "$lists" | sed -n 1p)
lean=$(echo "$lists" | sed -n 2p)
missing=$(missing "$packages")
missing_lean=$(missing "$lean")
[ -z "$missing$missing_lean" ] || install "$missing" "$missing_lean"
