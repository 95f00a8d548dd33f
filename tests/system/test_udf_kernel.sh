#!/usr/bin/env bash
# The UDF bridge read back by independent readers (one kernel boot, many images). The kernel's udf
# driver shows exactly the Joliet view: every name (UTF-8 beyond Latin-1 too, cut to 64 characters
# with -J, whole or cut to what an identifier holds without), the size, time (recorded in a zone
# other than UTC too) and sha256 of every file and the directory structure, for the generated test
# tree alone, with -R -J and at -iso-level 3, for a tree deep enough to be relocated, and beside El
# Torito (where it equals the kernel's Joliet view);
# a 3 GiB sparse file, recorded in several extents, reads back whole. The ISO 9660 and Joliet views of
# a -udf image equal those of the same run without -udf. udfinfo reads the volume without complaint;
# 7zz lists and extracts the same tree. A directory with more subdirectories than a link count holds
# is refused.
set -uo pipefail
QUARROW=${1:?usage: test_udf_kernel.sh QUARROW_BINARY [WORKDIR]}
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
case $QUARROW in /*) ;; *) QUARROW=$PWD/$QUARROW ;; esac
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/kernel.sh"
. "$here/lib/common.sh"
. "$here/lib/fixture.sh"

for tool in python3 7zz udfinfo md5sum; do
    command -v $tool >/dev/null || skip "$tool is missing (tools/install-deps.sh test installs it)"
done
work=$WORKDIR/udf_kernel
rm -rf "$work" && mkdir -p "$work/expected" || exit 1
require_image_writer "$work"
free_kib=$(df -Pk "$work" | awk 'NR == 2 {print $4}')
[ "$free_kib" -ge $((5 * 1024 * 1024)) ] || skip_for_machine "$work has less than the 5 GiB free this test needs"
trap 'rm -rf "$work/big.iso" "$work/big"' EXIT
export LC_ALL=C

make_fixture "$work/fixture" || { echo "FAIL: cannot build the fixture"; exit 1; }
make_deep_fixture "$work/deep" 12 || { echo "FAIL: cannot build the deep tree"; exit 1; }

# Names of many scripts and lengths, around the 64-character cut of -J and the identifier's 255 bytes
# (254 characters in 8 bits, 127 in 16); a boot tree; the big sparse file with random windows at its
# ends and around the 1 GiB steps where one allocation descriptor ends and the next begins.
python3 - "$work" <<'EOF' || { echo "FAIL: cannot build the source trees"; exit 1; }
import os, random, sys
work = sys.argv[1]
rng = random.Random(167)
def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
names = os.path.join(work, "names")
for n in ["Crème brûlée.txt", "日本語のファイル.txt", "Ελληνικά αρχεία", "Привет мир.doc", "한국어 파일",
          "€ ‰ ™ “quoted”", "n64-" + "a" * 60, "n100-" + "b" * 95, "ü120-" + "ü" * 115, "漢字80-" + "漢" * 76,
          "Ω127-" + "w" * 122, "Ω128-" + "w" * 123, "z" * 254, "y" * 255, "empty"]:
    put(os.path.join(names, n), b"" if n == "empty" else rng.randbytes(rng.randrange(1, 5000)))
put(os.path.join(names, "Ελληνικά", "Привет", "한국어", "file ñ.txt"), rng.randbytes(10))
os.makedirs(os.path.join(names, "empty ördner"))
for i, p in enumerate(sorted(os.path.join(d, n) for d, ds, fs in os.walk(names) for n in fs + ds)):
    os.utime(p, (1200000000 + 86400 * i, 1200000000 + 86400 * i))
boot = os.path.join(work, "boot")
put(os.path.join(boot, "boot", "noemul.bin"), rng.randbytes(4096))
put(os.path.join(boot, "readme.txt"), b"boot tree\n")
big = os.path.join(work, "big")
os.makedirs(big)
size = 3 << 30
with open(os.path.join(big, "sparse3g.bin"), "wb") as f:
    f.truncate(size)
    for off in [0, size - 65536] + [k * 0x3FFFF800 - 4096 for k in (1, 2, 3)]:
        f.seek(off)
        f.write(rng.randbytes(min(8192, size - off)))
    f.truncate(size)
put(os.path.join(big, "after.txt"), rng.randbytes(3000))
EOF

# What the UDF view must show of a tree: every name decoded as the Joliet view decodes it (UTF-8,
# else Latin-1), with the characters Joliet replaces as "_", cut to the limit, and without -J cut
# further to what a 255-byte identifier holds. Listings: "MTIME|./path" of directories, "SIZE|MTIME|./path"
# of files, "SHA256  ./path".
python3 - "$work" <<'EOF' || { echo "FAIL: cannot list the expected views"; exit 1; }
import hashlib, os, sys
work = sys.argv[1]
def decode(raw):
    out, i = [], 0
    while i < len(raw):
        for n in (4, 3, 2, 1):
            try:
                ch = raw[i:i + n].decode("utf-8")
            except UnicodeDecodeError:
                continue
            if len(ch) == 1:
                out.append(ch)
                i += n
                break
        else:
            out.append(chr(raw[i]) if raw[i] >= 0xA0 else "_")
            i += 1
    return "".join(out)
def udf_name(raw, limit):
    chars = ["_" if ord(c) < 0x20 or ord(c) == 0x7F or c in "*/:;?\\" else c for c in decode(raw)][:limit]
    return "".join(chars[:127 if any(ord(c) > 0xFF for c in chars) else 254])
def view(top, label, limit):
    dirs, files, sums = [], [], []
    def walk(src, shown):
        for n in sorted(os.listdir(src)):
            s, v = os.path.join(src, n), shown + "/" + udf_name(n, limit)
            st = os.lstat(s)
            if os.path.isdir(s):
                dirs.append("%d|%s" % (st.st_mtime, v))
                walk(s, v)
            else:
                files.append("%d|%d|%s" % (st.st_size, st.st_mtime, v))
                sums.append("%s  %s" % (hashlib.sha256(open(s, "rb").read()).hexdigest(), v))
    walk(top, ".")
    for part, lines in (("dirs", dirs), ("files", files), ("sha256", sums)):
        with open(os.path.join(work, "expected", "%s.%s" % (label, part)), "w", encoding="utf-8") as f:
            f.write("".join(l + "\n" for l in sorted(lines)))
def b(*p):
    return os.path.join(work, *p).encode()
view(b("fixture"), "fx.udf", 255)
view(b("fixture"), "fx.rj.udf", 64)
view(b("fixture"), "fx.l3.udf", 64)
view(b("deep"), "deep.udf", 64)
view(b("names"), "names.j.udf", 64)
view(b("names"), "names.u.udf", 255)
EOF

mk() {  # mk NAME SOURCE OPTIONS...
    local name=$1 source=$2
    shift 2
    (cd "$(dirname "$source")" &&
        "$QUARROW" "$@" -o "$work/$name.iso" "$(basename "$source")") >"$work/$name.log" 2>&1 ||
        { fail "$name: quarrow $* ended with status $?: $(tail -n 5 "$work/$name.log")"; return 1; }
    grep -aiE 'error|goof|botch|unexpected|do not match' "$work/$name.log" >"$work/$name.bad" &&
        fail "$name: quarrow $* says: $(head -n 5 "$work/$name.bad")"
    return 0
}
mk fx.udf "$work/fixture" -udf
# On a fixed clock the volume set identifier is the time in hex and 8 zeros for the processor time.
SOURCE_DATE_EPOCH=1700000000 mk fx.rj "$work/fixture" -udf -R -J -V "QUARROW UDF"
SOURCE_DATE_EPOCH=1700000000 mk fx.ref "$work/fixture" -R -J -V "QUARROW UDF"
mk fx.l3 "$work/fixture" -udf -J -iso-level 3
mk deep "$work/deep" -udf -R -J
mk boot "$work/boot" -udf -J -b boot/noemul.bin -c boot/boot.cat -no-emul-boot -boot-load-size 4 -boot-info-table
# Made east of UTC, at a half hour: the kernel must find the same instants from the zone each time
# stamp carries.
TZ=QRW-5:30 mk names.j "$work/names" -udf -J
mk names.u "$work/names" -udf
mk big "$work/big" -udf
[ $status -eq 0 ] || exit $status
# Only the names too long for an identifier are cut, and said so.
for n in names.u:2 fx.udf:0 names.j:0; do
    [ "$(grep -c 'UDF name of .* is cut to fit 255 bytes' "$work/${n%%:*}.log")" = "${n#*:}" ] ||
        fail "${n%%:*}: not ${n#*:} notices of a cut UDF name: $(grep 'UDF name' "$work/${n%%:*}.log" | head -n 3)"
done
big_md5=$(md5sum <"$work/big/sparse3g.bin" | awk '{print $1}')

# udfinfo: the volume's identifiers, block size and sizes, without a complaint.
sectors=$(($(stat -c %s "$work/fx.rj.iso") / 2048))
udfinfo "$work/fx.rj.iso" >"$work/udfinfo.out" 2>"$work/udfinfo.err" || fail "udfinfo fx.rj.iso ended with status $?"
[ -s "$work/udfinfo.err" ] && fail "udfinfo complains: $(head -n 3 "$work/udfinfo.err")"
files=$(wc -l <"$work/expected/fx.rj.udf.files") dirs=$(($(wc -l <"$work/expected/fx.rj.udf.dirs") + 1))
for want in label="QUARROW UDF" lvid="QUARROW UDF" vid="QUARROW UDF" fsid="QUARROW UDF" impid='*quarrow' \
    fullvsid=6553F10000000000 \
    blocksize=2048 blocks=$sectors numfiles=$files numdirs=$dirs udfrev=1.02 integrity=closed accesstype=readonly \
    "start=32, blocks=16, type=MVDS" "start=48, blocks=16, type=RVDS" "start=64, blocks=1, type=LVID" \
    "start=256, blocks=1, type=ANCHOR" "start=257, blocks=$((sectors - 150 - 257)), type=PSPACE" \
    "start=$((sectors - 1)), blocks=1, type=ANCHOR"; do
    grep -qxF "$want" "$work/udfinfo.out" || fail "udfinfo does not report $want: $(tr '\n' ' ' <"$work/udfinfo.out" | head -c 600)"
done

# 7-Zip's UDF reader: the same paths, and every extracted file the same bytes.
LC_ALL=C.UTF-8 7zz l -tudf -slt -ba "$work/fx.rj.iso" >"$work/7zz.out" 2>&1 || fail "7zz l -tudf ended with status $?"
sed -n 's/^Path = //p' "$work/7zz.out" | LC_ALL=C sort >"$work/7zz.paths"
cat "$work/expected/fx.rj.udf.dirs" "$work/expected/fx.rj.udf.files" | sed 's/^.*|\.\///' | LC_ALL=C sort >"$work/want.paths"
cmp -s "$work/want.paths" "$work/7zz.paths" ||
    { fail "7zz lists other paths:"; diff "$work/want.paths" "$work/7zz.paths" | head -n 10; }
rm -rf "$work/7zz.x" && LC_ALL=C.UTF-8 7zz x -tudf -o"$work/7zz.x" "$work/fx.rj.iso" >"$work/7zz.x.log" 2>&1 ||
    fail "7zz x -tudf ended with status $?: $(tail -n 3 "$work/7zz.x.log")"
(cd "$work/7zz.x" && find . -type f -exec sha256sum {} + | LC_ALL=C sort) >"$work/7zz.sha256"
cmp -s "$work/expected/fx.rj.udf.sha256" "$work/7zz.sha256" ||
    { fail "7zz extracts other bytes:"; diff "$work/expected/fx.rj.udf.sha256" "$work/7zz.sha256" | head -n 10; }
rm -rf "$work/7zz.x"

# A directory of 65 535 subdirectories needs a link count of 65 536, one more than the field holds:
# the run ends before the output is opened, not with a wrapped count.
python3 -c "import os, sys
for i in range(65535): os.makedirs(os.path.join(sys.argv[1], 'd%05d' % i))" "$work/many/src" &&
    (cd "$work/many" && "$QUARROW" -quiet -udf -o many.iso src) >"$work/many.log" 2>&1
rc=$?
[ $rc -ne 0 ] && grep -qF "Too many subdirectories in / for a UDF link count" "$work/many.log" &&
    [ ! -e "$work/many/many.iso" ] ||
    fail "65 535 subdirectories: status $rc, $(tail -n 2 "$work/many.log"), image $(ls "$work/many")"
rm -rf "$work/many"

kernel_prepare || skip "the kernel harness cannot run here (see above)"

cat >"$work/guest.sh" <<'GUEST'
view() {  # view DIR NAME
    section "$2.dirs" sh -c 'cd "$1" && find . -mindepth 1 -type d -exec stat -c "%Y|%n" {} +' sh "$1"
    section "$2.files" sh -c 'cd "$1" && find . ! -type d -exec stat -c "%s|%Y|%n" {} +' sh "$1"
    section "$2.sha256" sh -c 'cd "$1" && find . -type f -exec sha256sum {} +' sh "$1"
}
udf() { mount_disk $1 /mnt/$2 -t udf -o ro,iocharset=utf8 && view /mnt/$2 $2; }
joliet() { mount_disk $1 /mnt/$2 -t iso9660 -o ro,norock,iocharset=utf8 && view /mnt/$2 $2; }
rock() { mount_disk $1 /mnt/$2 -t iso9660 -o ro && view /mnt/$2 $2; }
udf 1 fx.udf
udf 2 fx.rj.udf
joliet 3 fx.rj.joliet
rock 4 fx.rj.rr
joliet 5 fx.ref.joliet
rock 6 fx.ref.rr
udf 7 fx.l3.udf
udf 8 deep.udf
udf 9 boot.udf
joliet 10 boot.joliet
udf 11 names.j.udf
udf 12 names.u.udf
mount_disk 13 /mnt/big -t udf -o ro &&
    section big.files sh -c 'cd /mnt/big && stat -c "%s|%n" * && md5sum <sparse3g.bin && md5sum after.txt'
GUEST
kernel_run_script "$work/guest.sh" "$work/console.log" "$work/fx.udf.iso" "$work/fx.rj.iso" "$work/fx.rj.iso" \
    "$work/fx.rj.iso" "$work/fx.ref.iso" "$work/fx.ref.iso" "$work/fx.l3.iso" "$work/deep.iso" "$work/boot.iso" \
    "$work/boot.iso" "$work/names.j.iso" "$work/names.u.iso" "$work/big.iso" ||
    { echo "FAIL: the guest did not run"; exit 1; }

guest() { kernel_section "$work/console.log" "$1" | LC_ALL=C sort; }
same() {  # same WHAT WANT_FILE GOT_FILE
    cmp -s "$2" "$3" && return 0
    fail "$1:"
    diff "$2" "$3" | head -n 20
}
for v in fx.udf:-udf fx.rj.udf:"-udf -R -J" fx.l3.udf:"-udf -J -iso-level 3" deep.udf:"-udf -R -J, deep tree" \
    names.j.udf:"-udf -J, names" names.u.udf:"-udf, names"; do
    for part in dirs files sha256; do
        guest "${v%%:*}.$part" >"$work/${v%%:*}.$part.guest"
        same "${v#*:}: the kernel's udf driver shows other $part than the Joliet view" \
            "$work/expected/${v%%:*}.$part" "$work/${v%%:*}.$part.guest"
    done
done
# Beside El Torito (a boot catalog in the tree, a patched boot image): the UDF view is the Joliet view.
# The ISO 9660 and Joliet views of a -udf image are those of the same run without it.
for pair in boot.udf:boot.joliet fx.rj.joliet:fx.ref.joliet fx.rj.rr:fx.ref.rr; do
    for part in dirs files sha256; do
        guest "${pair%%:*}.$part" >"$work/a.guest"
        guest "${pair#*:}.$part" >"$work/b.guest"
        [ -s "$work/a.guest" ] || fail "${pair%%:*}: the guest listed no $part"
        same "${pair%%:*} and ${pair#*:} differ in $part" "$work/b.guest" "$work/a.guest"
    done
done
guest boot.udf.files | grep -c '^2048|[0-9]*|\./boot/boot\.cat$' >/dev/null ||
    fail "-udf -b -c: the boot catalog is missing from the UDF view"
printf '%s\n' "$((3 << 30))|sparse3g.bin" "3000|after.txt" "$big_md5  -" \
    "$(md5sum <"$work/big/after.txt" | awk '{print $1}')  after.txt" | LC_ALL=C sort >"$work/big.want"
guest big.files >"$work/big.got"
same "a 3 GiB file in several extents does not read back whole through UDF" "$work/big.want" "$work/big.got"

if kernel_section "$work/console.log" dmesg | grep -aiE 'udf' | grep -aviE 'INFO Mounting volume' >"$work/dmesg.udf"; then
    fail "the kernel complained:"$'\n'"$(head -n 10 "$work/dmesg.udf")"
fi
[ $status -eq 0 ] && echo "PASS: the kernel, udfinfo and 7zz read the UDF bridge as the Joliet view, data whole"
exit $status
