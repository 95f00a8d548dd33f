#!/usr/bin/env bash
# Files where sizes and offsets pass 2 GiB and 4 GiB: the largest file ISO 9660 can record in one
# extent (4294967294 bytes) is kept, and a small file placed beyond the 4 GiB byte offset of the
# image reads back intact. At levels 1 and 2, which allow one extent per file, one byte more ends the
# run before anything is written, naming the file and -iso-level 3. The files are sparse with random
# windows at their ends and around the boundaries; the kernel under qemu reads those windows back.
set -uo pipefail
QUARROW=$1
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/kernel.sh"
. "$here/lib/common.sh"

work=$WORKDIR/iso_large
rm -rf "$work" && mkdir -p "$work" || exit 1
require_image_writer "$work"
free_kib=$(df -Pk "$work" | awk 'NR == 2 {print $4}')
[ "$free_kib" -ge $((8 * 1024 * 1024)) ] || skip_for_machine "$work has less than the 8 GiB free this test needs"
kernel_prepare || skip "the kernel harness cannot run here (see above)"
trap 'rm -rf "$work/large.iso" "$work/src" "$work/over"' EXIT

src=$work/src
mkdir -p "$src"
# name size: window offsets (bytes) each get 64 KiB of random data
declare -A windows=(
    [max.bin]="0 2147450880 4294901758"
    [twogig.bin]="2147450880 2147483649"
)
truncate -s 4294967294 "$src/max.bin" && truncate -s 2147549185 "$src/twogig.bin" || exit 1
for f in "${!windows[@]}"; do
    for off in ${windows[$f]}; do
        head -c 65536 /dev/urandom | dd of="$src/$f" bs=65536 seek="$off" oflag=seek_bytes conv=notrunc status=none || exit 1
    done
done
head -c 5000 /dev/urandom >"$src/after.txt"

mkdir -p "$work/over" && truncate -s 4294967295 "$work/over/over.bin" && truncate -s 5368709120 "$work/over/five.bin" ||
    exit 1
for level in 1 2; do
    for f in over.bin five.bin; do
        "$QUARROW" -iso-level $level -o "$work/over.iso" "$work/over/$f" >"$work/over.log" 2>&1
        rc=$?
        size=$(stat -c %s "$work/over/$f")
        want="File $work/over/$f ($size bytes) is too large for one extent, the most -iso-level $level allows; -iso-level 3 keeps it"
        [ $rc -ne 0 ] || fail "$f at -iso-level $level: the run ended with status 0"
        grep -qF "$want" "$work/over.log" || fail "$f at -iso-level $level: no refusal message: $(tail -n 3 "$work/over.log")"
        [ -e "$work/over.iso" ] && fail "$f at -iso-level $level: an image was written"
        rm -f "$work/over.iso"
    done
done
rm -rf "$work/over"

"$QUARROW" -o "$work/large.iso" "$src" >"$work/large.log" 2>&1
rc=$?
[ $rc -eq 0 ] || { echo "FAIL: quarrow -o large.iso ended with status $rc: $(tail -n 3 "$work/large.log")"; exit 1; }

# Windows are read in 4 KiB blocks around each window: from the block holding its start, 17 blocks.
{
    echo 'window() { dd if="$1" bs=4096 skip="$2" count=17 2>/dev/null | sha256sum; }'
    echo "mount_disk 1 /mnt/l -t iso9660 -o ro,map=off || exit 1"
    echo "section stat dump_stat /mnt/l"
    echo "section after sha256sum /mnt/l/AFTER.TXT\\;1"
    for f in "${!windows[@]}"; do
        iso=$(echo "$f" | tr a-z A-Z)\;1
        for off in ${windows[$f]}; do
            echo "section '$f@$off' window '/mnt/l/$iso' $((off / 4096))"
        done
    done
} >"$work/guest.sh"
kernel_run_script "$work/guest.sh" "$work/console.log" "$work/large.iso" || { echo "FAIL: the guest did not run"; exit 1; }

listing=$(kernel_section "$work/console.log" stat) || fail "the kernel cannot list large.iso"
for want in "4294967294|./MAX.BIN;1" "2147549185|./TWOGIG.BIN;1" "5000|./AFTER.TXT;1"; do
    grep -q "|${want%%|*}|.*|${want#*|}\$" <<<"$listing" || fail "the kernel does not show ${want#*|} with ${want%%|*} bytes"
done
got=$(kernel_section "$work/console.log" after | cut -d' ' -f1)
[ "$got" = "$(sha256sum <"$src/after.txt" | cut -d' ' -f1)" ] || fail "AFTER.TXT, placed beyond 4 GiB, reads back wrong"
for f in "${!windows[@]}"; do
    for off in ${windows[$f]}; do
        want=$(dd if="$src/$f" bs=4096 skip=$((off / 4096)) count=17 status=none | sha256sum | cut -d' ' -f1)
        got=$(kernel_section "$work/console.log" "$f@$off" | cut -d' ' -f1)
        [ "$got" = "$want" ] || fail "$f: the bytes at $off read back wrong"
    done
done
for reader in "bsdtar -tvf" "7zz l" "iso-info -l"; do
    out=$($reader "$work/large.iso" 2>&1) || { fail "$reader large.iso failed: $(tail -n 3 <<<"$out")"; continue; }
    grep -q 4294967294 <<<"$out" || fail "$reader large.iso does not show the size 4294967294"
done
[ $status -eq 0 ] && echo "PASS: files of 2 and 4 GiB and data beyond 4 GiB read back by the kernel"
exit $status
