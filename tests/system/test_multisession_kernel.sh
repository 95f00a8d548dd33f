#!/usr/bin/env bash
# Multi-session discs laid out as a recorder lays them (each session's image written at its -C start into one
# disc file), read back by the Linux kernel mounting the disc with sbsector= at the last session: two and
# three sessions with -R -J (the Rock Ridge and the Joliet view), a first session without extensions and one
# continued without them, first sessions written by libarchive (with and without its Rock Ridge and Joliet),
# and -C 0,12345 with an El Torito image and its boot information table. Each shows the new input merged over
# the earlier sessions: old files with their old bytes (and their old sectors: the new session is smaller than
# their data), changed files new, an old directory that is now a file, Rock Ridge names, modes, links and
# relocated deep directories. bsdtar and 7zz, given the disc file with the last session's volume descriptors
# at sector 16 (as on rewritable media), read the same files.
set -uo pipefail
QUARROW=${1:?usage: test_multisession_kernel.sh QUARROW_BINARY [WORKDIR]}
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/kernel.sh"
. "$here/lib/common.sh"
command -v python3 >/dev/null || skip "python3 is missing"
command -v bsdtar >/dev/null || skip "bsdtar is missing"
command -v 7zz >/dev/null || skip "7zz is missing"

work=$WORKDIR/multisession_kernel
rm -rf "$work" && mkdir -p "$work" || exit 1
export LC_ALL=C
require_image_writer "$work"

# The inputs of each session and the trees each disc must show (every time stamp fixed).
python3 - "$work" <<'EOF'
import os, random, shutil, sys
work = sys.argv[1]
rng = random.Random(613)
STAMP = 1100000000

def put(path, data, mode=0o644, when=STAMP):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    os.utime(path, (when, when))

def link(target, path, when=STAMP):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(target, path)
    os.utime(path, (when, when), follow_symlinks=False)

def deep(top, levels):
    p = top
    for i in range(1, levels + 1):
        p = os.path.join(p, "l%02d" % i)
    return p

# Session 1: files that stay, files that change, a directory that becomes a file, a long name, modes,
# links, a large file and a tree deep enough to be relocated.
s1 = os.path.join(work, "s1")
put(os.path.join(s1, "same.txt"), b"unchanged\n")
put(os.path.join(s1, "grows.txt"), b"short\n")
put(os.path.join(s1, "touched.txt"), b"same size\n")
put(os.path.join(s1, "only_old.txt"), b"only in session 1\n", 0o600)
put(os.path.join(s1, "big.bin"), rng.randbytes(3 << 20))
put(os.path.join(s1, "dir", "a.txt"), b"a\n", 0o755)
put(os.path.join(s1, "dir", "sub", "b.txt"), b"b\n")
put(os.path.join(s1, "was_dir", "inner.txt"), b"inner\n")
put(os.path.join(s1, "n" * 180 + ".txt"), b"a long Rock Ridge name\n")
link("dir/a.txt", os.path.join(s1, "to_a"))
link("/" + "x" * 300, os.path.join(s1, "dir", "long_link"))
put(os.path.join(deep(os.path.join(s1, "deep"), 10), "bottom.txt"), b"bottom\n")

# Session 2: some of session 1 again, untouched; the rest changed or new.
s2 = os.path.join(work, "s2")
for name in ("same.txt", "big.bin", "dir/a.txt"):
    os.makedirs(os.path.dirname(os.path.join(s2, name)), exist_ok=True)
    shutil.copy2(os.path.join(s1, name), os.path.join(s2, name))
put(os.path.join(s2, "grows.txt"), b"much longer than before\n")
put(os.path.join(s2, "touched.txt"), b"same size\n", when=STAMP + 3600)
put(os.path.join(s2, "was_dir"), b"a file now\n")
put(os.path.join(s2, "dir", "new.txt"), b"new in session 2\n")
put(os.path.join(s2, "new2.txt"), b"session 2\n")

# Session 3: a changed file in an old directory, and a file inside the relocated deep tree.
s3 = os.path.join(work, "s3")
put(os.path.join(s3, "dir", "sub", "b.txt"), b"b changed in session 3\n")
put(os.path.join(deep(os.path.join(s3, "deep"), 10), "added.txt"), b"added in session 3\n")
put(os.path.join(s3, "new3.txt"), b"session 3\n")

# Plain 8.3 names for the sessions without extensions, and a tree for -C 0,12345.
p1 = os.path.join(work, "p1")
for name in ("KEEP.TXT", "OLD.TXT", "CHANGE.TXT", "D/IN.TXT"):
    put(os.path.join(p1, name), name.encode() + b" in session 1\n")
p2 = os.path.join(work, "p2")
shutil.copytree(os.path.join(p1, "D"), os.path.join(p2, "D"))
shutil.copy2(os.path.join(p1, "KEEP.TXT"), os.path.join(p2, "KEEP.TXT"))
put(os.path.join(p2, "CHANGE.TXT"), b"changed in session 2\n")
put(os.path.join(p2, "NEW.TXT"), b"new in session 2\n")
off = os.path.join(work, "off")
put(os.path.join(off, "a.txt"), b"at 12345\n")
put(os.path.join(off, "boot", "boot.img"), b"\xfa\xf4" + rng.randbytes(4094))
put(os.path.join(off, "sub", "b.txt"), rng.randbytes(5000))

# What the discs show: each session's input laid over the tree before it; a file replaces a directory.
def overlay(before, new, out):
    shutil.copytree(before, out, symlinks=True)
    for d, dirs, files in os.walk(new):
        rel = os.path.relpath(d, new)
        for f in files:
            target = os.path.join(out, rel, f)
            if os.path.isdir(target) and not os.path.islink(target):
                shutil.rmtree(target)
    shutil.copytree(new, out, symlinks=True, dirs_exist_ok=True)
overlay(s1, s2, os.path.join(work, "e2"))
overlay(os.path.join(work, "e2"), s3, os.path.join(work, "e3"))
overlay(p1, p2, os.path.join(work, "ep2"))
EOF
[ $? -eq 0 ] || { echo "FAIL: cannot build the source trees"; exit 1; }

sectors() { echo $(($(stat -c %s "$1") / 2048)); }
# mk NAME SOURCE OPTIONS...: one session image; messages other than the import's are failures.
mk() {
    local name=$1 source=$2
    shift 2
    "$QUARROW" -quiet "$@" -o "$work/$name.iso" "$source" 2>"$work/$name.err" ||
        { fail "$name: quarrow $* failed: $(cat "$work/$name.err")"; return 1; }
    grep -v -e '^Rock Ridge signatures found$' -e '^NO Rock Ridge present$' -e '^merge [0-9]* ' \
        -e '^Disabling Rock Ridge / XA / AA$' -e '^Warning: Neither Rock Ridge' -e '^name translations were found' \
        -e '^ISO (8.3) file names' -e 'Warning: -C specified without -M' -e '^Size of boot image is' -e '^$' "$work/$name.err" >"$work/$name.unexpected"
    [ -s "$work/$name.unexpected" ] && fail "$name: unexpected messages: $(head -5 "$work/$name.unexpected")"
    return 0
}
# burn DISC IMAGE START: writes the session image into the disc file at its start, as a recorder does.
burn() { dd if="$2" of="$1" bs=2048 seek="$3" conv=notrunc status=none; }

# Three sessions with Rock Ridge and Joliet; each next session starts a few sectors behind the last.
mk rr1 "$work/s1" -R -J && cp "$work/rr1.iso" "$work/rr2.disc"
start2=$(($(sectors "$work/rr1.iso") + 7))
mk rr2 "$work/s2" -R -J -M "$work/rr1.iso" -C "0,$start2" && burn "$work/rr2.disc" "$work/rr2.iso" "$start2"
cp "$work/rr2.disc" "$work/rr3.disc"
start3=$(($(sectors "$work/rr2.disc") + 11))
mk rr3 "$work/s3" -R -J -M "$work/rr2.disc" -C "$start2,$start3" && burn "$work/rr3.disc" "$work/rr3.iso" "$start3"
# Nothing of the 3 MiB big.bin is written again.
for s in rr2 rr3; do
    [ "$(stat -c %s "$work/$s.iso")" -lt $((3 << 20)) ] || fail "$s: the new session holds the old data again"
done

# The same three sessions without the long-named file, for libarchive: it reads directories front to
# back and refuses a regular file whose Rock Ridge continuation area lies behind the file's data, which an
# old file's new area always does.
rm "$work/s1/"nnnnnnnnnn*
mk lr1 "$work/s1" -R -J && cp "$work/lr1.iso" "$work/lr2.disc"
lstart2=$(($(sectors "$work/lr1.iso") + 7))
mk lr2 "$work/s2" -R -J -M "$work/lr1.iso" -C "0,$lstart2" && burn "$work/lr2.disc" "$work/lr2.iso" "$lstart2"
cp "$work/lr2.disc" "$work/lr3.disc"
lstart3=$(($(sectors "$work/lr2.disc") + 11))
mk lr3 "$work/s3" -R -J -M "$work/lr2.disc" -C "$lstart2,$lstart3" && burn "$work/lr3.disc" "$work/lr3.iso" "$lstart3"
for e in e2 e3; do cp -a "$work/$e" "$work/l$e" && rm "$work/l$e/"nnnnnnnnnn*; done

# A first session without extensions, continued with them; and two made by libarchive.
mk plain1 "$work/p1" && cp "$work/plain1.iso" "$work/plain2.disc"
pstart=$(($(sectors "$work/plain1.iso") + 3))
mk plain2 "$work/p2" -R -J -M "$work/plain1.iso" -C "0,$pstart" && burn "$work/plain2.disc" "$work/plain2.iso" "$pstart"
# The other way round: a Rock Ridge and Joliet first session continued without extensions.
mk rrp1 "$work/p1" -R -J && cp "$work/rrp1.iso" "$work/rrp2.disc"
rpstart=$(($(sectors "$work/rrp1.iso") + 3))
mk rrp2 "$work/p2" -M "$work/rrp1.iso" -C "0,$rpstart" && burn "$work/rrp2.disc" "$work/rrp2.iso" "$rpstart"
for kind in rr:"" plain:"!rockridge,!joliet"; do
    name=bsd_${kind%%:*} opts=${kind#*:}
    src=$work/s1
    [ "$name" = bsd_plain ] && src=$work/p1
    bsdtar -cf "$work/$name.1.iso" --format iso9660 ${opts:+--options "$opts"} -C "$src" . ||
        { fail "bsdtar cannot write $name"; continue; }
    cp "$work/$name.1.iso" "$work/$name.disc"
    bstart=$(($(sectors "$work/$name.1.iso") + 5))
    echo "$bstart" >"$work/$name.start"
    next=$work/s2
    [ "$name" = bsd_plain ] && next=$work/p2
    mk "$name.2" "$next" -R -J -M "$work/$name.1.iso" -C "0,$bstart" && burn "$work/$name.disc" "$work/$name.2.iso" "$bstart"
done

# -C without -M: every address from sector 12345 on, the El Torito catalog and boot information table too.
mk off "$work/off" -R -C 0,12345 -b boot/boot.img -no-emul-boot -boot-info-table
truncate -s $((12345 * 2048)) "$work/off.disc" && burn "$work/off.disc" "$work/off.iso" 12345
[ $status -eq 0 ] || exit $status

# The last session's volume descriptor set at sector 16, as it is on rewritable media, for readers that
# only look there.
view() {  # view DISC START OUT
    cp "$1" "$3"
    dd if="$1" of="$3" bs=2048 skip=$(($2 + 16)) seek=16 count=16 conv=notrunc status=none
}
view "$work/lr3.disc" "$lstart3" "$work/lr3.view"
view "$work/lr2.disc" "$lstart2" "$work/lr2.view"

# What a tree shows: stat lines of non-directories (mode, owner, size, time), of directories (mode and
# link count; the relocation directory and the root's count, one higher for it, left out), link targets
# and contents.
host_listing() {  # host_listing DIR NAME
    (cd "$1" && find . ! -type d -exec stat -c '%n|%f|%u|%g|%s|%Y' {} + | sort) >"$work/$2.host.files"
    (cd "$1" && find . -mindepth 1 -type d -exec stat -c '%n|%f|%h' {} + | sort) >"$work/$2.host.dirs"
    (cd "$1" && find . -type l | while read -r l; do echo "$l|$(readlink "$l")"; done | sort) >"$work/$2.host.link"
    (cd "$1" && find . -type f -exec sha256sum {} + | sort -k 2) >"$work/$2.host.sha256"
}
cat >"$work/guest.sh" <<'GUEST'
listing() {  # listing DIR NAME
    section "$2.files" sh -c 'cd "$1" && find . ! -type d -exec stat -c "%n|%f|%u|%g|%s|%Y" {} +' sh "$1"
    section "$2.dirs" sh -c 'cd "$1" && find . -mindepth 1 -type d ! -path "./rr_moved*" -exec stat -c "%n|%f|%h" {} +' sh "$1"
    section "$2.link" sh -c 'cd "$1" && find . -type l | while read -r l; do echo "$l|$(readlink "$l")"; done' sh "$1"
    section "$2.sha256" sh -c 'cd "$1" && find . -type f -exec sha256sum {} +' sh "$1"
}
GUEST
disks=()
attach() {  # attach NAME DISC SECTOR [OPTIONS]: mounted at /mnt/NAME in the guest
    disks+=("$2")
    echo "mount_disk ${#disks[@]} /mnt/$1 -t iso9660 -o ro,sbsector=$3${4:+,$4} && listing /mnt/$1 $1" >>"$work/guest.sh"
}
attach rr3 "$work/rr3.disc" "$start3"
attach rr2 "$work/rr2.disc" "$start2"
attach joliet3 "$work/rr3.disc" "$start3" norock
attach plain2 "$work/plain2.disc" "$pstart"
attach bsd_rr "$work/bsd_rr.disc" "$(cat "$work/bsd_rr.start")"
attach bsd_plain "$work/bsd_plain.disc" "$(cat "$work/bsd_plain.start")"
attach off "$work/off.disc" 12345
attach rrp2 "$work/rrp2.disc" "$rpstart"
kernel_prepare || skip "the kernel harness cannot run here (see above)"
kernel_run_script "$work/guest.sh" "$work/console.log" "${disks[@]}" || { echo "FAIL: the guest did not run"; exit 1; }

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
host_listing "$work/e3" e3
host_listing "$work/e2" e2
host_listing "$work/le3" le3
host_listing "$work/le2" le2
host_listing "$work/ep2" ep2
host_listing "$work/s2" s2only
host_listing "$work/off" off
for part in files dirs link sha256; do
    compare "three sessions" "$work/e3.host.$part" "rr3.$part"
    compare "two sessions" "$work/e2.host.$part" "rr2.$part"
done
# libarchive records its own modes ("rockridge=useful"): names, links and contents are compared.
compare "libarchive's Rock Ridge first session" "$work/le2.host.sha256" bsd_rr.sha256
compare "libarchive's Rock Ridge first session" "$work/le2.host.link" bsd_rr.link
# The boot information table is written into the image's copy of the boot image, next to the catalog.
guest off.files | grep -v '^\./boot\.catalog|' >"$work/off.guest.files"
cmp -s "$work/off.host.files" "$work/off.guest.files" ||
    { fail "-C 0,12345: the kernel shows other files:"; diff "$work/off.host.files" "$work/off.guest.files" | head; }
guest off.sha256 | grep -v -e ' \./boot\.catalog$' -e ' \./boot/boot\.img$' >"$work/off.guest.sha256"
grep -v ' \./boot/boot\.img$' "$work/off.host.sha256" >"$work/off.expected.sha256"
cmp -s "$work/off.expected.sha256" "$work/off.guest.sha256" ||
    { fail "-C 0,12345: the kernel reads other contents:"; diff "$work/off.expected.sha256" "$work/off.guest.sha256" | head; }
guest off.files | grep -c '^\./boot\.catalog|' >/dev/null || fail "-C 0,12345: no boot catalog"
# Without Rock Ridge in the first session its entries keep their ISO 9660 names (without the version);
# the kernel shows those without an NM entry in lower case.
sed 's|  \./OLD\.TXT$|  ./old.txt|' "$work/ep2.host.sha256" | sort -k 2 >"$work/ep2.expected.sha256"
for disc in plain2 bsd_plain; do
    compare "$disc" "$work/ep2.expected.sha256" "$disc.sha256"
done
# Without extensions in the last session the kernel shows the new names as ISO 9660 gives them, in lower
# case, and an old entry by the Rock Ridge name its System Use bytes still carry.
tr 'A-Z' 'a-z' <"$work/ep2.host.sha256" | sed 's|  \./old\.txt$|  ./OLD.TXT|' | sort -k 2 >"$work/ep2.lower.sha256"
compare "a plain session after a Rock Ridge one" "$work/ep2.lower.sha256" rrp2.sha256

# The Joliet view: the same files, links as empty files, names cut to Joliet's 64 characters.
joliet_expected() {  # joliet_expected TREE: sha256 lines of the Joliet view of TREE
    (cd "$1" && find . -type f -exec sha256sum {} + && find . -type l | sed 's|^|e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  |') |
        python3 -c '
import sys
for line in sys.stdin:
    digest, path = line.rstrip("\n").split("  ", 1)
    print(digest + "  " + "/".join(p[:64] for p in path.split("/")))' | sort -k 2
}
joliet_expected "$work/e3" >"$work/e3.joliet.sha256"
joliet_expected "$work/le3" >"$work/le3.joliet.sha256"
joliet_expected "$work/le2" >"$work/le2.joliet.sha256"
compare "three sessions, Joliet" "$work/e3.joliet.sha256" joliet3.sha256

# bsdtar (Rock Ridge) and 7zz (Joliet) read the last session's files from the disc file.
for s in lr3:le3 lr2:le2; do
    disc=$work/${s%%:*}.view expect=${s#*:}
    rm -rf "$work/x" && mkdir -p "$work/x/bsdtar" "$work/x/7zz"
    bsdtar -xf "$disc" -C "$work/x/bsdtar" 2>"$work/x/bsdtar.err" || fail "bsdtar cannot read $disc: $(head -3 "$work/x/bsdtar.err")"
    (cd "$work/x/bsdtar" && find . -type f -exec sha256sum {} + | sort -k 2) >"$work/x/bsdtar.sha256"
    cmp -s "$work/$expect.host.sha256" "$work/x/bsdtar.sha256" ||
        { fail "bsdtar reads other files from $disc:"; diff "$work/$expect.host.sha256" "$work/x/bsdtar.sha256" | head -10; }
    (cd "$work/x/bsdtar" && find . -type l | while read -r l; do echo "$l|$(readlink "$l")"; done | sort) >"$work/x/bsdtar.link"
    cmp -s "$work/$expect.host.link" "$work/x/bsdtar.link" ||
        { fail "bsdtar reads other links from $disc:"; diff "$work/$expect.host.link" "$work/x/bsdtar.link" | head -10; }
    7zz x -y -o"$work/x/7zz" "$disc" >"$work/x/7zz.log" 2>&1 || fail "7zz cannot read $disc: $(grep -i error "$work/x/7zz.log" | head -3)"
    (cd "$work/x/7zz" && find . -type f -exec sha256sum {} + | sort -k 2) >"$work/x/7zz.sha256"
    cmp -s "$work/$expect.joliet.sha256" "$work/x/7zz.sha256" ||
        { fail "7zz reads other files from $disc:"; diff "$work/$expect.joliet.sha256" "$work/x/7zz.sha256" | head -10; }
done

kernel_section "$work/console.log" dmesg | grep -iE 'isofs|rock' | head -5 | sed 's/^/kernel: /'
[ $status -eq 0 ] && echo "PASS: the kernel, bsdtar and 7zz show every multi-session disc merged as expected"
exit $status
