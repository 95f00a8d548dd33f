#!/usr/bin/env bash
# Input faults end the run or are reported, never lost in silence. With lib/faultfs.c preloaded: a read
# that fails after part of a file came (at its first, a middle and its last transfer) and a directory
# read that fails midway end the run with the source named and leave no image; a file that shrinks or
# grows between the scan and the copy (1 byte, 1 KiB, 100 KiB) is written at its scanned size, with a
# warning and status 1, in an image that bsdtar reads with every other file intact. A sysfs file, whose
# size says nothing of its content, gets the same warning.
set -uo pipefail
QUARROW=${1:?usage: test_input_faults.sh QUARROW_BINARY [WORKDIR]}
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/common.sh"

work=$WORKDIR/input_faults
rm -rf "$work" && mkdir -p "$work/src/sub/deeper" || exit 1
require_image_writer "$work"
command -v bsdtar >/dev/null || skip "bsdtar is missing"
command -v cc >/dev/null || skip "cc is missing (lib/faultfs.c is built here)"
shim=$work/faultfs.so
cc -shared -fPIC -O2 -o "$shim" "$here/lib/faultfs.c" -ldl || { echo "FAIL: cannot build lib/faultfs.c"; exit 1; }

src=$work/src
big_size=$((3 * 1048576 + 5))  # three full transfers and a short last one
head -c $big_size /dev/urandom >"$src/big.bin"
resized_size=$((1048576 + 51200))  # shrinking by 100 KiB empties its second transfer
head -c $resized_size /dev/urandom >"$work/resized.orig"
cp "$work/resized.orig" "$src/resized.bin"
echo small >"$src/small.txt"
for i in 1 2 3 4 5 6; do echo "entry $i" >"$src/sub/file$i.txt"; done
echo deep >"$src/sub/deeper/leaf.txt"
EIO=5

# faulty NAME VAR=VALUE...: the program under the shim with those faults, writing $work/NAME.iso.
# A sanitizer build accepts the preloaded library ahead of its runtime.
faulty() {
    local name=$1
    shift
    env "$@" LD_PRELOAD="$shim" ASAN_OPTIONS=verify_asan_link_order=0 \
        "$QUARROW" -quiet -R -o "$work/$name.iso" "$src" >"$work/$name.out" 2>"$work/$name.err"
}

# check_fatal NAME STATUS MESSAGE: the run failed with the fault's error and message, leaving no image.
check_fatal() {
    local name=$1 rc=$2 text=$3
    [ "$rc" -eq $EIO ] || fail "$name: status $rc, expected $EIO (EIO)"
    grep -qxF "$QUARROW: Input/output error. $text" "$work/$name.err" ||
        fail "$name: not the expected message: $(cat "$work/$name.err")"
    [ ! -e "$work/$name.iso" ] || fail "$name: an image was left behind"
}

# The shim itself changes nothing while its faults lie beyond the data.
faulty control FAULT_READ_FILE="$src/big.bin" FAULT_READ_AT=$((big_size + 1)) FAULT_DIR="$src/sub" FAULT_DIR_ENTRY=100
rc=$?
[ $rc -eq 0 ] && [ -s "$work/control.iso" ] || fail "control: status $rc without a fault: $(cat "$work/control.err")"

for fault in start:100 middle:$((3 * 1048576 / 2)) last:$((big_size - 2)); do
    faulty "read_${fault%%:*}" FAULT_READ_FILE="$src/big.bin" FAULT_READ_AT="${fault#*:}"
    check_fatal "read_${fault%%:*}" $? "cannot read from '$src/big.bin'"
done

# Data the kernel moves from a source into the image without read() (splice): when it stops moving
# it, on either side and whatever the reason, the rest comes through read() and write() and the
# image is the same.
# (The version block holds the command line, so each of these runs under the control's name.)
faulty control SOURCE_DATE_EPOCH=1700000000 && mv "$work/control.iso" "$work/reference.iso"
for fault in in:5 in:22 out:5 out:22 out:28; do
    faulty control SOURCE_DATE_EPOCH=1700000000 FAULT_SPLICE="${fault%%:*}" FAULT_SPLICE_AFTER=$((3 * 1048576 / 2)) FAULT_SPLICE_ERRNO="${fault#*:}"
    rc=$?
    [ $rc -eq 0 ] || fail "splice $fault: status $rc: $(cat "$work/control.err")"
    cmp -s "$work/reference.iso" "$work/control.iso" || fail "splice $fault: not the image made without the fault"
done

# The first name of a directory and one in its middle.
for n in 1 5; do
    faulty "dir_entry_$n" FAULT_DIR="$src/sub" FAULT_DIR_ENTRY=$n
    check_fatal "dir_entry_$n" $? "Unable to read all of directory $src/sub"
done

# check_changed NAME STATUS EXPECTED_FILE SCANNED NOW PATH [IMAGE_PATH]: the warning, status 1, and
# an image whose every file bsdtar reads: the changed one as EXPECTED_FILE, the others as in the source.
check_changed() {
    local name=$1 rc=$2 expected=$3 scanned=$4 now=$5 path=$6 in_image=${7:-${6#"$src"/}}
    [ "$rc" -eq 1 ] || fail "$name: status $rc, expected 1"
    grep -qxF "$QUARROW: File $path changed while being read ($scanned bytes when scanned, $now when copied); the image holds the scanned size." \
        "$work/$name.err" || fail "$name: no warning naming the file: $(cat "$work/$name.err")"
    grep -qxF "$QUARROW: 1 file(s) changed while being read; the image holds their sizes when scanned." \
        "$work/$name.err" || fail "$name: no closing warning: $(cat "$work/$name.err")"
    mkdir -p "$work/$name.x"
    bsdtar -xf "$work/$name.iso" -C "$work/$name.x" || { fail "$name: bsdtar cannot read the image"; return; }
    cmp -s "$expected" "$work/$name.x/$in_image" || fail "$name: $in_image is not its scanned size, cut or padded"
    diff -r -x resized.bin -x "$(basename "$in_image")" "$src" "$work/$name.x" >/dev/null ||
        fail "$name: other files differ: $(diff -rq -x resized.bin "$src" "$work/$name.x" | head -3)"
}

for by in -1 -1024 -102400 1 1024 102400; do
    cp "$work/resized.orig" "$src/resized.bin"
    faulty "resized_$by" FAULT_RESIZE_FILE="$src/resized.bin" FAULT_RESIZE_BY=$by
    rc=$?
    # What the scan saw: the data as it was, cut at the new end and zero-padded back to its size.
    head -c $((resized_size + (by < 0 ? by : 0))) "$work/resized.orig" >"$work/expected"
    truncate -s $resized_size "$work/expected"
    check_changed "resized_$by" $rc "$work/expected" $resized_size $((resized_size + by)) "$src/resized.bin"
done
cp "$work/resized.orig" "$src/resized.bin"

# A sysfs file says 4096 bytes and holds a line.
pseudo=
for f in /sys/kernel/mm/transparent_hugepage/enabled /sys/kernel/profiling /sys/kernel/mm/ksm/run; do
    if [ -r "$f" ] && [ "$(stat -c %s "$f")" -eq 4096 ] && [ -s "$f" ]; then
        pseudo=$f
        break
    fi
done
if [ -n "$pseudo" ]; then
    cat "$pseudo" >"$work/expected"
    held=$(stat -c %s "$work/expected")
    truncate -s 4096 "$work/expected"
    "$QUARROW" -quiet -R -o "$work/pseudo.iso" -graft-points "$src" "pseudo=$pseudo" >"$work/pseudo.out" 2>"$work/pseudo.err"
    check_changed pseudo $? "$work/expected" 4096 "$held" "$pseudo" pseudo
else
    echo "NOTE: no sysfs file of 4096 bytes to read here; the pseudo-file case did not run"
fi

[ $status -eq 0 ] && rm -rf "$work"
[ $status -eq 0 ] && echo "PASS: input faults"
exit $status
