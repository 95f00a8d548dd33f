#!/usr/bin/env bash
# ISO 9660/HFS hybrids read back by the Linux kernel (one boot): each image is mounted as iso9660
# and as hfs (codepage=macroman,iocharset=utf8). The ISO view must be the source tree as always; the
# HFS view every file of it (companion files left out) with its HFS name, size, sha256, and
# hfs.type/hfs.creator from an AppleDouble companion, from -map and from the defaults. Cases: a small
# tree (padded to 800 KB) with names that clash in HFS, -hfs -R -J and -hfs -udf with El Torito, a
# tree above 128 MB of sparse files (4096-byte allocation blocks, data re-aligned), 5 000 files in
# nested folders, and -part: the kernel's Mac partition parser shows the HFS partition, which mounts
# as hfs with the same tree (parted on the host reads the map too). The kernel must log nothing about
# HFS. This kernel refuses NAME/rsrc below a regular file, so resource forks are read on the host
# from the catalog (the reader of test_hfs_kernel.sh's kind, sharing no code with the program).
set -uo pipefail
QUARROW=${1:?usage: test_hybrid_kernel.sh QUARROW_BINARY [WORKDIR]}
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/kernel.sh"
. "$here/lib/common.sh"

for tool in python3 gcc parted; do
    command -v $tool >/dev/null || skip "$tool is missing (tools/install-deps.sh test installs it)"
done
work=$WORKDIR/hybrid_kernel
rm -rf "$work" && mkdir -p "$work" || exit 1
export LC_ALL=C TZ=UTC
require_image_writer "$work"
trap 'rm -rf "$work/big" "$work"/*.iso' EXIT

# The sources. small/: files of telling sizes, a Latin-1 name, names that clash in HFS (case twins;
# three 38-byte names equal in their first 31 bytes), an AppleDouble file with a resource fork, a
# file typed by -map. eltorito/: a small tree with a boot image. big/: sparse files above 128 MB.
# many/: 5 000 files in nested folders.
python3 - "$work" <<'EOF'
import os, struct, sys
work = sys.argv[1]
def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f: f.write(data)
s = os.path.join(work, "small")
put(f"{s}/empty", b"")
put(f"{s}/one", b"1")
put(f"{s}/sub/deeper/32769.bin", bytes(range(256)) * 128 + b"z")
put(f"{s}/sub/hello.txt", b"hello\n")
put(os.path.join(s, "sub").encode() + b"/caf\xe9.txt", b"latin-1 name\n")
put(f"{s}/Twin", b"first twin\n")
put(f"{s}/TWIN", b"second twin\n")
for k in ("one", "two", "six"):
    put(f"{s}/{'L' * 31}-{k}.txt", f"long {k}\n".encode())
put(f"{s}/picture.gif", b"GIF89a not really\n")
# AppleDouble (RFC 1740): Finder information (type, creator) and a resource fork in "%doc".
finder = b"APPLttxt" + bytes(24)
entries = [(9, finder), (2, b"resource fork bytes\n" * 7)]
head = struct.pack(">II16sh", 0x00051607, 0x00020000, bytes(16), len(entries))
at, table, body = 26 + 12 * len(entries), b"", b""
for eid, data in entries:
    table += struct.pack(">III", eid, at + len(body), len(data))
    body += data
put(f"{s}/doc", b"data fork of doc\n")
put(f"{s}/%doc", head + table + body)
e = os.path.join(work, "eltorito")
put(f"{e}/boot/boot.img", b"\xeb\xfe" + bytes(2046))
put(f"{e}/readme", b"boot tree\n")
b = os.path.join(work, "big")
os.makedirs(b)
for i, size in enumerate((70 << 20, 50 << 20, 20 << 20 | 123, 1, 5000)):
    with open(f"{b}/f{i}", "wb") as f:
        f.truncate(size)
        f.seek(size // 2)
        f.write(b"marker %d" % i)
m = os.path.join(work, "many")
for i in range(5000):
    put(f"{m}/d{i % 10}/e{i % 7}/file{i}", b"%d\n" % i)
with open(os.path.join(work, "map"), "w") as f:
    f.write("# extension  ignored  creator  type\n.gif  x  'JVWR'  'GIFf'  picture\n")
EOF
[ $? -eq 0 ] || { echo "FAIL: could not write the sources"; exit 1; }

make() {
    local name=$1
    shift
    "$QUARROW" -o "$work/$name.iso" "$@" >"$work/$name.log" 2>&1 ||
        { echo "FAIL: quarrow $* ended with status $?: $(tail -n 5 "$work/$name.log")"; exit 1; }
}
make small -hfs -R -J --double -map "$work/map" -hfs-volid "Hybrid Small" "$work/small"
make rrj -hfs -R -J -b boot/boot.img -no-emul-boot -c boot/boot.cat "$work/eltorito"
make udf -hfs -udf -b boot/boot.img -no-emul-boot -c boot/boot.cat "$work/eltorito"
make big -hfs -R "$work/big"
make many -hfs -R "$work/many"
make part -hfs -part -R -J --double -map "$work/map" "$work/small"
grep -q 'Using HFS name: TWIN_ for' "$work/small.log" || fail "no rename message for the case twin"

# parted reads the Apple partition map.
parted -s "$work/part.iso" print >"$work/parted.txt" 2>&1 || fail "parted could not read the map"
grep -q 'Partition Table: mac' "$work/parted.txt" || fail "parted sees no Apple partition map"
grep -q 'Apple_HFS' "$work/parted.txt" || grep -q 'hfs' "$work/parted.txt" ||
    fail "parted shows no HFS partition: $(cat "$work/parted.txt")"

cat >"$work/hfsattr.c" <<'EOF'
#include <stdio.h>
#include <sys/xattr.h>
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        char type[8] = "", creator[8] = "";
        ssize_t t = getxattr(argv[i], "hfs.type", type, 4), c = getxattr(argv[i], "hfs.creator", creator, 4);
        printf("%.*s|%.*s|%s\n", t > 0 ? (int)t : 0, type, c > 0 ? (int)c : 0, creator, argv[i]);
    }
    return 0;
}
EOF
gcc -static -O2 -o "$work/hfsattr" "$work/hfsattr.c" || skip "gcc cannot link static programs (libc6-dev)"
kernel_prepare || skip "the kernel harness cannot run here (see above)"

cat >"$work/guest.sh" <<'GUEST'
. /lib/guest-lib.sh
view() {
    section $2.names sh -c "cd $1 && find . -mindepth 1 | sort"
    section $2.sha256 sh -c "cd $1 && find . -type f -exec sha256sum {} + | sort -k 2"
    section $2.size sh -c "cd $1 && find . -type f -exec stat -c '%s|%n' {} + | sort"
}
n=0
for v in small rrj udf big many part; do
    n=$((n + 1))
    mount_disk $n /mnt/$v.iso -t iso9660 -o ro && view /mnt/$v.iso $v.iso
    umount /mnt/$v.iso
    if [ $v = part ]; then
        # The HFS partition is the map's second entry, after the map itself.
        section part.partitions cat /proc/partitions
        mkdir -p /mnt/part.hfs
        section mount:part2 mount -t hfs -o ro,codepage=macroman,iocharset=utf8 "$(disk $n)2" /mnt/part.hfs
    else
        mount_disk $n /mnt/$v.hfs -t hfs -o ro,codepage=macroman,iocharset=utf8
    fi
    view /mnt/$v.hfs $v.hfs
    section $v.attr sh -c "cd /mnt/$v.hfs && find . -type f -exec /extra/hfsattr {} + | sort"
done
GUEST
KERNEL_GUEST_FILES="$work/hfsattr" kernel_run_script "$work/guest.sh" "$work/console.log" \
    "$work/small.iso" "$work/rrj.iso" "$work/udf.iso" "$work/big.iso" "$work/many.iso" "$work/part.iso" ||
    { echo "FAIL: the guest did not run"; exit 1; }
for v in small rrj udf big many part; do
    for s in iso.names iso.sha256 iso.size hfs.names hfs.sha256 hfs.size attr; do
        kernel_section "$work/console.log" "$v.$s" >"$work/$v.$s" || fail "$v: section $s missing or failed"
    done
done
kernel_section "$work/console.log" part.partitions >"$work/part.partitions"
grep -q ' vdf2$' "$work/part.partitions" || fail "the kernel sees no HFS partition: $(cat "$work/part.partitions")"

python3 - "$work" <<'EOF' || status=1
import hashlib, os, sys
work = sys.argv[1]
bad = 0
def check(what, expected, got):
    global bad
    if expected != got:
        bad += 1
        print(f"FAIL: {what} differ")
        for line in sorted(expected - got)[:8]: print("  missing:", line)
        for line in sorted(got - expected)[:8]: print("  unexpected:", line)
def lines(name): return set(open(os.path.join(work, name), encoding="utf-8", errors="replace").read().splitlines())
def sha(p):
    h = hashlib.sha256()
    with open(p, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""): h.update(chunk)
    return h.hexdigest()
COMPANION = {"%doc"}
# The source tree as each view must show it; rename maps source names to HFS names.
# (In the ISO 9660 order, which the HFS copy follows: the first keeps its name.)
RENAMED = {"TWIN": "TWIN_", "L" * 31 + "-two.txt": "L" * 31, "L" * 31 + "-one.txt": "L" * 29 + "_1",
           "L" * 31 + "-six.txt": "L" * 29 + "_2"}
TYPES = {"doc": "APPL|ttxt", "picture.gif": "GIFf|JVWR"}
def walk(src, hfs):
    names, sums, sizes, attrs = set(), set(), set(), set()
    for root, dirs, files in os.walk(os.fsencode(src)):
        for n in dirs + files:
            full = os.path.join(root, n)
            rel = os.path.relpath(full, os.fsencode(src))
            parts = rel.split(b"/")
            if parts[-1].decode("latin-1") in COMPANION: continue
            text = [p.decode("latin-1") for p in parts] if hfs else [p.decode("utf-8", "replace") for p in parts]
            if hfs: text = [RENAMED.get(p, p) for p in text]
            path = "./" + "/".join(text)
            names.add(path)
            if os.path.isfile(full):
                sums.add(f"{sha(full)}  {path}")
                sizes.add(f"{os.path.getsize(full)}|{path}")
                attrs.add(f"{TYPES.get(parts[-1].decode('latin-1'), 'TEXT|unix')}|{path}")
    return names, sums, sizes, attrs
DESKTOP = {"./Desktop DB", "./Desktop DF"}
cases = {"small": "small", "rrj": "eltorito", "udf": "eltorito", "big": "big", "many": "many", "part": "small"}
for v, src in cases.items():
    for hfs in (False, True):
        view = "hfs" if hfs else "iso"
        names, sums, sizes, attrs = walk(os.path.join(work, src), hfs)
        if v in ("rrj", "udf"):
            extra = "./boot/boot.cat"
            names.add(extra)
        got_names = lines(f"{v}.{view}.names")
        if hfs:
            check(f"{v}: desktop files", DESKTOP, got_names & DESKTOP)
            got_names -= DESKTOP
        if v in ("rrj", "udf"):
            got_names.discard("./boot/boot.cat"); names.discard("./boot/boot.cat")
        if v != "udf" or hfs:
            check(f"{v}: {view} names", names, got_names)
        strip = lambda s: {l for l in s if not l.endswith(("/Desktop DB", "/Desktop DF", "/boot/boot.cat"))}
        check(f"{v}: {view} contents", sums, strip(lines(f"{v}.{view}.sha256")))
        check(f"{v}: {view} sizes", sizes, strip(lines(f"{v}.{view}.size")))
        if hfs: check(f"{v}: types and creators", attrs, strip(lines(f"{v}.attr")))
    print(f"{v}: iso9660 and hfs views compared")
sys.exit(1 if bad else 0)
EOF

# The catalog read on the host: the resource fork of "doc" lies where its record says.
python3 - "$work/small.iso" <<'EOF' || status=1
import sys
img = open(sys.argv[1], "rb").read()
be16 = lambda b, o: int.from_bytes(b[o:o + 2], "big")
be32 = lambda b, o: int.from_bytes(b[o:o + 4], "big")
mdb = img[1024:1024 + 162]
assert be16(mdb, 0) == 0x4244, "no Master Directory Block"
ab, first = be32(mdb, 20), be16(mdb, 28) * 512
catalog = first + be16(mdb, 150) * ab
node = lambda n: img[catalog + n * 512:catalog + (n + 1) * 512]
leaf, found = be32(node(0), 24), None
while leaf:
    b = node(leaf)
    for i in range(be16(b, 10)):
        r = b[be16(b, 510 - 2 * i):]
        rec = r[(r[0] + 2) & ~1:]
        if bytes(r[7:7 + r[6]]) == b"doc" and rec[0] == 2: found = rec
    leaf = be32(b, 0)
want = b"resource fork bytes\n" * 7
if found is None: sys.exit("FAIL: doc is not in the catalog")
start, length = be16(found, 86), be32(found, 36)
got = img[first + start * ab:first + start * ab + length]
if got != want or found[4:12] != b"APPLttxt":
    sys.exit("FAIL: the resource fork or the Finder information of doc differ")
print("doc: resource fork and Finder information found through the catalog")
EOF
# The volumes are locked (no -hfs-unlock), which the kernel notes. Without a partition map the device
# runs on past the HFS volume (the ending padding), so the kernel looks for the alternate Master
# Directory Block in vain on each of those five; in the HFS partition it must find it.
dmesg_out=$(kernel_section "$work/console.log" dmesg)
echo "$dmesg_out" | grep -ai 'hfs' >"$work/dmesg.hfs"
grep -v -e 'filesystem is marked locked, mounting read-only' -e 'unable to locate alternate MDB' \
    -e 'continuing without an alternate MDB' "$work/dmesg.hfs" >"$work/dmesg.other"
[ -s "$work/dmesg.other" ] && fail "the kernel logged about HFS: $(head -n 3 "$work/dmesg.other")"
missing=$(grep -c 'unable to locate alternate MDB' "$work/dmesg.hfs")
[ "$missing" -eq 5 ] || fail "the alternate MDB was missed $missing times, not only on the 5 unpartitioned images"
[ $status -eq 0 ] && echo "PASS: hybrids mounted as iso9660 and hfs by the kernel, HFS partition map read"
exit $status
