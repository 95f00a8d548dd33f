#!/usr/bin/env bash
# Rock Ridge read back by the Linux kernel (one boot, several images): an -R image shows exactly the source
# tree (names up to the 253 bytes Linux joins, modes, owners, directory link counts, symbolic links,
# devices, fifos, times, contents), also with -XA and with link texts kept whole (-no-split-symlink-*);
# link targets of up to 3000 bytes read back the same by the kernel and bsdtar;
# a tree 20 directories deep keeps its hierarchy under Rock Ridge while norock shows the relocation
# directory; -r shows rationalised owners and modes; with -z, files already in zisofs form are read back
# decompressed. bsdtar (names of 254 and 255 bytes too), 7zz and iso-info list the images without error.
set -uo pipefail
QUARROW=${1:?usage: test_rockridge_kernel.sh QUARROW_BINARY [WORKDIR]}
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/kernel.sh"

. "$here/lib/common.sh"
command -v python3 >/dev/null || skip "python3 is missing"

work=$WORKDIR/rockridge_kernel
rm -rf "$work" && mkdir -p "$work" || exit 1
export LC_ALL=C
root=0
[ "$(id -u)" -eq 0 ] && root=1
[ $root -eq 1 ] || echo "NOTE: not root: owners, devices and their numbers are not tested"

# The source trees. Every time stamp is fixed; directories get theirs last, deepest first.
python3 - "$work" "$root" <<'EOF'
import os, random, sys
work, as_root = sys.argv[1], sys.argv[2] == "1"
rng = random.Random(1991)
STAMP = 1000000000

def put(path, data=b"", mode=0o644, owner=None):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    if owner and as_root:
        os.chown(path, *owner)

def stamp_all(top, base):
    paths = []
    for d, dirs, files in os.walk(top):
        paths += [os.path.join(d, n) for n in files + dirs if not os.path.isdir(os.path.join(d, n)) or
                  os.path.islink(os.path.join(d, n))]
    for i, p in enumerate(sorted(paths)):
        os.utime(p, (base + 7 * i, base + 7 * i), follow_symlinks=False)
    dirs = [d for d, _, _ in os.walk(top)]
    for i, d in enumerate(sorted(dirs, key=lambda d: -d.count("/"))):
        os.utime(d, (base - 1000 * (i + 1), base - 1000 * (i + 1)))

t = os.path.join(work, "tree")
os.makedirs(t)
# Names of the lengths that meet limits: 193 fills a record with RR, longer ones continue their NM in
# a continuation area. Linux joins NM pieces only up to 253 bytes, so 254 and 255 bytes are in a tree
# of their own, read by bsdtar.
def names(top, lengths):
    for n in lengths:
        put(os.path.join(top, ("n%d-" % n + "x" * n)[:n]), rng.randbytes(n))
    put(os.path.join(top, "\u00e9" * ((lengths[-1] - 1) // 2) + "z" * (2 - lengths[-1] % 2)), b"utf8")
    long_dir = os.path.join(top, "d" * lengths[-1])
    os.makedirs(long_dir)
    put(os.path.join(long_dir, "f" * lengths[-1]), b"in a long directory")
names(t, (1, 8, 31, 64, 103, 193, 207, 248, 249, 253))
os.makedirs(os.path.join(work, "names255"))
names(os.path.join(work, "names255"), (254, 255))
# Modes and owners.
for name, mode, owner in (("m600", 0o600, (1001, 2002)), ("m640", 0o640, (65534, 65533)),
                          ("m755", 0o755, (123456, 654321)), ("m4755", 0o4755, (0, 5)),
                          ("m2711", 0o2711, (7, 0)), ("m000", 0o000, (42, 42))):
    # Only root can read a file of mode 000 into the image.
    if mode or as_root:
        put(os.path.join(t, name), rng.randbytes(100), mode, owner)
for name, mode in (("sticky", 0o1777), ("private", 0o700), ("readonly", 0o555)):
    os.makedirs(os.path.join(t, name))
    os.chmod(os.path.join(t, name), mode)
if as_root:
    os.chown(os.path.join(t, "private"), 3333, 4444)
# Directory link counts: 2 + subdirectories.
for sub in ("a/b/c", "a/b/d", "a/e", "a/f/g/h"):
    os.makedirs(os.path.join(t, "tree", sub))
# Hard links, sizes around a sector.
put(os.path.join(t, "hard1"), rng.randbytes(2049))
os.link(os.path.join(t, "hard1"), os.path.join(t, "hard2"))
os.link(os.path.join(t, "hard1"), os.path.join(t, "tree", "a", "hard3"))
for size in (0, 2047, 2048, 32769):
    put(os.path.join(t, "size%d" % size), rng.randbytes(size))
# Symbolic links: components "..", ".", "//", absolute targets, targets over 255 bytes and over the
# 2040 bytes of one continuation area.
links = {
    "l-plain": "hard1",
    "l-dots": "../x/./y/../z",
    "l-slashes": "a//b///c",
    "l-abs": "/usr/lib/../share/./doc",
    "l-dot": ".",
    "l-dotdot": "..",
    "l-root": "/",
    "l-300": "y" * 300,
    "l-long": "/".join(["c%02d" % i + "w" * 240 for i in range(12)]) + "/../end/./x//y",
    "l-dir": "tree/a",
    # Many components, so that SL entries end next to a "/" wherever space runs out; and long runs of
    # "..", "." and "//", so that they end next to those too.
    "l-243": "/".join("c%02d" % i + "w" * rng.randint(5, 30) for i in range(40))[:242] + "z",
    "l-600": "/".join("d%02d" % i + "w" * rng.randint(1, 40) for i in range(80))[:599] + "z",
    "l-3000": "/".join("e%03d" % i + "w" * rng.randint(0, 20) for i in range(400))[:2999] + "z",
    "l-updots": "../" * 300 + "./" * 300 + "end",
    "l-roots": "x//" * 400 + "y",
}
for name, target in links.items():
    os.symlink(target, os.path.join(t, name))
os.symlink("../../" + "s" * 255, os.path.join(t, "tree", "a", "l-up"))
os.mkfifo(os.path.join(t, "fifo"))
if as_root:
    for name, kind, major, minor in (("null", 0o020000, 1, 3), ("disk", 0o060000, 8, 1),
                                     ("bigdev", 0o020000, 300, 70000), ("blk0", 0o060000, 254, 0)):
        os.mknod(os.path.join(t, name), kind | 0o640, os.makedev(major, minor))
    os.lchown(os.path.join(t, "l-plain"), 555, 666)
stamp_all(t, STAMP)

# A tree 20 directories deep with a file at the bottom and one on the way.
d = os.path.join(work, "deep")
p = d
for i in range(1, 21):
    p = os.path.join(p, "level%02d" % i)
    os.makedirs(p)
    if i == 10:
        put(os.path.join(p, "middle"), b"middle")
        os.makedirs(os.path.join(p, "side"))
put(os.path.join(p, "bottom"), b"bottom")
stamp_all(d, STAMP + 86400)
EOF
[ $? -eq 0 ] || { echo "FAIL: cannot build the source trees"; exit 1; }

# Files in zisofs form next to plain ones; originals kept apart for the comparison.
z=$work/ztree
mkdir -p "$z" "$work/zorig"
python3 - "$work/zorig" <<'EOF'
import os, random, sys
rng = random.Random(15)
for size in (1, 4096, 32767, 32768, 32769, 200001):
    open(os.path.join(sys.argv[1], "random%d" % size), "wb").write(rng.randbytes(size))
open(os.path.join(sys.argv[1], "text"), "wb").write(b"".join(b"line %d of the text\n" % i for i in range(50000)))
open(os.path.join(sys.argv[1], "empty"), "wb").close()
EOF
for f in "$work"/zorig/*; do
    python3 "$here/lib/mkzisofs.py" "$f" "$z/$(basename "$f")" || { echo "FAIL: mkzisofs.py $f"; exit 1; }
done
printf 'plain text, no header\n' >"$z/plain"
head -c 15 "$z/text" >"$z/short-header"   # the magic, but shorter than a header
head -c 5000 /dev/urandom >"$z/random-plain"

mk() {  # mk NAME SOURCE OPTIONS...
    local name=$1 source=$2
    shift 2
    "$QUARROW" -quiet "$@" -o "$work/$name.iso" "$source" 2>"$work/$name.err" ||
        { fail "$name: quarrow $* failed: $(cat "$work/$name.err")"; return 1; }
    # -z always warns that only Linux decompresses such files.
    grep -v -e "^Warning: using transparent compression" -e "^         " "$work/$name.err" >"$work/$name.unexpected"
    [ -s "$work/$name.unexpected" ] && fail "$name: unexpected messages: $(cat "$work/$name.unexpected")"
    return 0
}
mk rr "$work/tree" -R
mk xa "$work/tree" -R -XA
mk rat "$work/tree" -r
mk deep "$work/deep" -R
mk hidden "$work/deep" -R -hide-rr-moved
mk zisofs "$z" -R -z
mk names255 "$work/names255" -R
# Link texts kept whole within areas; the program says so for each link too long for one SL entry.
"$QUARROW" -quiet -R -no-split-symlink-components -no-split-symlink-fields -o "$work/nosplit.iso" \
    "$work/tree" 2>"$work/nosplit.err" || fail "nosplit: quarrow failed: $(cat "$work/nosplit.err")"
python3 -c 'import re, sys; sys.stdout.write(re.sub(r"symbolic link ``[^\x27]*\x27\x27 to long for one SL System Use Field, splitting", "", open(sys.argv[1]).read()))' \
    "$work/nosplit.err" >"$work/nosplit.unexpected"
[ -s "$work/nosplit.unexpected" ] && fail "nosplit: unexpected messages: $(cat "$work/nosplit.unexpected")"
grep -q "symbolic link \`\`c00w" "$work/nosplit.err" || fail "nosplit: no message about the long link"
[ $status -eq 0 ] || exit $status

# Independent user-space readers of the -R image. 7zz and iso-info do not follow CE entries, so names and
# attributes that continue in a continuation area are not theirs to show, and 7zz shows the relocation
# directory as it is; only errors count there. bsdtar follows CE and CL and leaves rr_moved out.
# Link targets: bsdtar must read every one exactly (it joins SL entries with nothing between them), also
# without splitting; 7zz reads a link only when its one SL entry is in the directory record, so it must show
# the short ones exactly and no other target than the real one for any.
link_targets() {  # link_targets ISO: "name|target" of every symbolic link of the root, as bsdtar reads it
    bsdtar -cf - --format pax "@$1" 2>/dev/null | python3 -c '
import sys, tarfile
for m in tarfile.open(fileobj=sys.stdin.buffer, mode="r|"):
    if m.issym() and "/" not in m.name.rstrip("/").removeprefix("./"):
        print("%s|%s" % (m.name.removeprefix("./"), m.linkname))' | sort
}
(cd "$work/tree" && for l in l-*; do echo "$l|$(readlink "$l")"; done | sort) >"$work/links.host"
if command -v bsdtar >/dev/null; then
    for image in rr nosplit; do
        link_targets "$work/$image.iso" >"$work/links.bsdtar"
        cmp -s "$work/links.host" "$work/links.bsdtar" ||
            fail "bsdtar reads other link targets in $image.iso: $(diff "$work/links.host" "$work/links.bsdtar" | cut -c 1-120 | head -6)"
    done
    for image in rr:tree names255:names255 deep:deep; do
        iso=$work/${image%%:*}.iso source=$work/${image#*:}
        # UTF-8 names are listed without complaint only in a UTF-8 locale.
        LC_ALL=C.UTF-8 bsdtar -tvf "$iso" >"$work/bsdtar.out" 2>"$work/bsdtar.err" ||
            fail "bsdtar -tvf $iso failed: $(head -5 "$work/bsdtar.err")"
        [ -s "$work/bsdtar.err" ] && fail "bsdtar says about $iso: $(head -5 "$work/bsdtar.err")"
        LC_ALL=C.UTF-8 bsdtar -tf "$iso" 2>/dev/null | sed 's|/$||' | grep -v '^\.$' | sort >"$work/bsdtar.names"
        (cd "$source" && find . -mindepth 1 | sed 's|^\./||' | sort) >"$work/host.names"
        cmp -s "$work/bsdtar.names" "$work/host.names" ||
            fail "bsdtar lists other names in $iso: $(diff "$work/host.names" "$work/bsdtar.names" | head -5)"
    done
fi
if command -v 7zz >/dev/null; then
    7zz l "$work/rr.iso" >"$work/7zz.out" 2>&1 || fail "7zz l failed: $(grep -i error "$work/7zz.out" | head -5)"
    grep -qiE '^(ERROR|WARNING)' "$work/7zz.out" && fail "7zz l reports: $(grep -iE 'error|warning' "$work/7zz.out" | head -5)"
    # 7zz puts a "/" behind a last "." or "..".
    7zz l -slt "$work/rr.iso" | awk '/^Path = / { path = substr($0, 8) }
        /^Symbolic Link = ./ && path ~ /^l-/ { t = substr($0, 17); if (t ~ /\.\/$/) sub(/\/$/, "", t); print path "|" t }' |
        sort >"$work/links.7zz"
    comm -13 "$work/links.host" "$work/links.7zz" | grep -q . &&
        fail "7zz reads other link targets: $(comm -13 "$work/links.host" "$work/links.7zz" | cut -c 1-120 | head -3)"
    for l in l-plain l-dots l-slashes l-abs l-dot l-dotdot l-root l-dir; do
        grep -q "^$l|" "$work/links.7zz" || fail "7zz shows no target for $l"
    done
fi
if command -v iso-info >/dev/null; then
    iso-info -l "$work/rr.iso" >"$work/iso-info.out" 2>&1 || fail "iso-info -l failed: $(tail -5 "$work/iso-info.out")"
fi

kernel_prepare || skip "the kernel harness cannot run here (see above)"

cat >"$work/guest.sh" <<'GUEST'
listing() {  # listing DIR NAME: stat lines, sizes of non-directories, link targets, contents
    section "$2.stat" sh -c 'cd "$1" && find . -exec stat -c "%n|%f|%u|%g|%h|%t|%T|%Y" {} +' sh "$1"
    section "$2.size" sh -c 'cd "$1" && find . ! -type d -exec stat -c "%n|%s" {} +' sh "$1"
    section "$2.link" sh -c 'cd "$1" && find . -type l | while read -r l; do echo "$l|$(readlink "$l")"; done' sh "$1"
    section "$2.sha256" sh -c 'cd "$1" && find . -type f -exec sha256sum {} +' sh "$1"
}
mount_disk 1 /mnt/rr -t iso9660 -o ro && listing /mnt/rr rr
mount_disk 2 /mnt/xa -t iso9660 -o ro && listing /mnt/xa xa
mount_disk 3 /mnt/rat -t iso9660 -o ro && listing /mnt/rat rat
mount_disk 4 /mnt/deep -t iso9660 -o ro && listing /mnt/deep deep
section deep.moved ls -1a /mnt/deep/rr_moved
mount_disk 5 /mnt/hidden -t iso9660 -o ro && section hidden.ls ls -1a /mnt/hidden
mount_disk 6 /mnt/z -t iso9660 -o ro && listing /mnt/z z
mount_disk 9 /mnt/nosplit -t iso9660 -o ro && listing /mnt/nosplit nosplit
# A second mount of the same device would share the first one's options: the norock views come from
# the same images attached once more.
mount_disk 7 /mnt/deepn -t iso9660 -o ro,norock && section deepn.ls ls -1a /mnt/deepn
mount_disk 8 /mnt/hiddenn -t iso9660 -o ro,norock && section hiddenn.ls ls -1a /mnt/hiddenn
GUEST
kernel_run_script "$work/guest.sh" "$work/console.log" "$work/rr.iso" "$work/xa.iso" "$work/rat.iso" \
    "$work/deep.iso" "$work/hidden.iso" "cd:$work/zisofs.iso" "$work/deep.iso" "$work/hidden.iso" "$work/nosplit.iso" || { echo "FAIL: the guest did not run"; exit 1; }

host_listing() {  # host_listing DIR NAME: the same four listings on the host
    (cd "$1" && find . -exec stat -c '%n|%f|%u|%g|%h|%t|%T|%Y' {} + | sort) >"$work/$2.host.stat"
    (cd "$1" && find . ! -type d -exec stat -c '%n|%s' {} + | sort) >"$work/$2.host.size"
    (cd "$1" && find . -type l | while read -r l; do echo "$l|$(readlink "$l")"; done | sort) >"$work/$2.host.link"
    (cd "$1" && find . -type f -exec sha256sum {} + | sort -k 2) >"$work/$2.host.sha256"
}
guest() {  # guest SECTION: the guest's lines, sorted like the host's
    local key=1
    case $1 in *.sha256) key=2 ;; esac
    kernel_section "$work/console.log" "$1" | sort -k "$key"
}
compare() {  # compare WHAT EXPECTED_FILE SECTION
    guest "$3" >"$work/$3.guest" || { fail "$1: the guest could not list $3"; return; }
    if ! cmp -s "$2" "$work/$3.guest"; then
        fail "$1: the kernel shows something else than expected ($3):"
        diff "$2" "$work/$3.guest" | head -20
    fi
}

host_listing "$work/tree" tree
for part in stat size link sha256; do
    compare "-R" "$work/tree.host.$part" "rr.$part"
    compare "-R -XA" "$work/tree.host.$part" "xa.$part"
    compare "-no-split-symlink-*" "$work/tree.host.$part" "nosplit.$part"
done

# -r: owner and group 0, read bits added, execute bits (where one was set) for all, no write, set-id
# or sticky bits.
python3 - "$work/tree.host.stat" >"$work/rat.expected.stat" <<'EOF'
import sys
for line in open(sys.argv[1]):
    n, mode, uid, gid, rest = line.rstrip("\n").split("|", 4)
    m = int(mode, 16)
    r = m | 0o444
    if m & 0o111:
        r |= 0o555
    r &= ~0o7222
    print("|".join([n, "%x" % r, "0", "0", rest]))
EOF
compare "-r" "$work/rat.expected.stat" rat.stat
compare "-r" "$work/tree.host.sha256" rat.sha256
compare "-r" "$work/tree.host.link" rat.link

# The deep tree: the real hierarchy, plus the relocation directory, which Rock Ridge readers see empty
# (its entries are marked RE) and which makes the root's link count one higher.
host_listing "$work/deep" deep
awk -F'|' 'BEGIN { OFS = "|" } $1 == "." { $5 = $5 + 1 } { print }' "$work/deep.host.stat" >"$work/deep.expected.stat"
guest deep.stat | grep -v '^\./rr_moved|' >"$work/deep.guest.filtered"
cmp -s "$work/deep.expected.stat" "$work/deep.guest.filtered" ||
    { fail "-R deep: the kernel shows another hierarchy:"; diff "$work/deep.expected.stat" "$work/deep.guest.filtered" | head -20; }
guest deep.stat | grep '^\./rr_moved|41' >/dev/null || fail "-R deep: no relocation directory"
compare "-R deep" "$work/deep.host.sha256" deep.sha256
[ "$(kernel_section "$work/console.log" deep.moved | tr '\n' ' ')" = ". .. " ] ||
    fail "-R deep: the relocation directory shows $(kernel_section "$work/console.log" deep.moved | tr '\n' ' ')"
[ "$(kernel_section "$work/console.log" deepn.ls | tr '\n' ' ')" = ". .. level01 rr_moved " ] ||
    fail "norock deep: the root shows '$(kernel_section "$work/console.log" deepn.ls | tr '\n' ' ')', not level01 rr_moved"
[ "$(kernel_section "$work/console.log" hidden.ls | tr '\n' ' ')" = ". .. .rr_moved level01 " ] ||
    fail "-hide-rr-moved: the root shows '$(kernel_section "$work/console.log" hidden.ls | tr '\n' ' ')'"
[ "$(kernel_section "$work/console.log" hiddenn.ls | tr '\n' ' ')" = ". .. _rr_move level01 " ] ||
    fail "-hide-rr-moved norock: the root shows '$(kernel_section "$work/console.log" hiddenn.ls | tr '\n' ' ')'"

# zisofs: compressed files read back as their originals, the others as they are.
(cd "$work/zorig" && sha256sum *; cd "$z" && sha256sum plain short-header random-plain) |
    sed 's|  |  ./|' | sort -k 2 >"$work/z.expected.sha256"
compare "-z" "$work/z.expected.sha256" z.sha256
(cd "$work/zorig" && stat -c './%n|%s' *; cd "$z" && stat -c './%n|%s' plain short-header random-plain) |
    sort >"$work/z.expected.size"
compare "-z" "$work/z.expected.size" z.size

kernel_section "$work/console.log" dmesg | grep -iE 'isofs|rock|zisofs' | head -5 | sed 's/^/kernel: /'
[ $status -eq 0 ] && echo "PASS: the kernel shows the source trees of -R, -R -XA, -r, deep and -z images exactly"
exit $status
