#!/usr/bin/env bash
# Sun boot labels read by independent parsers: fdisk on the host and the Linux kernel's Sun and
# PC/Solaris-x86 partition parsers under qemu see the sparc partitions, the PC partition and its
# Solaris slices where the layout puts them (whole cylinders of 640 blocks behind the ISO 9660 data),
# the boot partitions hold the boot images, and -generic-boot fills the system area with the file.
set -uo pipefail
QUARROW=${1:?usage: test_sunboot_partitions.sh QUARROW_BINARY [WORKDIR]}
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/kernel.sh"
. "$here/lib/common.sh"

work=$WORKDIR/sunboot_partitions
rm -rf "$work" && mkdir -p "$work/src" || exit 1
require_image_writer "$work"
echo "data on the ISO 9660 side" >"$work/src/readme.txt"
head -c 400000 /dev/urandom >"$work/src/filler.bin"
# 300000 bytes take one cylinder (640 blocks), 700000 bytes three (1920 blocks).
head -c 300000 /dev/urandom >"$work/a.img"
head -c 700000 /dev/urandom >"$work/b.img"
head -c 40000 /dev/urandom >"$work/long.gen"
head -c 5000 /dev/urandom >"$work/short.gen"

make_image() {  # make_image NAME OPTIONS...: the image and its messages
    local name=$1
    shift
    "$QUARROW" "$@" -o "$work/$name.iso" "$work/src" >"$work/$name.out" 2>"$work/$name.err" ||
        fail "$name: quarrow $* ended with status $?: $(tail -n 1 "$work/$name.err")"
}
make_image sparc -B "$work/a.img,$work/b.img" -sparc-label "quarrow sparc test"
make_image repeat -B "$work/a.img,..."
make_image x86 -sunx86-boot "$work/a.img,,,$work/b.img"
make_image nopad -no-pad -B "$work/a.img"
make_image generic -G "$work/long.gen"
make_image genshort -G "$work/short.gen"
make_image gensparc -G "$work/long.gen" -B "$work/a.img"
[ $status -eq 0 ] || exit $status

# The ISO 9660 data ends where the same run without boot partitions ends; c0 is that in cylinders.
iso_sectors=$("$QUARROW" -quiet -no-pad -print-size "$work/src" 2>/dev/null)
c0=$(( (iso_sectors + 159) / 160 ))
iso_blocks=$((c0 * 640))
sectors() { echo $(( $(stat -c %s "$1") / 2048 )); }

# Image sizes: whole ISO 9660 cylinders, the boot partitions, then 150 sectors of padding.
[ "$(sectors "$work/sparc.iso")" = $((c0 * 160 + (640 + 1920) / 4 + 150)) ] ||
    fail "sparc: $(sectors "$work/sparc.iso") sectors, expected $((c0 * 160 + 640 + 150))"
[ "$(sectors "$work/nopad.iso")" = $((c0 * 160 + 160)) ] ||
    fail "nopad: $(sectors "$work/nopad.iso") sectors, expected $((c0 * 160 + 160))"
grep -q "^Total extents including sparc boot = $((c0 * 160 + 640))\$" "$work/sparc.err" ||
    fail "sparc: no or wrong 'Total extents including sparc boot' line: $(grep Total "$work/sparc.err")"

# fdisk on the host: "START SECTORS" per partition, and no complaint about the label.
fdisk_parts() {
    LC_ALL=C fdisk -l -o Device,Start,Sectors "$1" 2>"$1.fdisk.err" | awk -v d="$1" 'index($1, d) == 1 {print $2, $3}'
}
expect_fdisk() {  # expect_fdisk NAME LABEL_TYPE "START SECTORS"...
    local name=$1 type=$2 got want
    shift 2
    got=$(fdisk_parts "$work/$name.iso")
    want=$(printf '%s\n' "$@")
    [ "$got" = "$want" ] || fail "$name: fdisk sees partitions '$(echo $got)', expected '$(echo $want)'"
    LC_ALL=C fdisk -l "$work/$name.iso" 2>&1 | grep "^Disklabel type: $type\$" >/dev/null || fail "$name: fdisk sees no $type label"
    [ -s "$work/$name.iso.fdisk.err" ] && fail "$name: fdisk complains: $(cat "$work/$name.iso.fdisk.err")"
}
if command -v fdisk >/dev/null; then
    expect_fdisk sparc sun "0 $iso_blocks" "$iso_blocks 640" "$((iso_blocks + 640)) 1920"
    expect_fdisk repeat sun "0 $iso_blocks" "$iso_blocks 640" "$iso_blocks 640" "$iso_blocks 640" \
        "$iso_blocks 640" "$iso_blocks 640" "$iso_blocks 640" "$iso_blocks 640"
    expect_fdisk nopad sun "0 $iso_blocks" "$iso_blocks 640"
    # fdisk shows the PC partition; the Solaris slices inside it are the kernel's to read.
    expect_fdisk x86 dos "1 $((iso_blocks + 640 + 1920 - 1))"
    expect_fdisk gensparc sun "0 $iso_blocks" "$iso_blocks 640"
else
    echo "NOTE: fdisk is missing; only the kernel reads the labels"
fi

# -generic-boot: the system area is the file's first 32 KiB, zero-padded; with a Sun label the
# label's 512 bytes lie over the file's first ones.
cmp -s -n 32768 "$work/generic.iso" "$work/long.gen" || fail "generic: the system area is not the file's first 32 KiB"
cmp -s -n 5000 "$work/genshort.iso" "$work/short.gen" || fail "genshort: the system area does not start with the file"
[ "$(head -c 32768 "$work/genshort.iso" | tail -c 27768 | tr -d '\0' | wc -c)" = 0 ] ||
    fail "genshort: the system area is not zero behind the file"
cmp -s -n 32256 <(tail -c +513 "$work/gensparc.iso") <(tail -c +513 "$work/long.gen") ||
    fail "gensparc: bytes 512-32767 are not the file's"
[ "$(sectors "$work/generic.iso")" = $((iso_sectors + 150)) ] || fail "generic: the image is not just the ISO 9660 image"
[ $status -eq 0 ] || exit $status

kernel_prepare || skip "the kernel harness cannot run here (see above)"
a_sum=$(sha256sum <"$work/a.img" | cut -d' ' -f1)
b_sum=$(sha256sum <"$work/b.img" | cut -d' ' -f1)
cat >"$work/guest.sh" <<'GUEST'
# Partitions are added while the disk is registered; wait until the expected ones are there.
wait_parts() {
    local i=0
    while [ $i -lt 100 ] && [ ! -e "/sys/block/$1/$1$2" ]; do sleep 0.05; i=$((i + 1)); done
}
parts() {
    local d=$1 p
    for p in /sys/block/$d/$d[0-9]*; do echo "${p##*/$d} $(cat "$p/start") $(cat "$p/size")"; done | sort -n
}
n=1
for last in 3 8 8 2; do
    d=$(disk $n); d=${d#/dev/}
    wait_parts "$d" "$last"
    section "parts:$n" parts "$d"
    n=$((n + 1))
done
section proc cat /proc/partitions
section sparc.a sh -c "head -c 300000 /dev/vda2 | sha256sum"
section sparc.b sh -c "head -c 700000 /dev/vda3 | sha256sum"
section x86.a sh -c "head -c 300000 /dev/vdc5 | sha256sum"
section x86.b sh -c "head -c 700000 /dev/vdc8 | sha256sum"
mount_disk 1 /mnt/sparc -t iso9660 -o ro
section sparc.ls ls -1 /mnt/sparc
mount_disk 3 /mnt/x86 -t iso9660 -o ro
section x86.ls ls -1 /mnt/x86
GUEST
kernel_run_script "$work/guest.sh" "$work/console.log" "$work/sparc.iso" "$work/repeat.iso" "$work/x86.iso" \
    "$work/nopad.iso" || { echo "FAIL: the guest did not run"; exit 1; }

expect_parts() {  # expect_parts N NAME "PART START SIZE"...
    local n=$1 name=$2 got want
    shift 2
    got=$(kernel_section "$work/console.log" "parts:$n") || fail "$name: no partition listing"
    want=$(printf '%s\n' "$@")
    [ "$got" = "$want" ] || fail "$name: the kernel sees '$(echo $got)', expected '$(echo $want)'"
}
expect_parts 1 sparc "1 0 $iso_blocks" "2 $iso_blocks 640" "3 $((iso_blocks + 640)) 1920"
expect_parts 2 repeat "1 0 $iso_blocks" "2 $iso_blocks 640" "3 $iso_blocks 640" "4 $iso_blocks 640" \
    "5 $iso_blocks 640" "6 $iso_blocks 640" "7 $iso_blocks 640" "8 $iso_blocks 640"
# The PC partition from block 1, then the Solaris slices s0 (boot image 0), s1 (ISO 9660 data),
# s2 (whole disk) and s3 (boot image 3), their starts relative to the PC partition's block 1.
whole=$((iso_blocks + 640 + 1920))
expect_parts 3 x86 "1 1 $((whole - 1))" "5 $iso_blocks 640" "6 1 $iso_blocks" "7 1 $whole" \
    "8 $((iso_blocks + 640)) 1920"
expect_parts 4 nopad "1 0 $iso_blocks" "2 $iso_blocks 640"
check_sum() {  # check_sum SECTION HASH
    local got
    got=$(kernel_section "$work/console.log" "$1") || { fail "$1: the partition could not be read"; return; }
    [ "${got%% *}" = "$2" ] || fail "$1: the partition does not hold the boot image"
}
check_sum sparc.a "$a_sum"
check_sum sparc.b "$b_sum"
check_sum x86.a "$a_sum"
check_sum x86.b "$b_sum"
for name in sparc x86; do
    [ "$(kernel_section "$work/console.log" $name.ls | tr '\n' ' ')" = "filler.bin readme.txt " ] ||
        fail "$name: the ISO 9660 side does not mount with its files"
done
kernel_section "$work/console.log" dmesg | grep -a -i 'beyond EOD' &&
    fail "the kernel finds a partition beyond the end of a disk"
[ $status -eq 0 ] && echo "PASS: the kernel and fdisk see the Sun sparc and x86 partitions ($c0 ISO 9660 cylinders)"
exit $status
