#!/usr/bin/env bash
# Continues a first session read from a drive: the first session is attached to a qemu guest as a
# SCSI CD-ROM on virtio-scsi, and the program inside the guest reads it through /dev/sr0 (a block
# device, read as a file), /dev/sg0, 0,0,0 and ATAPI:0,0,0 (SG_IO), from a virtio disk and from the
# image file. With one fixed clock every new session must be the same bytes as the one made from
# the image file (the version block, which records the command line and so the source, left out).
# Without Rock Ridge, whose TF entries record access and change times no two machines share, the
# host's session from the image file must be the same bytes too. The first session's root
# directory is larger than one transfer, so reading it takes several commands. The same session
# once more on a sparse disc file, beyond sector 2^21, is read through a drive with addresses only
# READ(10) holds; and a drive that holds no medium gives up at once.
set -uo pipefail
QUARROW=${1:?usage: test_drive_session.sh QUARROW_BINARY [WORKDIR]}
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/kernel.sh"
. "$here/lib/common.sh"

# The guest has no C++ runtime: the statically linked program goes in, or, in builds without it
# (the sanitizers do not link statically), the program with its shared libraries, started through
# their dynamic loader.
static=$(dirname "$QUARROW")/quarrow-static
if [ -x "$static" ]; then
    guest_files=$static
    guest_program=/extra/quarrow-static
else
    guest_files="$QUARROW $(ldd "$QUARROW" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')"
    loader=$(ldd "$QUARROW" | awk '$1 ~ /^\// { print $1 }')
    [ -n "$loader" ] || skip "no dynamic loader found for $QUARROW"
    guest_program="/extra/$(basename "$loader") --library-path /extra /extra/$(basename "$QUARROW")"
fi
kernel_prepare || skip "the kernel harness cannot run here (see above)"

work=$WORKDIR/drive_session
rm -rf "$work" && mkdir -p "$work/old" || exit 1
export SOURCE_DATE_EPOCH=1600000000 TZ=UTC
stamp=@1500000000

# The first session: 900 entries with long Rock Ridge names in the root make its directory far
# larger than the 61440 bytes one command moves, and a file of a few sectors keeps its data there.
for i in $(seq 1 900); do : >"$work/old/an-old-file-with-a-rather-long-rock-ridge-name-$i"; done
head -c 20000 /dev/urandom >"$work/old/data.bin"
mkdir -p "$work/old/kept/deeper" && echo "kept" >"$work/old/kept/deeper/k.txt"
touch -d "$stamp" "$work/old"/* "$work/old/kept/deeper" "$work/old/kept" "$work/old"
"$QUARROW" -quiet -R -J -o "$work/first.iso" "$work/old" || { echo "FAIL: the first session was not written"; exit 1; }
root_bytes=$(od -An -tu4 -j $((16 * 2048 + 156 + 10)) -N4 "$work/first.iso" | tr -d ' ')
[ "$root_bytes" -gt 61440 ] || fail "the first session's root directory ($root_bytes bytes) fits one transfer"
first_sectors=$(($(stat -c %s "$work/first.iso") / 2048))
next=$((first_sectors + 150))

# The new input, made the same way on both sides: a file, a directory, a changed old file.
make_new_tree() {  # make_new_tree DIR STAMP
    mkdir -p "$1/added/sub" && echo "new in the second session" >"$1/added/sub/n.txt" &&
        echo "changed" >"$1/data.bin" && touch -d "$2" "$1/added/sub/n.txt" "$1/data.bin" "$1/added/sub" \
            "$1/added" "$1"
}
make_new_tree "$work/new" "$stamp" || exit 1
options="-quiet -C 0,$next"
"$QUARROW" $options -J -M "$work/first.iso" -o "$work/host.iso" "$work/new" 2>"$work/host.err" ||
    { echo "FAIL: the host did not continue the image file: $(cat "$work/host.err")"; exit 1; }

# The same first session on a disc whose earlier sessions fill more than 2^21 sectors (4 GiB): its
# sectors lie where only READ(10) can address them. The disc file is sparse.
far=$(((1 << 21) + 4321))
"$QUARROW" -quiet -R -J -C 0,$far -o "$work/far.iso" "$work/old" 2>"$work/far.err" ||
    { echo "FAIL: the far session was not written: $(cat "$work/far.err")"; exit 1; }
dd if="$work/far.iso" of="$work/disc.img" bs=2048 seek=$far conv=sparse status=none || exit 1
far_options="-quiet -C $far,$((far + $(stat -c %s "$work/far.iso") / 2048 + 150))"
"$QUARROW" $far_options -J -M "$work/disc.img" -o "$work/far-host.iso" "$work/new" 2>"$work/far-host.err" ||
    { echo "FAIL: the host did not continue the disc file: $(cat "$work/far-host.err")"; exit 1; }
# The version block (session sector 19, after the primary, Joliet and terminating descriptors)
# records the command line, which names the source: it is left out of the comparison.
masked_sha() { { head -c $((19 * 2048)) "$1"; tail -c +$((20 * 2048 + 1)) "$1"; } | sha256sum | cut -d' ' -f1; }
host_sha=$(masked_sha "$work/host.iso")
far_sha=$(masked_sha "$work/far-host.iso")

cat >"$work/guest.sh" <<GUEST
export SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH TZ=UTC
$(declare -f make_new_tree masked_sha)
# Without noatime every run that reads the tree would record other access times.
mkdir -p /tmp/new && mount -t tmpfs -o noatime tmpfs /tmp/new && make_new_tree /tmp/new $stamp
run_session() {  # run_session SOURCE OPTIONS...
    local source=\$1
    shift
    $guest_program "\$@" -M "\$source" -o /tmp/s.iso /tmp/new 2>/tmp/err ||
        { cat /tmp/err; return 1; }
    masked_sha /tmp/s.iso
    rm -f /tmp/s.iso
}
section help $guest_program -M help -C 0,$next -o /tmp/x.iso /tmp/new
# The drive without a medium: /dev/sr1 does not open as a file, so it is driven through SG_IO on
# the block device; 0,1,0 is /dev/sg1. Both give up at once.
run_empty() {
    local rc
    $guest_program $options -M "\$1" -o /tmp/e.iso /tmp/new
    rc=\$?
    [ -e /tmp/e.iso ] && echo "output left behind"
    return \$rc
}
for source in /dev/sr1 0,1,0; do section "empty:\$source" run_empty "\$source"; done
for source in /dev/sr0 /dev/sg0 0,0,0 ATAPI:0,0,0 \$(disk 3) /extra/first.iso; do
    section "J:\$source" run_session "\$source" $options -J
    section "RJ:\$source" run_session "\$source" $options -R -J
done
for source in /dev/sr2 /dev/sg2 0,2,0 \$(disk 5); do
    section "J:\$source" run_session "\$source" $far_options -J
    section "RJ:\$source" run_session "\$source" $far_options -R -J
done
GUEST
KERNEL_GUEST_FILES="$guest_files $work/first.iso" KERNEL_MEM=768 \
    kernel_run_script "$work/guest.sh" "$work/console.log" "cd:$work/first.iso" "cd:" "$work/first.iso" \
    "cd:$work/disc.img" "$work/disc.img" ||
    { echo "FAIL: the guest did not run"; exit 1; }

grep -q '^  0,0,0 /dev/sg0 5 (CD/DVD)$' <(kernel_section "$work/console.log" help) ||
    fail "-M help does not list the drive at 0,0,0: $(kernel_section "$work/console.log" help)"
for source in /dev/sr1 0,1,0; do
    got=$(kernel_section "$work/console.log" "empty:$source")
    # Status ENOMEDIUM (123), the sense line, the reason, no image. grep -c reads to the end: a grep -q
    # that stops at the match would leave tr a broken pipe, and pipefail would call that a failure.
    tr -d '\r' <"$work/console.log" | grep -cx "@@@END empty:$source rc=123" >/dev/null &&
        grep -q "TEST UNIT READY failed: .*ASC: 0x3A ASCQ: 0x00 (Medium not present)$" <<<"$got" &&
        grep -q "No medium found. Unable to open previous session image $source\$" <<<"$got" &&
        ! grep -q "output left behind" <<<"$got" || fail "-M $source of the drive without a medium: $got"
done
rr_sha=$(kernel_section "$work/console.log" "RJ:/extra/first.iso") ||
    fail "-R -J -M /extra/first.iso failed in the guest: $rr_sha"
for source in /dev/sr0 /dev/sg0 0,0,0 ATAPI:0,0,0 /dev/vda /extra/first.iso; do
    got=$(kernel_section "$work/console.log" "J:$source") || { fail "-J -M $source failed in the guest: $got"; continue; }
    [ "$got" = "$host_sha" ] || fail "-J -M $source: the new session differs from the host's ($got, $host_sha)"
    got=$(kernel_section "$work/console.log" "RJ:$source") ||
        { fail "-R -J -M $source failed in the guest: $got"; continue; }
    [ "$got" = "$rr_sha" ] || fail "-R -J -M $source: the new session differs from the image file's"
done
far_rr_sha=$(kernel_section "$work/console.log" "RJ:/dev/vdb") || fail "-R -J -M /dev/vdb failed in the guest"
for source in /dev/sr2 /dev/sg2 0,2,0 /dev/vdb; do
    got=$(kernel_section "$work/console.log" "J:$source") || { fail "-J -M $source failed in the guest: $got"; continue; }
    [ "$got" = "$far_sha" ] || fail "-J -M $source: the new session differs from the host's ($got, $far_sha)"
    got=$(kernel_section "$work/console.log" "RJ:$source") ||
        { fail "-R -J -M $source failed in the guest: $got"; continue; }
    [ "$got" = "$far_rr_sha" ] || fail "-R -J -M $source: the new session differs from the disc file's"
done
[ $status -eq 0 ] && echo "PASS: the session continued from the drive equals the one from the image file"
exit $status
