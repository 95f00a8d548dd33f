# Generates the source tree the system tests build images from: over 2000 entries with the cases that
# show faults in image writers (sizes around sector and 32 KiB boundaries, empty files and directories,
# hard links, names that collide after ISO 9660 mapping, spaces, UTF-8 and Latin-1 bytes).
# The content is deterministic (seeded) and every time stamp is fixed, so two runs give the same tree.
#
# Use: make_fixture DIR [SEED]    (DIR must not exist yet; directories stay within 6 levels below DIR,
#                                  the deepest ISO 9660 allows without relocation)

make_fixture() {
    local dir=$1 seed=${2:-9660}
    [ -e "$dir" ] && { echo "make_fixture: $dir exists" >&2; return 1; }
    python3 - "$dir" "$seed" <<'EOF'
import os, random, sys

root = os.fsencode(sys.argv[1])
rng = random.Random(int(sys.argv[2]))
STAMP = 1700000000  # 2023-11-14 22:13:20 UTC

def path(*parts):
    return os.path.join(root, *[p if isinstance(p, bytes) else p.encode() for p in parts])

def mkdir(*parts):
    os.makedirs(path(*parts), exist_ok=True)

def write(size, *parts, zero=False):
    p = path(*parts)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(bytes(n) if zero else rng.randbytes(n))
            left -= n

os.makedirs(root)

# Sizes on either side of a sector, of 32 KiB (a common transfer size) and multi-MiB files.
for size in (0, 1, 2, 2047, 2048, 2049, 32767, 32768, 32769, 65536, 3 * 1048576 + 17):
    write(size, "sizes", "s%d.bin" % size)
write(0, "sizes", "empty")
write(5 * 1048576, "sizes", "zeros5m.bin", zero=True)

# Names that collide once mapped to ISO 9660 names (level 1: 8.3, upper case, "_" for other characters).
for name in ("a.b.c", "a_b.c", "A.B.C", "README", "readme", "ReadMe", "file.txt", "FILE.TXT", "File.Txt",
             "foo.tar.gz", "foo.tgz", "x.tar.gz.old", ".profile", "_profile", "file.", "a.b.", "a-b#c~d",
             "dir.name"):
    write(rng.randrange(0, 3000), "collide", name)
for i in range(1, 4):
    write(rng.randrange(0, 3000), "collide", "longname_abcdefghij%d.txt" % i)
# Many clashes on one name: the generated unique names run through several digits.
for i in range(60):
    write(rng.randrange(0, 200), "clash60", "verylongfilename_%02d.data" % i)
mkdir("collide", "subdir.one")
mkdir("collide", "subdir_one")

# Spaces, punctuation, UTF-8 and Latin-1 bytes, long names.
for name in ("with space.txt", " leading space", "trailing space ", "Ünïcödé file.txt", "日本語.txt",
             b"caf\xe9 latin1.txt", b"\xc4rger.txt", "semi;colon", "percent%20", "x" * 64, "y" * 200 + ".txt",
             "tab\there", "quote'\"", "dollar$sign", "equals=sign+plus"):
    write(rng.randrange(0, 5000), "names", name)
mkdir("names", "Dïr wïth späces")
write(10, "names", "Dïr wïth späces", "inner.txt")
mkdir("names", b"r\xe9pertoire")
write(11, "names", b"r\xe9pertoire", b"\xe9t\xe9")

# Hard links within one directory and across directories.
write(40000, "links", "original.dat")
os.link(path("links", "original.dat"), path("links", "second.dat"))
os.link(path("links", "original.dat"), path("links", "third name.dat"))
mkdir("links", "elsewhere")
os.link(path("links", "original.dat"), path("links", "elsewhere", "fourth.dat"))
write(0, "links", "empty.dat")
os.link(path("links", "empty.dat"), path("links", "empty2.dat"))

# Empty directories, alone and nested, and nesting down to the sixth level.
mkdir("empty")
mkdir("empties", "e1", "e2", "e3")
mkdir("empties", "f1")
d = ["deep"]
for level in range(1, 5):
    d.append("level%d" % level)
    mkdir(*d)
    write(rng.randrange(1, 9000), *d, "at%d.txt" % level)
mkdir(*d, "emptyleaf")

# Bulk: many small files in many directories, one directory spanning many sectors.
for i in range(40):
    for j in range(rng.randrange(20, 50)):
        write(rng.randrange(0, 6000), "bulk", "d%02d" % i, "file%03d.dat" % j)
for j in range(700):
    write(rng.randrange(0, 300), "bigdir", "entry_%04d.txt" % j)

write(123, "top level file")
write(2048, "ROOT.TXT")

# Fixed time stamps, bottom up so directory times are not disturbed afterwards.
for top, dirs, files in os.walk(root, topdown=False):
    for n in files + dirs:
        os.utime(os.path.join(top, n), (STAMP, STAMP), follow_symlinks=False)
os.utime(root, (STAMP, STAMP))
EOF
}

# make_deep_fixture DIR LEVELS [KEEP]: a chain of LEVELS nested directories l1/l2/..., each holding one
# file of its own content. With KEEP, directories deeper than KEEP levels are left empty: the tree
# an image shows when directories below that depth are not read.
make_deep_fixture() {
    local dir=$1 levels=$2 keep=${3:-$2}
    python3 - "$dir" "$levels" "$keep" <<'EOF2'
import os, sys
root, levels, keep = os.fsencode(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
path = root
os.makedirs(root)
for level in range(1, levels + 1):
    path = os.path.join(path, b"l%d" % level)
    if level > keep + 1:
        break
    os.mkdir(path)
    if level <= keep:
        with open(os.path.join(path, b"f%d.txt" % level), "wb") as f:
            f.write(b"level %d\n" % level * level)
for top, dirs, files in os.walk(root, topdown=False):
    for n in files + dirs:
        os.utime(os.path.join(top, n), (1700000000, 1700000000))
os.utime(root, (1700000000, 1700000000))
EOF2
}
