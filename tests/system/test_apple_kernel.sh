#!/usr/bin/env bash
# Apple files read back by independent readers (one kernel boot): a tree holding one file in every
# companion format (CAP, Netatalk, AppleDouble, EtherShare, UShare, PC Exchange, XINET, MacBinary,
# AppleSingle, DAVE, SFM, MacOS X AppleDouble), written from the published layouts, made into one
# image with -apple -R -J -probe. The kernel's Rock Ridge and Joliet views show exactly the data files
# with their data forks (resource forks are associated entries, which the kernel leaves out), no
# companion file or folder; bsdtar lists no companion name either.
set -uo pipefail
QUARROW=${1:?usage: test_apple_kernel.sh QUARROW_BINARY [WORKDIR]}
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/kernel.sh"
. "$here/lib/common.sh"

for tool in python3 bsdtar; do
    command -v $tool >/dev/null || skip "$tool is missing (tools/install-deps.sh test installs it)"
done
work=$WORKDIR/apple_kernel
rm -rf "$work" && mkdir -p "$work" || exit 1
export LC_ALL=C TZ=UTC
require_image_writer "$work"

# The source tree and, in expected/, the tree a reader must see: each data file with its data fork.
python3 - "$work" <<'EOF'
import os, struct, sys
work = sys.argv[1]
src, exp = os.path.join(work, "src"), os.path.join(work, "expected")
DATA, RSRC = b"data fork of %s\n", b"resource fork of %s, not in the data\n"
FINDER = b"APPLttxt" + struct.pack(">HHH", 0x2100, 16, 32) + bytes(18)
MAC_EPOCH, V2_EPOCH = 2082844800, -946684800
CREATED, MODIFIED = 1000000000, 1100000000

def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

def data_file(d, name, data):
    put(os.path.join(exp, d, name), data)

def apple_file(magic, entries):  # RFC 1740: header, descriptors, then the entries' data
    head = struct.pack(">II16sh", magic, 0x00020000, bytes(16), len(entries))
    at, table, body = 26 + 12 * len(entries), b"", b""
    for eid, data in entries:
        table += struct.pack(">III", eid, at + len(body), len(data))
        body += data
    return head + table + body

dates = struct.pack(">II", CREATED + V2_EPOCH, MODIFIED + V2_EPOCH) + bytes(8)
def double(name):
    return apple_file(0x00051607, [(3, b"Mac " + name), (8, dates), (9, FINDER), (2, RSRC % name)])

def plain(d, name, companions):
    put(os.path.join(src, d, name.decode()), DATA % name)
    data_file(d, name.decode(), DATA % name)
    for rel, data in companions:
        put(os.path.join(src, d, rel), data)

cap = bytearray(299)
cap[0:32] = FINDER; cap[34] = 0xFF; cap[36] = 0xDA; cap[37] = 2; cap[51:58] = b"Mac cap"
plain("cap", b"foo", [(".finderinfo/foo", bytes(cap)), (".resource/foo", RSRC % b"foo")])
plain("netatalk", b"foo", [(".AppleDouble/foo", double(b"foo")), (".AppleDouble/.Parent", double(b""))])
plain("double", b"foo", [("%foo", double(b"foo"))])
plain("ethershare", b"foo", [(".rsrc/foo", FINDER + bytes(480) + RSRC % b"foo")])
ushare = struct.pack(">IHH", 0x03681093, 0, 0x0102) + bytes(24) + FINDER
plain("ushare", b"foo", [(".rsrc/foo", ushare + bytes(512 - len(ushare)) + RSRC % b"foo")])
dat = bytearray(512)
dat[0] = 7; dat[1:8] = b"Mac FOO"; dat[32:64] = FINDER; dat[80:91] = b"FOO     TXT"
plain("exchange", b"FOO.TXT", [("FINDER.DAT", bytes(dat)), ("RESOURCE.FRK/FOO.TXT", RSRC % b"FOO.TXT")])
anc = bytearray(300)
anc[8:40] = FINDER; anc[254:257] = b"foo"
plain("xinet", b"foo", [(".HSancillary", bytes(anc)), (".HSResource/foo", RSRC % b"foo")])
plain("dave", b"foo", [("resource.frk/foo", double(b"foo"))])
plain("sfm", b"foo", [("foo:Afp_AfpInfo", b"AFP\0\0\0\1\0" + bytes(8) + FINDER + bytes(12)),
                       ("foo:Afp_Resource", RSRC % b"foo")])
plain("osx", b"foo", [("._foo", double(b"foo"))])
os.makedirs(os.path.join(src, "osx", "folder"))
os.makedirs(os.path.join(exp, "osx", "folder"))
put(os.path.join(src, "osx", "._folder"), apple_file(0x00051607, [(9, FINDER)]))

# MacBinary: the data fork at 128, the resource fork at 128 + the data length rounded up to 128.
data, rsrc = (DATA % b"mb") * 9, RSRC % b"mb"
h = bytearray(128)
h[1] = 6; h[2:8] = b"Mac mb"; h[65:73] = b"APPLttxt"; h[73] = 0x21
h[83:91] = struct.pack(">II", len(data), len(rsrc))
h[91:99] = struct.pack(">II", CREATED + MAC_EPOCH, MODIFIED + MAC_EPOCH)
pad = lambda b: b + bytes(-len(b) % 128)
put(os.path.join(src, "macbinary", "foo.bin"), bytes(h) + pad(data) + rsrc)
data_file("macbinary", "foo.bin", data)
data = DATA % b"as"
put(os.path.join(src, "single", "foo.as"),
    apple_file(0x00051600, [(3, b"Mac as"), (9, FINDER), (1, data), (2, RSRC % b"as")]))
data_file("single", "foo.as", data)
put(os.path.join(src, "plain.txt"), b"no Macintosh information\n")
data_file("", "plain.txt", b"no Macintosh information\n")
EOF
[ $? -eq 0 ] || { echo "FAIL: could not write the source tree"; exit 1; }

"$QUARROW" -quiet -apple -R -J -probe -o "$work/apple.iso" "$work/src" >"$work/apple.log" 2>&1 ||
    { echo "FAIL: quarrow -apple -R -J -probe ended with status $?: $(tail -n 5 "$work/apple.log")"; exit 1; }

(cd "$work/expected" && find . -mindepth 1 | sed 's|^\./||' | sort) >"$work/expected.names"
(cd "$work/expected" && find . -type f -exec sha256sum {} + | sort -k 2) >"$work/expected.sha256"

# bsdtar sees the associated fork entries too (under the file's own name); no companion name at all.
bsdtar -tf "$work/apple.iso" 2>"$work/bsdtar.err" | sed 's|^\./||; s|/$||' | grep -v '^\.\?$' | sort -u \
    >"$work/bsdtar.names"
[ -s "$work/bsdtar.err" ] && fail "bsdtar says: $(head -n 3 "$work/bsdtar.err")"
cmp -s "$work/expected.names" "$work/bsdtar.names" ||
    { fail "bsdtar lists other names:"; diff "$work/expected.names" "$work/bsdtar.names" | head -n 20; }

kernel_prepare || skip "the kernel harness cannot run here (see above)"
cat >"$work/guest.sh" <<'GUEST'
. /lib/guest-lib.sh
list() { (cd "$1" && find . -mindepth 1 | sed 's|^\./||' | sort); }
mount_disk 1 /mnt/rr -t iso9660 -o ro && section rr.names list /mnt/rr && section rr.sha256 dump_sha256 /mnt/rr
mount_disk 2 /mnt/j -t iso9660 -o ro,norock && section j.names list /mnt/j && section j.sha256 dump_sha256 /mnt/j
GUEST
kernel_run_script "$work/guest.sh" "$work/console.log" "$work/apple.iso" "$work/apple.iso" ||
    { echo "FAIL: the guest did not run"; exit 1; }
for view in rr j; do
    kernel_section "$work/console.log" $view.names >"$work/$view.names" || fail "$view: the guest could not list"
    kernel_section "$work/console.log" $view.sha256 | sort -k 2 >"$work/$view.sha256"
    cmp -s "$work/expected.names" "$work/$view.names" ||
        { fail "$view: the kernel shows other names:"; diff "$work/expected.names" "$work/$view.names" | head -n 20; }
    cmp -s "$work/expected.sha256" "$work/$view.sha256" ||
        { fail "$view: the kernel shows other contents:"; diff "$work/expected.sha256" "$work/$view.sha256" | head; }
done
[ $status -eq 0 ] && echo "PASS: every companion format, kernel Rock Ridge and Joliet views and bsdtar"
exit $status
