#!/usr/bin/env bash
# DVD-Video images read back by independent readers. Three discs authored here by ffmpeg and dvdauthor
# (chapters, a menu and two title sets, title VOBs spanning two files) and hand-built trees for the
# layout's edge cases (IFO files that fill their places exactly; a manager leaving 3 sectors after
# VIDEO_TS.IFO; three title VOBs and the pad after the last; a text file in VIDEO_TS; VIDEO_TS not below
# the root; an IFO without its identifier). lsdvd (libdvdread) reports the same titles, chapters and
# lengths for each image file as for its source tree, and libdvdread reads every menu and title VOB
# whole; every VIDEO_TS file starts at the sector its IFO files record (read here from the IFO bytes,
# with the extents from iso-info and from libdvdread's UDF reader) and the sectors between them are
# zero; the kernel's udf and isofs drivers show the files with their sha256.
set -uo pipefail
QUARROW=${1:?usage: test_dvd_video.sh QUARROW_BINARY [WORKDIR]}
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
case $QUARROW in /*) ;; *) QUARROW=$PWD/$QUARROW ;; esac
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/kernel.sh"
. "$here/lib/common.sh"
. "$here/lib/dvd.sh"

for tool in python3 lsdvd iso-info cc sha256sum; do
    command -v $tool >/dev/null || skip "$tool is missing (tools/install-deps.sh test installs it)"
done
dvd_tools_present || skip "ffmpeg or dvdauthor is missing (tools/install-deps.sh test installs them)"
[ -f /usr/include/dvdread/dvd_reader.h ] || skip "libdvdread-dev is missing (tools/install-deps.sh test installs it)"
work=$WORKDIR/dvd_video
rm -rf "$work" && mkdir -p "$work" || exit 1
require_image_writer "$work"
free_kib=$(df -Pk "$work" | awk 'NR == 2 {print $4}')
[ "$free_kib" -ge $((3 * 1024 * 1024)) ] || skip_for_machine "$work has less than the 3 GiB free this test needs"
trap 'rm -rf "$work/spanning" "$work/spanning.iso"' EXIT
export LC_ALL=C

cc -O2 -Wall -Werror -o "$work/dvd_read" "$here/dvd_read.c" -ldvdread || { echo "FAIL: cannot build dvd_read"; exit 1; }
for kind in chapters menu spanning; do
    dvd_make $kind "$work/$kind" || { echo "FAIL: cannot author the $kind DVD"; exit 1; }
done

# The edge cases, as IFO files and VOBs of random bytes written here. Sizes in sectors; a manager
# without a menu and sets of one-sector IFO files keep them small.
python3 - "$work" <<'EOF' || { echo "FAIL: cannot build the edge-case trees"; exit 1; }
import os, random, struct, sys
work = sys.argv[1]
rng = random.Random(72)
def ifo(kind, sectors, last, info_last, menu, title=0, sets=0, starts=()):
    b = bytearray(sectors * 2048)
    b[0:12] = b"DVDVIDEO-VMG" if kind == "vmg" else b"DVDVIDEO-VTS"
    struct.pack_into(">I", b, 12, last)
    struct.pack_into(">I", b, 28, info_last)
    struct.pack_into(">I", b, 192, menu)
    if kind == "vmg":
        struct.pack_into(">H", b, 62, sets)
        struct.pack_into(">I", b, 196, 1)
        struct.pack_into(">H", b, 2048, len(starts))
        for i, s in enumerate(starts):
            struct.pack_into(">I", b, 2048 + 16 + 12 * i, s)
    else:
        struct.pack_into(">I", b, 196, title)
    return bytes(b)
def tree(top, files):
    d = os.path.join(work, top, "VIDEO_TS")
    os.makedirs(d)
    os.makedirs(os.path.join(work, top.split("/")[0], "AUDIO_TS"), exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else rng.randbytes(data * 2048))
# Every file fills its place: the manager of IFO and backup, one title set of IFO, 3 VOB sectors, backup.
vmg = ifo("vmg", 2, 3, 1, 0, sets=1, starts=[4])
vts = ifo("vts", 1, 4, 0, 0, title=1)
exact = {"VIDEO_TS.IFO": vmg, "VIDEO_TS.BUP": vmg, "VTS_01_0.IFO": vts, "VTS_01_1.VOB": 3, "VTS_01_0.BUP": vts}
tree("exact", exact)
tree("nested/sub", exact)
tree("noid", dict(exact, **{"VIDEO_TS.IFO": b"DVDVIDEO-XYZ" + vmg[12:]}))
# The manager's information ends 3 sectors after VIDEO_TS.IFO, where its 4-sector menu starts; the
# title set's three VOBs (2, 3, 2 sectors) have 4 sectors to spare; and a text file besides.
vmg = ifo("vmg", 2, 10, 4, 5, sets=1, starts=[11])
vts = ifo("vts", 1, 12, 0, 0, title=1)
tree("gaps", {"VIDEO_TS.IFO": vmg, "VIDEO_TS.VOB": 4, "VIDEO_TS.BUP": vmg, "VTS_01_0.IFO": vts,
              "VTS_01_1.VOB": 2, "VTS_01_2.VOB": 3, "VTS_01_3.VOB": 2, "VTS_01_0.BUP": vts,
              "README.TXT": b"not part of the disc\n"})
EOF

mk() {  # mk NAME SOURCE WANT_STATUS: quarrow -dvd-video -o NAME.iso SOURCE, run from SOURCE's folder
    local name=$1 source=$2 want=$3 rc
    (cd "$(dirname "$source")" && "$QUARROW" -dvd-video -V "$name" -o "$work/$name.iso" "$(basename "$source")") \
        >"$work/$name.log" 2>&1
    rc=$?
    [ $rc -eq "$want" ] || fail "$name: quarrow -dvd-video ended with status $rc, not $want: $(tail -n 3 "$work/$name.log")"
    [ -s "$work/$name.iso" ] || fail "$name: no image written"
    grep -aiE 'botch|goof|error' "$work/$name.log" >"$work/$name.bad" &&
        fail "$name: quarrow says: $(head -n 3 "$work/$name.bad")"
}
for t in chapters menu spanning exact gaps; do mk $t "$work/$t" 0; done
mk nested "$work/nested" 0
mk noid "$work/noid" 255
# -J gives way to -dvd-video with a warning; -print-size of a disc without its layout fails like the run.
(cd "$work" && "$QUARROW" -quiet -dvd-video -J -o "$work/joliet.iso" chapters) >"$work/joliet.log" 2>&1 ||
    fail "-dvd-video -J ended with status $?"
grep -qxF "Warning: Disabling Joliet support for DVD-Video." "$work/joliet.log" || fail "-dvd-video -J gives no warning"
iso-info -i "$work/joliet.iso" 2>&1 | grep -qF 'No Joliet extensions' || fail "-dvd-video -J wrote a Joliet tree"
size=$(cd "$work" && "$QUARROW" -dvd-video -print-size noid 2>/dev/null)
rc=$?
[ $rc -eq 255 ] && [ "$size" = $(($(stat -c %s "$work/noid.iso") / 2048)) ] ||
    fail "-print-size without the DVD layout: status $rc, size $size for an image of $(stat -c %s "$work/noid.iso") bytes"
grep -qF 'Unable to make a DVD-Video image.' "$work/"{chapters,menu,spanning,exact,gaps,nested}.log &&
    fail "a DVD whose IFO files are good was not laid out: $(grep -l 'Unable to make' "$work/"*.log)"

# lsdvd: the same titles, chapters, cells, lengths and streams from the image as from the tree.
for t in chapters menu spanning; do
    lsdvd -x "$work/$t" 2>/dev/null | grep -v '^Disc Title' >"$work/$t.lsdvd.tree"
    lsdvd -x "$work/$t.iso" 2>/dev/null | grep -v '^Disc Title' >"$work/$t.lsdvd.image"
    grep -q '^Title: 01, Length: ' "$work/$t.lsdvd.tree" || fail "$t: lsdvd reads no title from the tree"
    cmp -s "$work/$t.lsdvd.tree" "$work/$t.lsdvd.image" ||
        { fail "$t: lsdvd reports other titles for the image than for the tree:"; diff "$work/$t.lsdvd.tree" "$work/$t.lsdvd.image" | head -n 10; }
done
grep -q 'Chapters: 04' "$work/chapters.lsdvd.image" && grep -q '^Title: 02' "$work/menu.lsdvd.image" &&
    grep -q 'Chapters: 09' "$work/spanning.lsdvd.image" || fail "lsdvd does not show the authored titles and chapters"
[ "$(stat -c %s "$work/spanning/VIDEO_TS/VTS_01_2.VOB" 2>/dev/null || echo 0)" -gt 0 ] ||
    fail "spanning: dvdauthor wrote no second title VOB"

# libdvdread reads every menu and title VOB through the image's UDF tree, byte for byte.
# (The hand-built IFO files hold only what places the files, not what libdvdread's IFO parser wants.)
for t in chapters menu spanning exact gaps; do
    case $t in
        exact | gaps) sets=1 ;;
        *) sets=$("$work/dvd_read" "$work/$t.iso" sets 2>/dev/null) ||
            { fail "$t: libdvdread cannot read the manager's IFO"; continue; } ;;
    esac
    for k in $(seq 0 "$sets"); do
        for domain in menu title; do
            if [ $k -eq 0 ]; then
                [ $domain = title ] && continue
                src=("$work/$t/VIDEO_TS/VIDEO_TS.VOB")
            elif [ $domain = menu ]; then
                src=("$work/$t/VIDEO_TS/VTS_$(printf %02d $k)_0.VOB")
            else
                src=("$work/$t/VIDEO_TS/VTS_$(printf %02d $k)_"[1-9].VOB)
            fi
            [ -f "${src[0]}" ] || continue
            want=$(cat "${src[@]}" | sha256sum)
            got=$("$work/dvd_read" "$work/$t.iso" vob $k $domain 2>"$work/dvd_read.err" | sha256sum)
            [ "$want" = "$got" ] || fail "$t: libdvdread reads other $domain VOB data of title set $k: $(head -c 300 "$work/dvd_read.err")"
        done
    done
done

# Where each file lies: the ISO 9660 extents as iso-info lists them, the UDF ones as libdvdread finds them.
for t in chapters menu spanning exact gaps noid nested; do
    iso-info --no-header -l "$work/$t.iso" >"$work/$t.isoinfo" 2>&1 || fail "$t: iso-info cannot list the image"
    top=$t; [ $t = nested ] && top=nested/sub
    for f in "$work/$top/VIDEO_TS/"*; do
        n=$(basename "$f")
        echo "$n $("$work/dvd_read" "$work/$t.iso" lba "$n" 2>/dev/null || echo none)"
    done >"$work/$t.udf"
done

# The layout the IFO bytes ask for, read here on their own: the manager's IFO at 0, its menu at the
# menu VOB sector, its backup ending at the manager's last sector; title set k at the k-th title set
# start of the title table, its menu and first title VOB at their sectors, each further title VOB
# right after the one before, the backup ending at the set's last sector. Every file must start there
# (relative to VIDEO_TS.IFO) in both trees, and the sectors between the files must be zero.
python3 - "$work" <<'EOF' || fail "the layout check could not run"
import os, re, struct, sys
work = sys.argv[1]
bad = []
def sectors(path):
    return (os.path.getsize(path) + 2047) // 2048
def u32(b, o):
    return struct.unpack_from(">I", b, o)[0]
def expected(vt):
    f = lambda n: os.path.join(vt, n)
    vmg = open(f("VIDEO_TS.IFO"), "rb").read()
    want = {"VIDEO_TS.IFO": 0}
    if os.path.exists(f("VIDEO_TS.VOB")):
        want["VIDEO_TS.VOB"] = u32(vmg, 192)
    want["VIDEO_TS.BUP"] = u32(vmg, 12) + 1 - sectors(f("VIDEO_TS.BUP"))
    table = u32(vmg, 196) * 2048
    titles = struct.unpack_from(">H", vmg, table)[0]
    starts = sorted(set(u32(vmg, table + 16 + 12 * i) for i in range(titles)))
    for k, base in enumerate(starts, 1):
        name = lambda p, ext: f("VTS_%02d_%d.%s" % (k, p, ext))
        vts = open(name(0, "IFO"), "rb").read()
        want[os.path.basename(name(0, "IFO"))] = base
        if os.path.exists(name(0, "VOB")):
            want[os.path.basename(name(0, "VOB"))] = base + u32(vts, 192)
        at = base + u32(vts, 196)
        for p in range(1, 10):
            if not os.path.exists(name(p, "VOB")):
                break
            want[os.path.basename(name(p, "VOB"))] = at
            at += sectors(name(p, "VOB"))
        want[os.path.basename(name(0, "BUP"))] = base + u32(vts, 12) + 1 - sectors(name(0, "BUP"))
    return want
def placed(t):
    iso, udf = {}, {}
    for line in open(os.path.join(work, t + ".isoinfo"), errors="replace"):
        m = re.match(r"\s*- \[LSN\s+(\d+)\]\s+(\d+) .* (\S+)$", line)
        if m:
            iso[m.group(3).upper().split(";")[0]] = int(m.group(1))
    for line in open(os.path.join(work, t + ".udf")):
        n, *rest = line.split()
        if rest[0] != "none":
            udf[n] = int(rest[0])
    return iso, udf
for t, top in (("chapters", "chapters"), ("menu", "menu"), ("spanning", "spanning"), ("exact", "exact"),
               ("gaps", "gaps")):
    vt = os.path.join(work, top, "VIDEO_TS")
    want = expected(vt)
    iso, udf = placed(t)
    origin = iso.get("VIDEO_TS.IFO")
    if origin is None:
        bad.append("%s: no VIDEO_TS.IFO in the ISO 9660 tree" % t)
        continue
    for n in sorted(os.listdir(vt)):
        if iso.get(n) != udf.get(n):
            bad.append("%s: %s lies at %s in the ISO 9660 tree but at %s in the UDF tree" % (t, n, iso.get(n), udf.get(n)))
        if n in want and iso.get(n, -1) - origin != want[n]:
            bad.append("%s: %s starts %s sectors after VIDEO_TS.IFO, its IFO files say %d" % (t, n, iso.get(n, -1) - origin, want[n]))
    # The pads: every sector from the end of one DVD file to the start of the next is zero.
    files = sorted((iso[n], sectors(os.path.join(vt, n)), n) for n in want)
    with open(os.path.join(work, t + ".iso"), "rb") as img:
        for (s, size, n), (s2, _, n2) in zip(files, files[1:]):
            gap = s2 - (s + size)
            if gap < 0:
                bad.append("%s: %s overlaps %s" % (t, n, n2))
                continue
            img.seek((s + size) * 2048)
            if img.read(gap * 2048).strip(b"\0"):
                bad.append("%s: the %d sectors after %s are not zero" % (t, gap, n))
    # The text file comes after the disc's files, which stay in their places.
    if t == "gaps" and iso.get("README.TXT", 0) <= max(s for s, _, _ in files):
        bad.append("gaps: README.TXT lies among the DVD files")
# Without DVD weights (VIDEO_TS not below the root) and without padding (no identifier) the files
# follow each other: ISO 9660 order in the first, DVD order without gaps in the second.
for t, order in (("nested", ["VIDEO_TS.BUP", "VIDEO_TS.IFO", "VTS_01_0.BUP", "VTS_01_0.IFO", "VTS_01_1.VOB"]),
                 ("noid", ["VIDEO_TS.IFO", "VIDEO_TS.BUP", "VTS_01_0.IFO", "VTS_01_1.VOB", "VTS_01_0.BUP"])):
    iso, udf = placed(t)
    sizes = {"VIDEO_TS.IFO": 2, "VIDEO_TS.BUP": 2, "VTS_01_0.IFO": 1, "VTS_01_1.VOB": 3, "VTS_01_0.BUP": 1}
    at = iso.get(order[0], -1)
    for n in order:
        # (The UDF reader looks in /VIDEO_TS only.)
        if iso.get(n) != at or (t == "noid" and udf.get(n) != at):
            bad.append("%s: %s lies at %s (ISO 9660) and %s (UDF), not %d" % (t, n, iso.get(n), udf.get(n), at))
        at += sizes[n]
for b in bad:
    print("FAIL: " + b)
sys.exit(1 if bad else 0)
EOF
[ $? -eq 0 ] || status=1

# The pads the runs report, and the messages of the IFO without its identifier.
for want in gaps:"The pad was 3 for file VIDEO_TS.IFO" gaps:"The pad was 4 for file VTS_01_3.VOB" \
    chapters:"The pad was 26 for file VIDEO_TS.IFO"; do
    grep -qxF "${want#*:}" "$work/${want%%:*}.log" || fail "${want%%:*}: no '${want#*:}' in $(grep 'pad was' "$work/${want%%:*}.log")"
done
[ "$(grep -c 'The pad was' "$work/exact.log")" = 0 ] && [ "$(grep -c 'The pad was' "$work/gaps.log")" = 2 ] ||
    fail "pads reported where there are none: $(grep 'pad was' "$work/exact.log" "$work/gaps.log")"
printf 'Giving up this is not a valid IFO file\nCan'"'"'t open VMG info for '"'"'noid/'"'"'.\nUnable to make a DVD-Video image.\n' >"$work/noid.want"
sed -n 's/^[^:]*quarrow: //p' "$work/noid.log" >"$work/noid.got"
cmp -s "$work/noid.want" "$work/noid.got" ||
    { fail "noid: other messages:"; diff "$work/noid.want" "$work/noid.got" | head; }

kernel_prepare || skip "the kernel harness cannot run here (see above)"
# Each image twice, once for each driver; the 1 GiB title VOBs are read through one driver only.
cat >"$work/guest.sh" <<'GUEST'
sums() { section "$2.sha256" sh -c 'cd "$1" && find . -type f -exec sha256sum {} +' sh "$1"; }
n=1
for t in chapters menu gaps; do
    mount_disk $n /mnt/$t.udf -t udf -o ro && sums /mnt/$t.udf $t.udf
    mount_disk $((n + 1)) /mnt/$t.iso -t iso9660 -o ro && sums /mnt/$t.iso $t.iso
    n=$((n + 2))
done
mount_disk 7 /mnt/spanning.udf -t udf -o ro && sums /mnt/spanning.udf spanning.udf
mount_disk 8 /mnt/spanning.iso -t iso9660 -o ro &&
    section spanning.iso.sizes sh -c 'cd /mnt/spanning.iso && find . -type f -exec stat -c "%s %n" {} +'
GUEST
kernel_run_script "$work/guest.sh" "$work/console.log" "$work/chapters.iso" "$work/chapters.iso" "$work/menu.iso" \
    "$work/menu.iso" "$work/gaps.iso" "$work/gaps.iso" "$work/spanning.iso" "$work/spanning.iso" ||
    { echo "FAIL: the guest did not run"; exit 1; }
for t in chapters menu gaps spanning; do
    (cd "$work/$t" && find . -type f -exec sha256sum {} + | sort) >"$work/$t.sha256.want"
    for view in udf iso; do
        [ $t = spanning ] && [ $view = iso ] && continue
        kernel_section "$work/console.log" $t.$view.sha256 | sort >"$work/$t.$view.sha256"
        # The ISO 9660 names without Rock Ridge: the kernel shows them in lower case.
        [ $view = iso ] && tr 'A-Z' 'a-z' <"$work/$t.sha256.want" | sort >"$work/$t.want" || cp "$work/$t.sha256.want" "$work/$t.want"
        cmp -s "$work/$t.want" "$work/$t.$view.sha256" ||
            { fail "$t: the kernel's $view driver shows other files or bytes:"; diff "$work/$t.want" "$work/$t.$view.sha256" | head; }
    done
done
(cd "$work/spanning" && find . -type f -exec stat -c "%s %n" {} + | tr 'A-Z' 'a-z' | sort) >"$work/spanning.sizes.want"
kernel_section "$work/console.log" spanning.iso.sizes | sort >"$work/spanning.sizes.got"
cmp -s "$work/spanning.sizes.want" "$work/spanning.sizes.got" ||
    { fail "spanning: the kernel's isofs driver shows other files or sizes:"; diff "$work/spanning.sizes.want" "$work/spanning.sizes.got" | head; }
if kernel_section "$work/console.log" dmesg | grep -aiE 'udf|isofs' | grep -aviE 'INFO Mounting volume' >"$work/dmesg.bad"; then
    fail "the kernel complained:"$'\n'"$(head -n 10 "$work/dmesg.bad")"
fi
[ $status -eq 0 ] && echo "PASS: lsdvd, libdvdread, iso-info and the kernel read the DVD-Video images, every file in its place"
exit $status
