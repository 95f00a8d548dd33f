#!/usr/bin/env bash
# Reproducible images: with SOURCE_DATE_EPOCH set, runs a few seconds apart, in different time zones,
# and over a copy of the tree elsewhere (other inodes, another file system where /dev/shm allows, so
# another directory read order and other change times) with the same command line run from there give
# identical bytes; the descriptor dates are the instant, as libblkid and libcdio's iso-info read them,
# also in stream mode.
# Without the variable two runs a second apart differ in their dates as before.
# Each option set below is one line: add -udf or -hfs sets as lines there.
set -uo pipefail
QUARROW=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/common.sh"

command -v iso-info >/dev/null || skip "iso-info (libcdio-utils) is missing"
command -v blkid >/dev/null || skip "blkid (util-linux) is missing"
command -v python3 >/dev/null || skip "python3 is missing"
work=$WORKDIR/reproducible
rm -rf "$work" && mkdir -p "$work" || exit 1
require_image_writer "$work"

# Name, the made-up entries iso-info must date at the instant, the arguments.
option_sets() {
    cat <<'SETS'
rr-joliet-tt-boot  trans.tbl,boot.cat,made,rr_moved  -R -J -T -graft-points -b boot/boot.img -c boot/boot.cat -no-emul-boot -o out/cd.iso src made/up/=src/docs
rational-hidden    trans.tbl,.rr_moved                -r -J -joliet-long -T -hide-rr-moved -o out/cd.iso src
udf-rr-joliet      trans.tbl                          -udf -R -J -T -o out/cd.iso src
xa-level4          trans.tbl                          -XA -iso-level 4 -J -T -hide-joliet zeta.txt -o out/cd.iso src
apple-osx-double   trans.tbl                          -apple -R -T --osx-double -o out/cd.iso src
hfs-hybrid         trans.tbl                          -hfs -part -R -J -T --osx-double -o out/cd.iso src
SETS
}

# The tree: deep directories (relocated), a hard link, a symbolic link, a UTF-8 name, a boot image;
# every object dated 2020-02-02 02:02:02 UTC.
first=$work/first/run
mkdir -p "$first/out" "$first/src/boot" "$first/src/docs" "$first/src/d1/d2/d3/d4/d5/d6/d7/d8/d9" || exit 1
head -c 2048 /dev/zero | tr '\0' 'B' >"$first/src/boot/boot.img"
for n in zeta alpha mu beta omega; do echo "$n" >"$first/src/docs/$n.txt"; done
echo "Ünïcödé" >"$first/src/docs/Ünïcödé.txt"
echo deep >"$first/src/d1/d2/d3/d4/d5/d6/d7/d8/d9/leaf"
ln "$first/src/docs/alpha.txt" "$first/src/hard.txt"
ln -s docs/beta.txt "$first/src/link"
# A MacOS X AppleDouble companion (RFC 1740) with Finder data and dates, for the Apple sets.
python3 -c '
import struct, sys
entries = [(9, b"TEXTttxt" + bytes(24)), (8, struct.pack(">iiii", 100, 200, 0, 0))]
head = struct.pack(">II16sh", 0x00051607, 0x00020000, bytes(16), len(entries))
at, table, body = 26 + 12 * len(entries), b"", b""
for eid, data in entries:
    table += struct.pack(">III", eid, at + len(body), len(data))
    body += data
open(sys.argv[1], "wb").write(head + table + body)' "$first/src/docs/._alpha.txt" || fail "cannot write the AppleDouble file"
find "$first/src" -exec touch -h -d '2020-02-02 02:02:02 UTC' {} +

# The copy: on tmpfs where it can be, its entries made in reverse order so that it lists them
# differently, then given the same times.
copy_base=$work/copy
if [ -d /dev/shm ] && [ -w /dev/shm ]; then copy_base=$(mktemp -d /dev/shm/quarrow-repro.XXXXXX); fi
trap 'case $copy_base in /dev/shm/*) rm -rf "$copy_base" ;; esac' EXIT
copy=$copy_base/elsewhere/run
mkdir -p "$copy/out"
# A second later, so that the copy's change times are surely others.
sleep 1.1
(cd "$first" && find src -depth -print0 | tac -s '' | cpio -0 -pdm --quiet "$copy") || fail "cannot copy the tree"
find "$copy/src" -exec touch -h -d '2020-02-02 02:02:02 UTC' {} +
listed() { cd "$1" && find src -printf '%P %y %n %T@ %l\n' | sort && find src -type f -exec sha256sum {} + | sort; }
listed "$first" >"$work/first.list"
listed "$copy" >"$work/copy.list"
cmp -s "$work/first.list" "$work/copy.list" || fail "the copy differs from the tree in names, sizes, links or times"

# run DIR ZONE [EPOCH] -- ARGS: the image of ARGS run in DIR, its sha256 on standard output.
run() {
    local dir=$1 zone=$2 epoch=$3
    shift 3
    rm -f "$dir/out/cd.iso"
    if [ -n "$epoch" ]; then
        (cd "$dir" && SOURCE_DATE_EPOCH=$epoch TZ=$zone "$QUARROW" -quiet "$@") >"$work/run.log" 2>&1
    else
        (cd "$dir" && env -u SOURCE_DATE_EPOCH TZ=$zone "$QUARROW" -quiet "$@") >"$work/run.log" 2>&1
    fi || { fail "quarrow $* (in $dir): $(head -n 3 "$work/run.log")"; return; }
    sha256sum <"$dir/out/cd.iso" | cut -d' ' -f1
}

epoch=1700000000  # 2023-11-14 22:13:20 UTC
while read -r name made_up args; do
    [ -n "$name" ] || continue
    read -ra argv <<<"$args"
    a=$(run "$first" EST5 "$epoch" "${argv[@]}")
    cp "$first/out/cd.iso" "$work/$name.iso"
    sleep 2
    b=$(run "$first" IST-5:30 "$epoch" "${argv[@]}")
    c=$(run "$copy" UTC "$epoch" "${argv[@]}")
    [ -n "$a" ] && [ "$a" = "$b" ] || fail "$name: two runs of the same tree differ ($a, $b)"
    [ -n "$a" ] && [ "$a" = "$c" ] || fail "$name: the copy elsewhere gives other bytes ($a, $c)"

    # libblkid names an ISO 9660 volume by its modification date, digit by digit.
    uuid=$(blkid -p -n iso9660 -o value -s UUID "$work/$name.iso")
    [ "$uuid" = 2023-11-14-22-13-20-00 ] || fail "$name: blkid reads the volume date as '$uuid'"
    # The UDF volume set identifier is the creation second and the processor time, which a fixed
    # clock keeps at 0.
    if [[ " $args " == *" -udf "* ]] && command -v udfinfo >/dev/null; then
        vsid=$(udfinfo "$work/$name.iso" 2>/dev/null | sed -n 's/^fullvsid=//p')
        [ "$vsid" = 6553F10000000000 ] || fail "$name: udfinfo reads the volume set identifier '$vsid'"
    fi
    # iso-info shows record dates in the reader's own zone: the made-up entries at the instant, the
    # files at their own time. The plain ISO 9660 view shows the relocation directory too.
    listing=$(TZ=UTC iso-info -q --no-header --no-rock-ridge --no-joliet -l -i "$work/$name.iso" 2>&1)
    for entry in ${made_up//,/ }; do
        echo "$listing" | grep -E " $entry\$" | grep -q 'Nov 14 2023 22:13:20' ||
            fail "$name: iso-info does not date $entry at the instant: $(echo "$listing" | grep -E " $entry\$" | head -n 1)"
    done
    echo "$listing" | grep -E ' alpha.txt$' | grep -q 'Feb 02 2020 02:02:02' ||
        fail "$name: iso-info does not show alpha.txt at its own time"
done < <(option_sets)

# Stream mode dates its directory and file by the run alone.
head -c 100000 /dev/urandom >"$work/stream.in"
for zone in EST5 UTC; do
    (cd "$first" && SOURCE_DATE_EPOCH=$epoch TZ=$zone "$QUARROW" -quiet -stream-media-size 1000 -o out/cd.iso \
        <"$work/stream.in") || fail "stream mode in $zone ended with status $?"
    mv "$first/out/cd.iso" "$first/out/$zone.iso"
    sleep 1
done
cmp -s "$first/out/EST5.iso" "$first/out/UTC.iso" || fail "stream mode: two zones give other bytes"
TZ=UTC iso-info -q --no-header -l -i "$first/out/UTC.iso" | grep -E ' stream.img$' | grep -q 'Nov 14 2023 22:13:20' ||
    fail "stream mode: iso-info does not date stream.img at the instant"

# Without the variable the run's own dates follow the clock.
read -r _ _ args < <(option_sets)
read -ra argv <<<"$args"
a=$(run "$first" UTC "" "${argv[@]}")
first_uuid=$(blkid -p -n iso9660 -o value -s UUID "$first/out/cd.iso")
sleep 1.1
b=$(run "$first" UTC "" "${argv[@]}")
second_uuid=$(blkid -p -n iso9660 -o value -s UUID "$first/out/cd.iso")
[ "$a" != "$b" ] && [ "$first_uuid" != "$second_uuid" ] ||
    fail "without SOURCE_DATE_EPOCH two runs a second apart carry the same dates ($first_uuid)"

[ $status -eq 0 ] && echo "PASS: reproducible images with SOURCE_DATE_EPOCH, dates from the clock without it"
exit $status
