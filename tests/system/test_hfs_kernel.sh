#!/usr/bin/env bash
# Proves the HFS library's volumes with the Linux kernel's hfs driver: hfs_volumes (built beside the
# program) makes three standalone volumes (a few files with both forks, type/creator and Finder flags;
# 5 000 files in nested folders; 300 names differing only in diacritics, some of 31 bytes); the guest
# mounts each with codepage=macroman,iocharset=utf8 and shows every name, size and sha256 of the data
# fork, hfs.type and hfs.creator; each must equal what was put in, and the kernel must log no HFS
# complaint. This kernel's path walk refuses NAME/rsrc on a regular file ("Not a directory"), so the
# resource forks, Finder flags and locks are read on the host from the catalog as Inside Macintosh:
# Files describes it (a reader of its own here, sharing nothing with the library).
set -uo pipefail
QUARROW=${1:?usage: test_hfs_kernel.sh PATH_TO_QUARROW [WORKDIR]}
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/kernel.sh"
. "$here/lib/common.sh"
builder=$(dirname "$QUARROW")/hfs_volumes
[ -x "$builder" ] || { echo "FAIL: $builder is missing (it is built with the test suite)"; exit 1; }
command -v gcc >/dev/null || skip "gcc is missing"
command -v python3 >/dev/null || skip "python3 is missing"
kernel_prepare || skip "the kernel harness cannot run here (see above)"

work=$WORKDIR/hfs_kernel
rm -rf "$work" && mkdir -p "$work/out" || exit 1
"$builder" "$work/out" || { echo "FAIL: hfs_volumes could not build the volumes"; exit 1; }

# busybox has no getfattr: lib/hfsattr.c prints TYPE|CREATOR|PATH for every file.
gcc -static -O2 -o "$work/hfsattr" "$here/lib/hfsattr.c" || skip "gcc cannot link static programs (libc6-dev)"

cat >"$work/guest.sh" <<'GUEST'
n=0
for v in small big names; do
    n=$((n + 1))
    mount_disk $n /mnt/$v -t hfs -o ro,codepage=macroman,iocharset=utf8
    section $v.dirs sh -c "cd /mnt/$v && find . -type d | sort"
    section $v.sha256 sh -c "cd /mnt/$v && find . -type f -exec sha256sum {} + | sort -k 2"
    section $v.size sh -c "cd /mnt/$v && find . -type f -exec stat -c '%s|%n' {} + | sort"
    section $v.attr sh -c "cd /mnt/$v && find . -type f -exec /extra/hfsattr {} + | sort"
done
GUEST
KERNEL_GUEST_FILES="$work/hfsattr" kernel_run_script "$work/guest.sh" "$work/console.log" \
    "$work/out/small.img" "$work/out/big.img" "$work/out/names.img" ||
    { echo "FAIL: the guest did not run"; exit 1; }

for v in small big names; do
    for s in dirs sha256 size attr; do
        kernel_section "$work/console.log" "$v.$s" >"$work/$v.$s" || fail "$v: section $s missing or failed"
    done
done
python3 - "$work" <<'EOF' || status=1
import hashlib, os, sys
work = sys.argv[1]
bad = 0
def check(volume, what, expected, got):
    global bad
    if expected != got:
        bad += 1
        print(f"FAIL: {volume}: {what} differ from what was put in")
        for line in sorted(expected - got)[:5]: print("  missing:", line)
        for line in sorted(got - expected)[:5]: print("  unexpected:", line)
def sha(path):
    with open(path, "rb") as f: return hashlib.sha256(f.read()).hexdigest()
for volume in ("small", "big", "names"):
    dirs, sums, sizes, attrs = {"."}, set(), set(), set()
    files = 0
    for line in open(os.path.join(work, "out", volume + ".manifest"), encoding="ascii"):
        f = line.rstrip("\n").split("|")
        path = "./" + "/".join(bytes.fromhex(f[1]).decode("mac_roman").split(":"))
        if f[0] == "dir":
            dirs.add(path)
            continue
        files += 1
        data = f[4]
        sums.add(f"{sha(data)}  {path}")
        sizes.add(f"{os.path.getsize(data)}|{path}")
        attrs.add(f"{f[2]}|{f[3]}|{path}")
    def lines(s): return set(open(os.path.join(work, f"{volume}.{s}"), encoding="utf-8").read().splitlines())
    check(volume, "folders", dirs, lines("dirs"))
    check(volume, "data fork hashes", sums, lines("sha256"))
    check(volume, "sizes", sizes, lines("size"))
    check(volume, "types and creators", attrs, lines("attr"))
    print(f"{volume}: {files} files, {len(dirs)} folders compared")
sys.exit(1 if bad else 0)
EOF
# The catalog read on the host: every file's resource fork, type, creator, Finder flags and lock,
# found through the Master Directory Block, the catalog's header node and its chain of leaves.
python3 - "$work/out" <<'EOF' || status=1
import os, sys
out = sys.argv[1]
be16 = lambda b, o: int.from_bytes(b[o:o + 2], "big")
be32 = lambda b, o: int.from_bytes(b[o:o + 4], "big")
bad = 0
for volume in ("small", "big", "names"):
    img = open(os.path.join(out, volume + ".img"), "rb").read()
    mdb = img[1024:1024 + 162]
    assert be16(mdb, 0) == 0x4244, "no Master Directory Block"
    ab, first = be32(mdb, 20), be16(mdb, 28) * 512
    catalog = first + be16(mdb, 150) * ab
    node = lambda n: img[catalog + n * 512:catalog + (n + 1) * 512]
    folders, files = {}, {}
    leaf = be32(node(0), 14 + 10)
    while leaf:
        b = node(leaf)
        assert b[8] == 0xFF, f"node {leaf} in the leaf chain is no leaf"
        for i in range(be16(b, 10)):
            r = b[be16(b, 510 - 2 * i):]
            parent, name = be32(r, 2), bytes(r[7:7 + r[6]])
            rec = r[(r[0] + 2) & ~1:]
            if rec[0] == 1:
                folders[be32(rec, 6)] = (parent, name)
            elif rec[0] == 2:
                files[(parent, name)] = rec
        leaf = be32(b, 0)
    def path(parent, name):
        parts = [name]
        while parent in folders and folders[parent][0] != 1:
            parent, up = folders[parent]
            parts.append(up)
        return b":".join(reversed(parts))
    found = {path(p, n): rec for (p, n), rec in files.items()}
    for line in open(os.path.join(out, volume + ".manifest"), encoding="ascii"):
        f = line.rstrip("\n").split("|")
        if f[0] != "file":
            continue
        rec = found.get(bytes.fromhex(f[1]))
        if rec is None:
            print(f"FAIL: {volume}: {f[1]} is not in the catalog")
            bad += 1
            continue
        rsrc = open(f[5], "rb").read()
        start, length = be16(rec, 86), be32(rec, 36)
        got = img[first + start * ab:first + start * ab + length] if length else b""
        if got != rsrc or (rec[4:8] + rec[8:12]).decode("mac_roman") != f[2] + f[3] or \
                be16(rec, 12) != int(f[6]) or (rec[2] & 1) != int(f[7]):
            print(f"FAIL: {volume}: {bytes.fromhex(f[1])!r}: resource fork, type, Finder flags or lock differ")
            bad += 1
    print(f"{volume}: {len(found)} catalog file records checked, {len(folders)} folders")
sys.exit(1 if bad else 0)
EOF
dmesg_out=$(kernel_section "$work/console.log" dmesg)
if echo "$dmesg_out" | grep -aiE 'hfs' >"$work/dmesg.hfs"; then
    fail "the kernel logged about HFS: $(head -n 3 "$work/dmesg.hfs")"
fi
[ $status -eq 0 ] && echo "PASS: three HFS volumes read back by the kernel's hfs driver as built"
exit $status
