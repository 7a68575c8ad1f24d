#!/bin/sh
# Makes sure the Debian packages a make target needs are installed: installs
# the missing ones when run as root, else prints the exact line and fails.
#   deps.sh build|run|test ARCH
set -eu
need=$1
arch=${2:-ia32}

packages="clang lld cmake ninja-build make"
case $arch in
  ia32) firmware="qemu-system-x86 ovmf-ia32" ;;
  *) echo "deps: unknown ARCH=$arch" >&2; exit 1 ;;
esac
case $need in
  build) ;;
  run) packages="$packages python3 $firmware" ;;
  test) packages="$packages python3 libgtest-dev libclang-rt-14-dev qemu-system-x86 ovmf-ia32" ;;
  *) echo "deps: unknown need $need" >&2; exit 1 ;;
esac

missing=
for p in $packages; do
  dpkg-query -W -f '${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

line="apt-get update && apt-get install -y$missing"
if [ "$(id -u)" = 0 ]; then
  echo "deps: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  sh -c "$line" >/dev/null
else
  echo "deps: missing$missing; install them with:" >&2
  echo "  $line" >&2
  echo "(as root)" >&2
  exit 1
fi
