#!/bin/sh
# Makes sure the Debian packages a make target needs are installed: installs
# the missing ones when run as root, else prints the exact line and fails.
#   deps.sh build|shell|run|usb|test|sign "ARCH ..."
set -eu
need=$1
arches=${2:-ia32}

# llvm: llvm-ar and llvm-ranlib for the RISC-V objects; python3: the ARM
# Machine fix and the RISC-V ELF-to-PE step.
packages="clang lld llvm cmake ninja-build make python3"
firmware=
for arch in $arches; do
  case $arch in
    ia32) firmware="$firmware qemu-system-x86 ovmf-ia32" ;;
    x64) firmware="$firmware qemu-system-x86 ovmf" ;;
    aa64) firmware="$firmware qemu-system-arm qemu-efi-aarch64" ;;
    arm) firmware="$firmware qemu-system-arm qemu-efi-arm" ;;
    # U-Boot on OpenSBI: there is no EDK II firmware for RISC-V in Debian.
    riscv64) firmware="$firmware qemu-system-misc opensbi u-boot-qemu" ;;
    *) echo "deps: unknown ARCH=$arch (ia32, x64, aa64, arm or riscv64)" >&2; exit 1 ;;
  esac
done
# Disks are built with sfdisk (fdisk) and mtools.
disks="mtools fdisk"
case $need in
  build) ;;
  # The shell is taken out of the firmware package.
  shell) packages="python3 $firmware" ;;
  run) packages="$packages python3 $firmware $disks u-boot-qemu" ;;
  usb) packages="$packages python3 $firmware $disks" ;;
  sign) packages="sbsigntool" ;;
  # The Secure Boot test signs with sbsign and boots X64's test-key firmware.
  test) packages="$packages python3 libgtest-dev libclang-rt-14-dev $firmware $disks u-boot-qemu ovmf sbsigntool openssl" ;;
  *) echo "deps: unknown need $need" >&2; exit 1 ;;
esac

missing=
for p in $packages; do
  case " $missing " in *" $p "*) continue ;; esac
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
