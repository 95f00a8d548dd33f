#!/usr/bin/env bash
# Joliet read back by independent readers (one kernel boot, several images): mounted with norock and
# iocharset=utf8, the kernel shows every UTF-8 source name as the same Unicode name, cut to 64 characters
# (103 with -joliet-long), with each file's contents and time; -hide and -hide-joliet take an entry out
# of one view only; with -R -J the default mount shows the Rock Ridge names and norock the Joliet ones;
# a tree 20 directories deep shows its real hierarchy in Joliet, without the relocation directory.
# 7zz and bsdtar list exactly the Joliet names; libcdio's iso-info finds every "." and ".." of the deep
# Joliet tree where its directory and parent are.
set -uo pipefail
QUARROW=${1:?usage: test_joliet_kernel.sh QUARROW_BINARY [WORKDIR]}
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/kernel.sh"
. "$here/lib/common.sh"

for tool in python3 7zz bsdtar iso-info; do
    command -v $tool >/dev/null || skip "$tool is missing (tools/install-deps.sh test installs it)"
done
work=$WORKDIR/joliet_kernel
rm -rf "$work" && mkdir -p "$work/expected" || exit 1
export LC_ALL=C

# The source trees, and what each view must show of them. A Joliet name is the source name decoded
# from UTF-8, with control characters and * / : ; ? \ turned into "_", cut to the name limit; the
# kernel reads it back into UTF-8. Views are written as three listings: directories and other entries
# ("MTIME|./path"), and "SHA256  ./path" of every file.
python3 - "$work" <<'EOF'
import hashlib, os, random, sys
work = sys.argv[1]
rng = random.Random(1988)
STAMP = 1100000000

def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

def stamp_all(top, base):
    files, dirs = [], []
    for d, ds, fs in os.walk(top):
        files += [os.path.join(d, n) for n in fs]
        dirs += [os.path.join(d, n) for n in ds]
    for i, p in enumerate(sorted(files)):
        os.utime(p, (base + 7 * i, base + 7 * i))
    # Deepest first, so that setting a directory's time does not disturb its parent's afterwards.
    for i, d in enumerate(sorted(dirs, key=lambda d: (-d.count("/"), d))):
        os.utime(d, (base - 1000 * (i + 1), base - 1000 * (i + 1)))
    os.utime(top, (base, base))

# Names that are not cut: accents, CJK, other scripts, spaces, characters Joliet forbids, a control
# character; names around both limits, in ASCII, two- and three-byte UTF-8; long directory names.
# No two names agree in their first 64 bytes, which Joliet takes for the same name.
names = os.path.join(work, "names")
plain = ["Crème brûlée.txt", "Ünïcödé file.txt", "日本語のファイル.txt", "中文 文件名 with spaces",
         "Ελληνικά αρχεία", "Привет мир.doc", "한국어 파일", "ÅÄÖ åäö ßüñ ÿ", "with space.txt",
         " leading space", "trailing space ", "a:b?c;d*e\\f.txt", "tab\there", "semi;1", "€ ‰ ™ “quoted”",
         "n64-" + "a" * 60, "n65-" + "b" * 61, "n70-" + "c" * 66, "n103-" + "d" * 98, "n104-" + "e" * 99,
         "n200-" + "f" * 195, "keep-ext-" + "g" * 70 + ".txt", "é70-" + "é" * 66, "ü120-" + "ü" * 115,
         "漢字80-" + "漢" * 76, "mixed-" + ("Ünï cödé 日本 " * 10)[:110], "noiso.txt", "nojol.txt"]
for n in plain:
    put(os.path.join(names, n), rng.randbytes(rng.randrange(0, 5000)))
put(os.path.join(names, "größere Datei.bin"), rng.randbytes(3 * 1048576 + 5))
put(os.path.join(names, "isodir", "inner.txt"), rng.randbytes(300))
put(os.path.join(names, "joldir", "inner2.txt"), rng.randbytes(301))
longdir = os.path.join(names, "Verzeichnis-" + "ö" * 78)
put(os.path.join(longdir, "inner file.txt"), rng.randbytes(2049))
put(os.path.join(longdir, "日本", "データ" * 20 + ".bin"), rng.randbytes(32769))
put(os.path.join(names, "Ελληνικά", "Привет", "한국어", "file ñ.txt"), rng.randbytes(10))
os.makedirs(os.path.join(names, "empty ördner"))
# Records of 162 bytes: the directory spans many sectors, and records meet sector ends.
for i in range(300):
    put(os.path.join(names, "bigdir", "entry-%03d-" % i + "ä" * 60), rng.randbytes(rng.randrange(0, 100)))
stamp_all(names, STAMP)

# 20 levels, a file at each; a second branch whose deep directories have the same names, so that the
# relocation directory holds several directories of one name.
deep = os.path.join(work, "deep")
p = deep
for i in range(1, 21):
    p = os.path.join(p, "level%02d" % i)
    put(os.path.join(p, "at%02d.txt" % i), b"level %d\n" % i)
    if i == 10:
        put(os.path.join(p, "side", "beside.txt"), b"beside")
p = os.path.join(deep, "other")
for i in range(2, 13):
    p = os.path.join(p, "level%02d" % i)
    put(os.path.join(p, "at%02d.txt" % i), b"other level %d\n" % i)
stamp_all(deep, STAMP + 86400)

def joliet(name, limit):
    out = []
    for ch in name:
        assert ord(ch) <= 0xFFFF
        out.append("_" if ord(ch) < 0x20 or ord(ch) == 0x7F or ch in "*/:;?\\" else ch)
    out = "".join(out[:limit])
    # The kernel drops a final ";1" and final dots; no name here ends so.
    assert not out.endswith(".") and not out.endswith(";1"), out
    return out

def view(top, label, rename=lambda n: n, hidden=()):
    dirs, others, sums = [], [], []
    def walk(src, shown):
        for n in sorted(os.listdir(src)):
            if n in hidden:
                continue
            s, v = os.path.join(src, n), shown + "/" + rename(n)
            line = "%d|%s" % (int(os.stat(s).st_mtime), v)
            if os.path.isdir(s):
                dirs.append(line)
                walk(s, v)
            else:
                others.append(line)
                sums.append("%s  %s" % (hashlib.sha256(open(s, "rb").read()).hexdigest(), v))
    walk(top, ".")
    for part, lines in (("dirs", dirs), ("files", others), ("sha256", sums)):
        with open(os.path.join(work, "expected", "%s.%s" % (label, part)), "w") as f:
            f.write("".join(l + "\n" for l in sorted(lines)))

view(names, "joliet", lambda n: joliet(n, 64), hidden=("nojol.txt", "joldir"))
view(names, "jlong", lambda n: joliet(n, 103))
view(names, "rrj.joliet", lambda n: joliet(n, 64))
view(names, "rrj.rr")
view(deep, "deep.joliet")

# Names that are no UTF-8, or not only: a Latin-1 tree read with -input-charset iso8859-1 and a UTF-8
# tree with stray bytes read with -input-charset utf-8. Only well-formed, shortest-form UTF-8 is
# decoded; any other byte is a Latin-1 character (0x80-0x9F have none: "_"); a character beyond U+FFFF
# is one "_". "caf", "café" and "cafè" are three names.
def decode(raw):
    out, i = [], 0
    while i < len(raw):
        for n in (4, 3, 2):
            try:
                ch = raw[i:i + n].decode("utf-8")
            except UnicodeDecodeError:
                continue
            if len(ch) == 1:
                out.append("_" if ord(ch) > 0xFFFF else ch)
                i += n
                break
        else:
            b = raw[i]
            out.append(chr(b) if b < 0x80 or b >= 0xA0 else "_")
            i += 1
    return "".join(out)

def byte_view(top, label):
    lines, sums = [], []
    def walk(src, shown):
        for n in sorted(os.listdir(src)):
            s, v = os.path.join(src, n), shown + "/" + joliet(decode(n), 64)
            if os.path.isdir(s):
                walk(s, v)
            else:
                lines.append(v)
                sums.append("%s  %s" % (hashlib.sha256(open(s, "rb").read()).hexdigest(), v))
    walk(top, ".")
    for part, data in (("files", lines), ("sha256", sums)):
        with open(os.path.join(work, "expected", "%s.%s" % (label, part)), "w", encoding="utf-8") as f:
            f.write("".join(l + "\n" for l in sorted(data)))

latin = os.path.join(work, "latin1").encode()
for n in (b"caf\xe9.txt", b"\xe9t\xe9", b"caf", b"caf\xe9", b"caf\xe8", b"\xc0\xae\xc0\xae", b"\xe9\xe8\xc0",
          b"Stra\xdfe \xfcber M\xfcnchen.txt", b"\xc9cole", b"na\xefve \xa9 \xbd", b"x\x85y"):
    put(os.path.join(latin, b"d\xe9j\xe0", n), rng.randbytes(rng.randrange(1, 3000)))
byte_view(latin, "latin1")
utf8 = os.path.join(work, "utf8").encode()
for n in ("Crème brûlée.txt".encode(), "日本語.txt".encode(), "smile 😀 now.txt".encode(), b"bad\xff\xfe.txt",
          b"\xc0\xae\xc0\xae", b"\xc0\xae", b"\xe9\xe9", b"\xe0\x80\xaf", b"sur\xed\xa0\x80", b"cut\xe6\x97",
          "€uro".encode(), "café".encode()):
    put(os.path.join(utf8, n), rng.randbytes(rng.randrange(1, 3000)))
byte_view(utf8, "utf8")

# Names the same in their first 64 characters: 2 in one directory, 20 in another; each must be shown.
clash = os.path.join(work, "clash")
stem = "Report on the quarterly figures of the northern region, final version"
for i in (1, 2):
    put(os.path.join(clash, "two", stem + " (copy %d).docx" % i), b"copy %d\n" % i)
for i in range(20):
    put(os.path.join(clash, "twenty", stem + " draft %02d" % i), b"draft %d\n" % i)
# The ISO 9660 view of the -hide image: the contents of every file not hidden from it.
with open(os.path.join(work, "expected", "iso.contents"), "w") as f:
    sums = []
    for d, ds, fs in os.walk(names):
        if os.path.basename(d) == "isodir":
            continue
        sums += [hashlib.sha256(open(os.path.join(d, n), "rb").read()).hexdigest() for n in fs if n != "noiso.txt"]
    f.write("".join(s + "\n" for s in sorted(sums)))
EOF
[ $? -eq 0 ] || { echo "FAIL: cannot build the source trees"; exit 1; }

mk() {  # mk NAME SOURCE OPTIONS...
    local name=$1 source=$2
    shift 2
    "$QUARROW" "$@" -o "$work/$name.iso" "$source" >"$work/$name.log" 2>&1 ||
        { fail "$name: quarrow $* ended with status $?: $(tail -n 5 "$work/$name.log")"; return 1; }
    grep -aiE 'error|goof|botch|unexpected|do not match' "$work/$name.log" >"$work/$name.bad" &&
        fail "$name: quarrow $* says: $(head -n 5 "$work/$name.bad")"
    return 0
}
mk j "$work/names" -J -hide noiso.txt -hide isodir -hide-joliet nojol.txt -hide-joliet joldir
mk jlong "$work/names" -J -joliet-long
mk rrj "$work/names" -R -J
mk deep "$work/deep" -R -J
mk l4 "$work/names" -iso-level 4 -J
mk latin1 "$work/latin1" -input-charset iso8859-1 -J
mk utf8 "$work/utf8" -input-charset utf-8 -J
mk clash "$work/clash" -J
[ "$(grep -c 'are the same in their first 64 characters; .*(-joliet-long keeps 103 characters)$' "$work/clash.log")" = 20 ] ||
    fail "-J: not one notice for each of the 1 + 19 names made unique: $(head -n 3 "$work/clash.log")"
[ $status -eq 0 ] || exit $status

# User-space readers: the Joliet names, exactly (7-Zip and libarchive both prefer Joliet to plain ISO 9660).
user_listing() {  # user_listing EXPECTED_VIEW: "path" of every entry, from the expected listings
    cat "$work/expected/$1.dirs" "$work/expected/$1.files" | sed 's/^[0-9]*|\.\///' | sort
}
for v in j:joliet jlong:jlong l4:rrj.joliet; do
    iso=$work/${v%%:*}.iso
    user_listing "${v#*:}" >"$work/${v%%:*}.names"
    LC_ALL=C.UTF-8 7zz l -slt -ba "$iso" >"$work/7zz.out" 2>&1 ||
        fail "7zz l ${v%%:*}.iso ended with status $?: $(tail -n 3 "$work/7zz.out")"
    sed -n 's/^Path = //p' "$work/7zz.out" | sort >"$work/7zz.names"
    cmp -s "$work/${v%%:*}.names" "$work/7zz.names" ||
        { fail "7zz lists other names in ${v%%:*}.iso:"; diff "$work/${v%%:*}.names" "$work/7zz.names" | head -n 10; }
    LC_ALL=C.UTF-8 bsdtar -tf "$iso" 2>"$work/bsdtar.err" | grep -v '^\.$' | sed 's|/$||' | sort >"$work/bsdtar.names"
    [ -s "$work/bsdtar.err" ] && fail "bsdtar says about ${v%%:*}.iso: $(head -n 3 "$work/bsdtar.err")"
    cmp -s "$work/${v%%:*}.names" "$work/bsdtar.names" ||
        { fail "bsdtar lists other names in ${v%%:*}.iso:"; diff "$work/${v%%:*}.names" "$work/bsdtar.names" | head -n 10; }
done

# -iso-level 4 -J: the Joliet descriptor is an ECMA-119 supplementary one (versions 1), though the
# enhanced descriptor before it has versions 2; libarchive takes it and extracts every file whole.
python3 - "$work/l4.iso" <<'EOF' || fail "-iso-level 4 -J: the descriptors carry other versions"
import sys
image = open(sys.argv[1], "rb").read()
found = [(image[s * 2048], image[s * 2048 + 6], image[s * 2048 + 881], image[s * 2048 + 88:s * 2048 + 91])
         for s in (16, 17, 18)]
want = [(1, 1, 1, b"\0\0\0"), (2, 2, 2, b"\0\0\0"), (2, 1, 1, b"%/E")]
if found != want:
    print("type, version, file structure version, escapes of sectors 16-18:", found)
    sys.exit(1)
EOF
rm -rf "$work/l4.x" && mkdir "$work/l4.x" &&
    LC_ALL=C.UTF-8 bsdtar -xf "$work/l4.iso" -C "$work/l4.x" 2>"$work/bsdtar.err" ||
    fail "bsdtar -xf l4.iso ended with status $?: $(head -n 3 "$work/bsdtar.err")"
(cd "$work/l4.x" && find . -type f -exec sha256sum {} + | sort) >"$work/l4.sha256"
cmp -s "$work/expected/rrj.joliet.sha256" "$work/l4.sha256" ||
    { fail "-iso-level 4 -J: bsdtar extracts other files:"; diff "$work/expected/rrj.joliet.sha256" "$work/l4.sha256" | head -n 10; }

# The kernel never reads ".." records (the VFS knows each directory's parent); libcdio lists them. In
# the deep image's Joliet tree every directory's "." must be where its parent's entry points and its
# ".." where its parent's "." does, also for the directories that Rock Ridge relocates. (libcdio cuts
# Joliet names that grow in UTF-8, so only this ASCII tree is checked by name.)
iso-info -l "$work/deep.iso" >"$work/deep.isoinfo" 2>&1 || fail "iso-info -l deep.iso ended with status $?"
python3 - "$work/deep.isoinfo" "$work/expected/deep.joliet.dirs" "$work/expected/deep.joliet.files" <<'EOF' ||
import re, sys
listing, dirs_file, files_file = sys.argv[1:]
entry = re.compile(r"^  ([d-]) \[LSN +(\d+)\] +\d+ \w{3} \d\d \d{4} \d\d:\d\d:\d\d  (.*)$")
dirs, where, shown, current = {}, {}, set(), None
for line in open(listing, encoding="utf-8"):
    line = line.rstrip("\n")
    if line.startswith("/") and line.endswith(":"):
        current = line[:-1].rstrip("/")
        continue
    m = entry.match(line)
    if not m or current is None:
        continue
    kind, lsn, name = m.group(1), int(m.group(2)), m.group(3)
    if name in (".", ".."):
        dirs.setdefault(current, {})[name] = lsn
    else:
        where[current + "/" + name] = lsn
        shown.add("." + current + "/" + name)
expected = {l.rstrip("\n").split("|", 1)[1] for f in (dirs_file, files_file) for l in open(f)}
bad = sorted(shown ^ expected)[:5]
for path, dots in dirs.items():
    parent = path.rsplit("/", 1)[0]
    if path and dots.get(".") != where.get(path):
        bad.append("%s: '.' at %s, its entry in the parent at %s" % (path, dots.get("."), where.get(path)))
    if dots.get("..") != dirs.get(parent if path else "", {}).get("."):
        bad.append("%s: '..' at %s, the parent at %s" % (path or "/", dots.get(".."), dirs.get(parent, {}).get(".")))
for b in bad[:10]:
    print(b)
sys.exit(1 if bad else 0)
EOF
    fail "iso-info: the Joliet tree of deep.iso is not linked as its source"

kernel_prepare || skip "the kernel harness cannot run here (see above)"

# A device keeps the options of its first mount, so each view of an image has an attachment of its own.
cat >"$work/guest.sh" <<'GUEST'
view() {  # view DIR NAME
    section "$2.dirs" sh -c 'cd "$1" && find . -mindepth 1 -type d -exec stat -c "%Y|%n" {} +' sh "$1"
    section "$2.files" sh -c 'cd "$1" && find . ! -type d -exec stat -c "%Y|%n" {} +' sh "$1"
    section "$2.sha256" sh -c 'cd "$1" && find . -type f -exec sha256sum {} +' sh "$1"
}
mount_disk 1 /mnt/j -t iso9660 -o ro,norock,iocharset=utf8 && view /mnt/j joliet
mount_disk 2 /mnt/iso -t iso9660 -o ro,nojoliet,norock,map=off && view /mnt/iso iso
mount_disk 3 /mnt/jlong -t iso9660 -o ro,norock,iocharset=utf8 && view /mnt/jlong jlong
mount_disk 4 /mnt/rr -t iso9660 -o ro && view /mnt/rr rrj.rr
mount_disk 5 /mnt/rrj -t iso9660 -o ro,norock,iocharset=utf8 && view /mnt/rrj rrj.joliet
mount_disk 6 /mnt/deep -t iso9660 -o ro,norock,iocharset=utf8 && view /mnt/deep deep.joliet
mount_disk 7 /mnt/deepiso -t iso9660 -o ro,nojoliet,norock && section deep.iso ls -1a /mnt/deepiso
for v in 8:latin1 9:utf8 10:clash; do
    mount_disk ${v%%:*} /mnt/${v#*:} -t iso9660 -o ro,norock,iocharset=utf8 &&
        section ${v#*:}.sha256 sh -c 'cd "$1" && find . -type f -exec sha256sum {} +' sh /mnt/${v#*:}
done
GUEST
kernel_run_script "$work/guest.sh" "$work/console.log" "$work/j.iso" "$work/j.iso" "$work/jlong.iso" \
    "$work/rrj.iso" "cd:$work/rrj.iso" "$work/deep.iso" "$work/deep.iso" "$work/latin1.iso" "$work/utf8.iso" \
    "$work/clash.iso" || { echo "FAIL: the guest did not run"; exit 1; }

guest() { kernel_section "$work/console.log" "$1" | sort; }
for v in joliet:-J jlong:-joliet-long rrj.joliet:"-R -J, norock" rrj.rr:"-R -J, Rock Ridge" deep.joliet:"-R -J deep"; do
    name=${v%%:*} what=${v#*:}
    for part in dirs files sha256; do
        guest "$name.$part" >"$work/$name.$part.guest" || { fail "$what: the guest could not list $name.$part"; continue; }
        if ! cmp -s "$work/expected/$name.$part" "$work/$name.$part.guest"; then
            fail "$what: the kernel shows something else than expected ($part):"
            diff "$work/expected/$name.$part" "$work/$name.$part.guest" | head -n 20
        fi
    done
done

# The ISO 9660 view of the -hide image: every file's contents but those hidden from it; the entries
# hidden from Joliet only are there. Raw ISO names (map=off): the kernel's usual mapping would show
# a directory ________ and a file ________.;1 under one name.
if guest iso.sha256 >"$work/iso.sha256"; then
    awk '{ print $1 }' "$work/iso.sha256" | sort | cmp -s "$work/expected/iso.contents" - ||
        fail "-hide: the ISO 9660 view holds other file contents than the files not hidden from it"
    for f in nojol.txt:NOJOL.TXT\;1 joldir/inner2.txt:JOLDIR/INNER2.TXT\;1; do
        sum=$(grep -F "  ./${f%%:*}" "$work/expected/rrj.rr.sha256" | awk '{ print $1 }')
        grep -qxF "$sum  ./${f#*:}" "$work/iso.sha256" ||
            fail "-hide-joliet: ${f#*:} is missing from the ISO 9660 view, or holds other data"
    done
    grep -E '  \./(NOISO\.TXT;1|ISODIR)' "$work/iso.sha256" && fail "-hide: hidden entries are in the ISO 9660 view"
else
    fail "-hide: the guest could not list the ISO 9660 view"
fi
[ "$(guest deep.iso | grep -cxE 'level01|other|rr_moved')" = 3 ] ||
    fail "-R -J deep: the ISO 9660 root shows '$(guest deep.iso | tr '\n' ' ')', not level01, other and rr_moved"

# Names that are no UTF-8, or not only, read with the input charset they are in: the names decoded
# as the Joliet rules say, never empty, "." or "..".
for v in latin1:"-input-charset iso8859-1" utf8:"-input-charset utf-8"; do
    guest "${v%%:*}.sha256" >"$work/${v%%:*}.sha256.guest" || { fail "${v#*:}: the guest could not list it"; continue; }
    cmp -s "$work/expected/${v%%:*}.sha256" "$work/${v%%:*}.sha256.guest" ||
        { fail "${v#*:} -J: the kernel shows other names:"; diff "$work/expected/${v%%:*}.sha256" "$work/${v%%:*}.sha256.guest" | head -n 20; }
done
# Names the same in their first 64 characters: every file shown, under a name of its own within 64
# characters, with its own contents; 7-Zip lists them all too.
if guest clash.sha256 >"$work/clash.guest"; then
    python3 - "$work/clash.guest" "$work/clash" <<'EOF' || fail "-J: the kernel does not show every file whose name is the same after the cut"
import hashlib, os, sys
shown = [l.rstrip("\n").split("  ", 1) for l in open(sys.argv[1], encoding="utf-8")]
want = sorted((hashlib.sha256(open(os.path.join(d, f), "rb").read()).hexdigest(), os.path.basename(d))
              for d, _, fs in os.walk(sys.argv[2]) for f in fs)
got = sorted((h, p.split("/")[1]) for h, p in shown)
names = [p for _, p in shown]
bad = got != want or len(set(names)) != len(names) or any(len(p.split("/")[-1]) > 64 for p in names)
if bad:
    print("\n".join(sorted(names)))
sys.exit(1 if bad else 0)
EOF
else
    fail "-J: the guest could not list the names that are the same after the cut"
fi
LC_ALL=C.UTF-8 7zz l -slt -ba "$work/clash.iso" | sed -n 's/^Path = //p' | grep / | sort -u >"$work/clash.7zz"
[ "$(grep -c '^two/' "$work/clash.7zz") $(grep -c '^twenty/' "$work/clash.7zz")" = "2 20" ] ||
    fail "7zz does not list all of the names that are the same after the cut: $(head -n 5 "$work/clash.7zz")"

if kernel_section "$work/console.log" dmesg | grep -aiE 'isofs|iso9660|joliet' |
    grep -av 'ISO 9660 Extensions: ' >"$work/dmesg.iso"; then
    fail "the kernel complained:"$'\n'"$(head -n 10 "$work/dmesg.iso")"
fi
[ $status -eq 0 ] && echo "PASS: the kernel, 7zz, bsdtar and iso-info show the Joliet names, views and contents exactly"
exit $status
