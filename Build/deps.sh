#!/bin/sh
# Makes sure the Debian packages a make target needs are installed: installs
# the missing ones when run as root, else prints the exact line and fails.
#   deps.sh build|shell|run|usb|sign|check|test "ARCH ..."
#   deps.sh python       only python3, which reads the lists
# The lists come from Tools/targets.py, so python3 comes first.
set -eu
need=$1
arches=${2:-ia32}
here=$(dirname "$0")

# Waits for another apt-get to finish rather than failing on its lock.
apt_line() {
  echo "apt-get update && apt-get -o DPkg::Lock::Timeout=600 install -y$1"
}

install() {
  line=$(apt_line "$1")
  if [ "$(id -u)" = 0 ]; then
    echo "deps: installing$1"
    export DEBIAN_FRONTEND=noninteractive
    sh -c "$line" >/dev/null
  else
    echo "deps: missing$1; install them with:" >&2
    echo "  $line" >&2
    echo "(as root)" >&2
    exit 1
  fi
}

command -v python3 >/dev/null || install " python3"
[ "$need" = python ] && exit 0
packages=$(python3 "$here/../Tools/targets.py" packages "$need" "$arches") || exit 1

missing=
for p in $packages; do
  dpkg-query -W -f '${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing="$missing $p"
done
[ -z "$missing" ] || install "$missing"
