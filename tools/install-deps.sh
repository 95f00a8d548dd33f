#!/usr/bin/env bash
# Installs what the build ("build"), the test suite ("test"), the fuzz targets
# ("fuzz") or the benchmarks ("bench") need and is missing.
# As root it uses apt-get; otherwise it names the missing packages and stops.
set -euo pipefail
what=${1:-test}

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

build_pkgs=(cmake ninja-build g++ libgtest-dev)
fuzz_pkgs=(clang libfuzzer-14-dev)
bench_pkgs=(time tar libarchive-tools faketime python3)
test_pkgs=(libarchive-tools 7zip libcdio-utils qemu-system-x86 busybox-static cpio kmod fdisk zlib1g-dev nasm isolinux syslinux-common python3 e2fsprogs faketime udftools groff-base man-db bash-completion grub-efi-amd64-bin grub-common ovmf dosfstools mtools gdisk parted)
test_pkgs+=(ffmpeg dvdauthor lsdvd libdvdread-dev)   # DVD-Video trees authored by the tests and read back by libdvdread

for p in "${build_pkgs[@]}"; do have_pkg "$p" || need+=("$p"); done
if [ "$what" = test ]; then
  for p in "${test_pkgs[@]}"; do have_pkg "$p" || need+=("$p"); done
fi
if [ "$what" = bench ]; then
  for p in "${bench_pkgs[@]}"; do have_pkg "$p" || need+=("$p"); done
fi
if [ "$what" = fuzz ]; then
  for p in "${fuzz_pkgs[@]}"; do have_pkg "$p" || need+=("$p"); done
fi
[ ${#need[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${need[*]}" >&2
  echo "Install them (for example: sudo apt-get install ${need[*]}) or run this as root." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
