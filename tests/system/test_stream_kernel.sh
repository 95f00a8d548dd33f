#!/usr/bin/env bash
# Stream mode read back by the Linux kernel: a few MiB of random data piped into -stream-media-size
# images (padded, -no-pad, and one too small for its input) are mounted under qemu, and the kernel's
# STREAM.IMG holds exactly the bytes that went in (the first bytes, for the image that was too small).
set -uo pipefail
QUARROW=${1:?usage: test_stream_kernel.sh QUARROW_BINARY [WORKDIR]}
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/kernel.sh"

. "$here/lib/common.sh"

work=$WORKDIR/stream_kernel
rm -rf "$work" && mkdir -p "$work" || exit 1
# Not a multiple of the sector size, so the zero fill of the last sector shows.
head -c $((3 * 1048576 + 1234)) /dev/urandom >"$work/input" || exit 1
input_bytes=$(stat -c %s "$work/input")

# stream NAME SECTORS OPTIONS...: pipes the input into an image; leaves status and messages in $work.
stream() {
    local name=$1 sectors=$2
    shift 2
    cat "$work/input" | "$QUARROW" -quiet -stream-media-size "$sectors" "$@" -o "$work/$name.iso" \
        2>"$work/$name.err"
    echo "${PIPESTATUS[1]}" >"$work/$name.rc"
}

stream padded 4000
stream nopad 2000 -no-pad
# 300 sectors leave an area of 100, which takes 99 sectors of data.
stream short 300
short_bytes=$((99 * 2048))

check_run() {  # check_run NAME SECTORS STATUS
    local rc
    rc=$(cat "$work/$1.rc")
    [ "$rc" = "$3" ] || fail "$1: exit status $rc, expected $3: $(cat "$work/$1.err")"
    [ "$(stat -c %s "$work/$1.iso" 2>/dev/null)" = $(($2 * 2048)) ] || fail "$1: the image is not $2 sectors"
}
check_run padded 4000 0
check_run nopad 2000 0
check_run short 300 1
[ -s "$work/padded.err" ] && fail "padded: unexpected messages: $(cat "$work/padded.err")"
grep -q "Input exceeds the stream area by at least 2048 bytes; the stream file was cut to $short_bytes bytes." \
    "$work/short.err" || fail "short: no message about the input left over: $(cat "$work/short.err")"

size=$(echo | "$QUARROW" -quiet -stream-media-size 4000 -print-size 2>"$work/size.err")
[ "$size" = 4000 ] || fail "-print-size printed '$size', expected 4000: $(cat "$work/size.err")"

[ $status -eq 0 ] || exit $status
kernel_prepare || skip "the kernel harness cannot run here (see above)"

cat >"$work/guest.sh" <<'GUEST'
mount_disk 1 /mnt/padded -t iso9660 -o ro
section padded.ls ls /mnt/padded
section padded.sha256 sha256sum /mnt/padded/stream.img
mount_disk 2 /mnt/nopad -t iso9660 -o ro
section nopad.sha256 sha256sum /mnt/nopad/stream.img
mount_disk 3 /mnt/short -t iso9660 -o ro
section short.sha256 sha256sum /mnt/short/stream.img
GUEST
kernel_run_script "$work/guest.sh" "$work/console.log" "$work/padded.iso" "cd:$work/nopad.iso" \
    "$work/short.iso" || { echo "FAIL: the guest did not run"; exit 1; }

whole=$(sha256sum <"$work/input" | cut -d' ' -f1)
cut_off=$(head -c "$short_bytes" "$work/input" | sha256sum | cut -d' ' -f1)
compare() {  # compare NAME EXPECTED_HASH
    local got
    got=$(kernel_section "$work/console.log" "$1.sha256") || { fail "$1: the kernel could not read the file"; return; }
    [ "${got%% *}" = "$2" ] || fail "$1: the kernel reads $got, the input hashes to $2"
}
[ "$(kernel_section "$work/console.log" padded.ls)" = "stream.img" ] ||
    fail "padded: the root holds '$(kernel_section "$work/console.log" padded.ls)', not stream.img alone"
compare padded "$whole"
compare nopad "$whole"
compare short "$cut_off"
[ $status -eq 0 ] && echo "PASS: the kernel reads $input_bytes piped bytes back from padded and -no-pad images"
exit $status
