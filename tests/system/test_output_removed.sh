#!/usr/bin/env bash
# A run whose writes fail once the output is open leaves no image behind: under a small file-size
# limit (SIGXFSZ ignored, so write() returns EFBIG) the -o file, or every split part, is removed, while
# the message and the exit status are those of the failed write, also where the kernel moves the data.
# Standard output is left alone.
set -uo pipefail
QUARROW=${1:?usage: test_output_removed.sh QUARROW_BINARY [WORKDIR]}
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/common.sh"

work=$WORKDIR/output_removed
rm -rf "$work" && mkdir -p "$work/src" || exit 1
require_image_writer "$work"
head -c 300000 /dev/urandom >"$work/src/big.bin"
echo "small" >"$work/src/small.txt"
EFBIG=27

# limited NAME ARGS...: runs the program in $work under a 64 KiB file-size limit.
limited() {
    local name=$1
    shift
    (cd "$work" && trap '' XFSZ && ulimit -f 64 && exec "$QUARROW" "$@") >"$work/$name.out" 2>"$work/$name.err"
}

check_refused() {  # check_refused NAME STATUS: the failed write's status and message
    local name=$1 rc=$2
    [ "$rc" -eq $EFBIG ] || fail "$name: status $rc, expected $EFBIG (EFBIG)"
    grep -q "^$QUARROW: File too large\. cannot fwrite [0-9]*\*[0-9]*\$" "$work/$name.err" ||
        fail "$name: not the failed write's message: $(cat "$work/$name.err")"
}

limited plain -quiet -o img.iso src
check_refused plain $?
[ ! -e "$work/img.iso" ] || fail "plain: the broken image img.iso was left behind"

# An image file that existed before is overwritten by the run, so it goes too.
echo "old image" >"$work/old.iso"
limited existing -quiet -o old.iso src
check_refused existing $?
[ ! -e "$work/old.iso" ] || fail "existing: the broken image old.iso was left behind"

limited split -quiet -split-output -o parts src
check_refused split $?
leftover=$(cd "$work" && ls -d parts* 2>/dev/null)
[ -z "$leftover" ] || fail "split: parts were left behind: $leftover"

# A file of several transfers, which the kernel moves into the image, meets the limit in its third
# transfer (28 units of 32 KiB): the failure is named as that write's, as when the data is written
# from a buffer.
mkdir -p "$work/several"
head -c 3000000 /dev/urandom >"$work/several/data.bin"
(cd "$work" && trap '' XFSZ && ulimit -f 2500 && exec "$QUARROW" -quiet -o img.iso several) >"$work/several.out" 2>"$work/several.err"
rc=$?
[ "$rc" -eq $EFBIG ] || fail "several: status $rc, expected $EFBIG (EFBIG)"
grep -qx "$QUARROW: File too large\. cannot fwrite 32768\*28" "$work/several.err" ||
    fail "several: not the third transfer's message: $(cat "$work/several.err")"
[ ! -e "$work/img.iso" ] || fail "several: the broken image img.iso was left behind"

# Standard output is not the run's to remove.
limited stdout -quiet src
check_refused stdout $?
[ -s "$work/stdout.out" ] || fail "stdout: what went to standard output is gone"

# The same runs without the limit write their images.
(cd "$work" && "$QUARROW" -quiet -o img.iso src) || fail "the unlimited run failed"
[ -s "$work/img.iso" ] || fail "the unlimited run wrote no image"

[ $status -eq 0 ] && rm -rf "$work"
[ $status -eq 0 ] && echo "PASS: output removed"
exit $status
