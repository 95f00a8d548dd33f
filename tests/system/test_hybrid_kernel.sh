#!/usr/bin/env bash
# ISO 9660/HFS hybrids read back by the Linux kernel (one boot): each image is mounted as iso9660
# and as hfs (codepage=macroman,iocharset=utf8). The ISO view must be the source tree as always; the
# HFS view every file of it (companion files left out) with its HFS name, size, sha256, and
# hfs.type/hfs.creator from an AppleDouble companion, from -map and from the defaults. Cases: a small
# tree (padded to 800 KB) with names that clash in HFS, -hfs -R -J and -hfs -udf with El Torito, a
# tree above 128 MB of sparse files (4096-byte allocation blocks, data re-aligned), 5 000 files in
# nested folders, -hide-hfs and -hfs-bless, and -part: the kernel's Mac partition parser shows the HFS
# partition, which mounts as hfs with the same tree (parted on the host reads the map too); with
# -boot-hfs-file the kernel and parted (on 2048-byte sectors) see the map, the driver and HFS. -prep-boot without
# -hfs: fdisk and the kernel see a type 0x41 partition starting with the boot image; with -hfs the
# Apple map beside the PC table leads the kernel's hfs to the volume behind the partition blocks. A second session
# with -hfs -M: the disc's ISO 9660 tree holds old and new files, the session's HFS volume only the
# new ones. The kernel must log nothing about HFS but that the volumes are locked (no -hfs-unlock): it
# finds the alternate Master Directory Block at the end of every device and partition. 7-Zip lists
# every image without errors or data after the end of what it reads (UDF, ISO 9660, the Apple map).
# This kernel refuses NAME/rsrc below a regular file, so resource forks are read on the host
# from the catalog (the reader of test_hfs_kernel.sh's kind, sharing no code with the program).
set -uo pipefail
QUARROW=${1:?usage: test_hybrid_kernel.sh QUARROW_BINARY [WORKDIR]}
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/kernel.sh"
. "$here/lib/common.sh"

for tool in python3 gcc parted 7zz; do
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
put(f"{s}/hidden.txt", b"in the ISO 9660 tree only\n")
put(os.path.join(work, "news", "new.txt"), b"new in the second session\n")
# An HFS boot file as Apple's tools leave it: "ER" block 0, the driver's map entries at 512 (2048-byte
# blocks) and 1024 (512-byte blocks), the driver from 2048 on, the boot blocks ("LK") in the last 1024.
boot = bytearray(2048 + 6000 + 1024)
boot[0:4] = b"ER\x08\x00"
for at, blocks in ((512, 3), (1024, 12)):
    boot[at:at + 2] = b"PM"
    boot[at + 12:at + 16] = boot[at + 84:at + 88] = blocks.to_bytes(4, "big")
    boot[at + 16:at + 25] = b"Macintosh"
    boot[at + 48:at + 62] = b"Apple_Driver43"
boot[2048:8048] = bytes((i % 251) + 1 for i in range(6000))
boot[-1024:-1020] = b"LK\x60\x00"
put(os.path.join(work, "driver"), bytes(boot))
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
make small -hfs -R -J --double -map "$work/map" -hfs-volid "Hybrid Small" -hfs-bless "$work/small/sub" \
    -hide-hfs hidden.txt "$work/small"
make rrj -hfs -R -J -b boot/boot.img -no-emul-boot -c boot/boot.cat "$work/eltorito"
make udf -hfs -udf -b boot/boot.img -no-emul-boot -c boot/boot.cat "$work/eltorito"
make big -hfs -R "$work/big"
make many -hfs -R "$work/many"
make part -hfs -part -R -J --double -map "$work/map" -hide-hfs hidden.txt "$work/small"
make driver -hfs -boot-hfs-file "$work/driver" -R "$work/eltorito"
make prep -prep-boot boot/boot.img -R "$work/eltorito"
# With -hfs too: the PC table for the PReP partition and the Apple map that leads to the HFS volume.
make prephfs -hfs -prep-boot boot/boot.img -R "$work/eltorito"
# A second session: the old files stay in the ISO 9660 tree, the HFS volume has only the new ones.
make old -R "$work/eltorito"
next=$(( $(stat -c %s "$work/old.iso") / 2048 ))
make new -hfs -R -M "$work/old.iso" -C 0,$next "$work/news"
grep -q 'Warning: files from previous sessions will not be included in the HFS volume.' "$work/new.log" ||
    fail "no warning that old files stay out of the HFS volume"
cp "$work/old.iso" "$work/disc.iso" && dd if="$work/new.iso" of="$work/disc.iso" bs=2048 seek=$next 2>/dev/null
grep -q "Blessing sub ($work/small/sub)" "$work/small.log" || fail "no blessing message"
grep -q 'Using HFS name: TWIN_ for' "$work/small.log" || fail "no rename message for the case twin"

# 7-Zip takes the UDF, ISO 9660 or Apple map view and must find each one ending where the image does.
for v in small rrj udf big many part driver prep prephfs; do
    7zz l "$work/$v.iso" >"$work/$v.7z" 2>&1 || fail "7zz could not list $v.iso: $(tail -n 3 "$work/$v.7z")"
    grep -E -i 'error|warning|tail size' "$work/$v.7z" && fail "7zz reports trouble with $v.iso"
done
# parted reads the Apple partition map.
parted -s "$work/part.iso" print >"$work/parted.txt" 2>&1 || fail "parted could not read the map"
grep -q 'Partition Table: mac' "$work/parted.txt" || fail "parted sees no Apple partition map"
grep -q 'hfs' "$work/parted.txt" || fail "parted shows no HFS partition: $(cat "$work/parted.txt")"
# The driver's map is in 2048-byte blocks, as on a CD: parted reads it from a device of 2048-byte
# sectors (a loop device, as root) and must see the map, the HFS volume and the driver.
if [ "$(id -u)" -eq 0 ] && loop=$(losetup -f --show -r -b 2048 "$work/driver.iso" 2>/dev/null); then
    parted -s "$loop" print >"$work/parted.driver" 2>&1
    losetup -d "$loop"
    grep -q 'Partition Table: mac' "$work/parted.driver" ||
        fail "parted sees no 2048-byte Apple partition map: $(cat "$work/parted.driver")"
    for name in Apple CDROM Macintosh; do
        grep -q " $name *\$" "$work/parted.driver" || fail "parted shows no partition $name: $(cat "$work/parted.driver")"
    done
else
    echo "note: no loop device of 2048-byte sectors (root only): parted's view of the driver map not checked"
fi
# fdisk sees the PReP partition of -prep-boot without -hfs, over the boot image's bytes.
fdisk -l "$work/prep.iso" >"$work/fdisk.prep" 2>&1
grep -q 'prep.iso1 .* 41 PPC PReP Boot' "$work/fdisk.prep" || fail "fdisk shows no PReP partition: $(cat "$work/fdisk.prep")"
start=$(awk '/prep.iso1/ { print $2 }' "$work/fdisk.prep")
cmp -s -n 2048 <(dd if="$work/prep.iso" bs=512 skip="$start" count=4 2>/dev/null) "$work/eltorito/boot/boot.img" ||
    fail "the PReP partition does not start with the boot image"
fdisk -l "$work/prephfs.iso" 2>&1 | grep -q 'prephfs.iso1 .* 41 PPC PReP Boot' || fail "fdisk shows no PReP partition with -hfs"
parted -s "$work/prephfs.iso" print 2>&1 | grep -q 'Partition Table: mac' || fail "parted sees no Apple map with -hfs -prep-boot"

gcc -static -O2 -o "$work/hfsattr" "$here/lib/hfsattr.c" || skip "gcc cannot link static programs (libc6-dev)"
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
# The driver's 2048-byte map: the map, the driver, the HFS volume.
mkdir -p /mnt/driver.hfs
section mount:driver3 mount -t hfs -o ro,codepage=macroman,iocharset=utf8 "$(disk 7)3" /mnt/driver.hfs &&
    view /mnt/driver.hfs driver.hfs
section prep.head sh -c "dd if=$(disk 8)1 bs=2048 count=1 2>/dev/null | sha256sum"
mount_disk 9 /mnt/new.hfs -t hfs -o ro,codepage=macroman,iocharset=utf8 && view /mnt/new.hfs new.hfs
mount_disk 10 /mnt/disc.iso -t iso9660 -o ro,sbsector=$(cat /extra/next) && view /mnt/disc.iso disc.iso
mount_disk 11 /mnt/prephfs.hfs -t hfs -o ro,codepage=macroman,iocharset=utf8 && view /mnt/prephfs.hfs prephfs.hfs
section partitions cat /proc/partitions
GUEST
echo "$next" >"$work/next"
KERNEL_GUEST_FILES="$work/hfsattr $work/next" kernel_run_script "$work/guest.sh" "$work/console.log" \
    "$work/small.iso" "$work/rrj.iso" "$work/udf.iso" "$work/big.iso" "$work/many.iso" "$work/part.iso" \
    "$work/driver.iso" "$work/prep.iso" "$work/new.iso" "$work/disc.iso" "$work/prephfs.iso" ||
    { echo "FAIL: the guest did not run"; exit 1; }
for v in small rrj udf big many part; do
    for s in iso.names iso.sha256 iso.size hfs.names hfs.sha256 hfs.size attr; do
        kernel_section "$work/console.log" "$v.$s" >"$work/$v.$s" || fail "$v: section $s missing or failed"
    done
done
for s in driver.hfs.names driver.hfs.sha256 prep.head new.hfs.names disc.iso.names prephfs.hfs.names partitions; do
    kernel_section "$work/console.log" $s >"$work/$s" || fail "section $s missing or failed"
done
for p in vdg1 vdg2 vdg3 vdh1; do
    grep -q " $p\$" "$work/partitions" || fail "the kernel does not see partition $p: $(cat "$work/partitions")"
done
[ "$(awk '{ print $1 }' "$work/prep.head")" = "$(sha256sum <"$work/eltorito/boot/boot.img" | awk '{ print $1 }')" ] ||
    fail "the kernel's PReP partition does not start with the boot image"
printf '%s\n' ./Desktop\ DB ./Desktop\ DF ./new.txt | cmp -s - "$work/new.hfs.names" ||
    fail "the second session's HFS volume holds more than the new file: $(cat "$work/new.hfs.names")"
printf '%s\n' ./Desktop\ DB ./Desktop\ DF ./boot ./boot/boot.img ./readme | cmp -s - "$work/prephfs.hfs.names" ||
    fail "the HFS volume of -hfs -prep-boot is not the tree: $(cat "$work/prephfs.hfs.names")"
printf '%s\n' ./boot ./boot/boot.img ./new.txt ./readme | cmp -s - "$work/disc.iso.names" ||
    fail "the second session's ISO 9660 tree is not old and new files: $(cat "$work/disc.iso.names")"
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
            if hfs and parts[-1] == b"hidden.txt": continue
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
names, sums, _, _ = walk(os.path.join(work, "eltorito"), True)
check("driver: hfs names", names, lines("driver.hfs.names") - DESKTOP)
check("driver: hfs contents", sums, {l for l in lines("driver.hfs.sha256") if not l.endswith(("/Desktop DB", "/Desktop DF"))})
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
sub = None
leaf = be32(node(0), 24)
while leaf:
    b = node(leaf)
    for i in range(be16(b, 10)):
        r = b[be16(b, 510 - 2 * i):]
        rec = r[(r[0] + 2) & ~1:]
        if be32(r, 2) == 2 and bytes(r[7:7 + r[6]]) == b"sub" and rec[0] == 1: sub = be32(rec, 6)
    leaf = be32(b, 0)
if sub is None or be32(mdb, 92) != sub:
    sys.exit(f"FAIL: the blessed folder is {be32(mdb, 92)}, not sub ({sub})")
want = b"resource fork bytes\n" * 7
if found is None: sys.exit("FAIL: doc is not in the catalog")
start, length = be16(found, 86), be32(found, 36)
got = img[first + start * ab:first + start * ab + length]
if got != want or found[4:12] != b"APPLttxt":
    sys.exit("FAIL: the resource fork or the Finder information of doc differ")
print("doc: resource fork and Finder information found through the catalog")
EOF
# The volumes are locked (no -hfs-unlock), which the kernel notes; nothing else about HFS.
dmesg_out=$(kernel_section "$work/console.log" dmesg)
echo "$dmesg_out" | grep -ai 'hfs' >"$work/dmesg.hfs"
grep -v -e 'filesystem is marked locked, mounting read-only' "$work/dmesg.hfs" >"$work/dmesg.other"
[ -s "$work/dmesg.other" ] && fail "the kernel logged about HFS: $(head -n 3 "$work/dmesg.other")"
[ $status -eq 0 ] && echo "PASS: hybrids mounted as iso9660 and hfs by the kernel, HFS partition map read"
exit $status
