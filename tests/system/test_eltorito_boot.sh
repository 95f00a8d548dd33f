#!/usr/bin/env bash
# Boots El Torito images with qemu and SeaBIOS and reads the guest's words back: ISOLINUX from Debian's
# isolinux package (no emulation, load size 4, boot information table) reaching its configuration on the
# image, a 1.44 MB floppy-emulation boot sector, a hard-disk-emulation image with a one-partition master
# boot record, and a two-entry catalog (the second in a section) whose default entry boots. Also checks the boot information table
# in the image and that the source boot file is unchanged.
set -uo pipefail
QUARROW=${1:?usage: $0 PATH_TO_QUARROW [WORKDIR]}
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/common.sh"

command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 (qemu-system-x86) is missing"
command -v nasm >/dev/null || skip "nasm is missing"
command -v python3 >/dev/null || skip "python3 is missing"
isolinux_bin=/usr/lib/ISOLINUX/isolinux.bin
ldlinux=/usr/lib/syslinux/modules/bios/ldlinux.c32
[ -r "$isolinux_bin" ] || skip "$isolinux_bin (isolinux) is missing"
[ -r "$ldlinux" ] || skip "$ldlinux (syslinux-common) is missing"

work=$WORKDIR/eltorito_boot
rm -rf "$work" && mkdir -p "$work" || exit 1
cd "$work" || exit 1

# Waits (at most BOOT_WAIT seconds) until the serial log holds the text, polling; returns 1 on timeout.
BOOT_WAIT=${BOOT_WAIT:-60}
wait_for() {
    local log=$1 text=$2 deadline=$((SECONDS + BOOT_WAIT))
    while [ $SECONDS -lt $deadline ]; do
        grep -qF -- "$text" "$log" 2>/dev/null && return 0
        sleep 0.5
    done
    return 1
}

# Starts qemu on the image in the background, COM1 into LOG and QMP on a socket.
qemu_pid=""
boot_start() {
    local image=$1 log=$2
    rm -f "$log" "$log.sock"
    : >"$log"
    timeout $((BOOT_WAIT + 60)) qemu-system-x86_64 -m 64 -nic none -no-reboot -display none \
        -cdrom "$image" -boot d -serial "file:$log" -qmp "unix:$log.sock,server,nowait" \
        >"$log.qemu" 2>&1 &
    qemu_pid=$!
}
boot_stop() {
    [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null
    wait "$qemu_pid" 2>/dev/null
    qemu_pid=""
}
trap boot_stop EXIT

# Polls the VGA text screen (through QMP) until every given text appears on it; prints the screen.
screen_until() {
    local sock=$1
    shift
    python3 - "$sock" "$BOOT_WAIT" "$work/screen.bin" "$@" <<'PY'
import json, os, socket, sys, time
sock, wait, dump, wanted = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4:]
deadline = time.time() + wait
text = ""

def ask(f, s, command):
    # QMP answers each command with one "return" (or "error") line; events may come between.
    s.sendall((json.dumps(command) + "\n").encode())
    while True:
        reply = json.loads(f.readline())
        if "return" in reply or "error" in reply:
            return reply

while time.time() < deadline:
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(10)
            s.connect(sock)
            f = s.makefile("r")
            json.loads(f.readline())  # the greeting
            ask(f, s, {"execute": "qmp_capabilities"})
            # The VGA text screen: 80 x 25 cells of character and attribute at 0xB8000.
            ask(f, s, {"execute": "pmemsave", "arguments": {"val": 0xB8000, "size": 4000, "filename": dump}})
        raw = open(dump, "rb").read()[0::2].decode("latin-1")
        text = "\n".join(raw[i:i + 80].rstrip() for i in range(0, 2000, 80)).strip()
        if all(w in text for w in wanted):
            print(text)
            sys.exit(0)
    except (OSError, ValueError):
        pass
    time.sleep(0.5)
print(text)
sys.exit(1)
PY
}

# Our boot programs: print a marker on COM1 by writing to its ports, then halt.
cat >marker.inc <<'ASM'
print_and_halt:
    lodsb
    test al, al
    jz .halt
    mov ah, al
    mov dx, 0x3FD
.wait:
    in al, dx
    test al, 0x20
    jz .wait
    mov dx, 0x3F8
    mov al, ah
    out dx, al
    jmp print_and_halt
.halt:
    cli
    hlt
    jmp .halt
ASM
# A boot sector printing MARKER; with HDD=1 it also carries one active partition over 4 x 16 x 63 sectors.
make_boot_sector() {
    local out=$1 marker=$2 hdd=${3:-0}
    cat >"$out.asm" <<ASM
bits 16
org 0x7C00
    xor ax, ax
    mov ds, ax
    mov si, msg
    jmp print_and_halt
%include "marker.inc"
msg: db '$marker', 13, 10, 0
times 446-(\$-\$\$) db 0
%if $hdd
    db 0x80, 1
    dw 0x0001
    db 0x01, 15
    dw 0x033F
    dd 63, 4032-63
%endif
times 510-(\$-\$\$) db 0
dw 0xAA55
ASM
    nasm -f bin -o "$out" "$out.asm"
}

# (a) ISOLINUX: no emulation, 4 load sectors, boot information table; the source stays read-only.
mkdir -p a/isolinux || exit 1
cp "$isolinux_bin" "$ldlinux" a/isolinux/ || exit 1
# Debian ships isolinux.bin with most of its table filled in; clear it so that every field read back below
# is ours.
dd if=/dev/zero of=a/isolinux/isolinux.bin bs=1 seek=8 count=56 conv=notrunc status=none || exit 1
chmod 0444 a/isolinux/isolinux.bin
cat >a/isolinux/isolinux.cfg <<'CFG'
SERIAL 0 115200
DISPLAY message.txt
SAY QUARROW-CONFIG-SAYS-HELLO
PROMPT 1
TIMEOUT 0
CFG
echo "QUARROW-DISPLAY-FILE-SHOWN" >a/isolinux/message.txt
before=$(sha256sum <a/isolinux/isolinux.bin)
"$QUARROW" -quiet -R -o a.iso -b isolinux/isolinux.bin -c isolinux/boot.cat -no-emul-boot -boot-load-size 4 \
    -boot-info-table a 2>a.err || fail "(a) quarrow failed: $(cat a.err)"
after=$(sha256sum <a/isolinux/isolinux.bin)
[ "$before" = "$after" ] || fail "(a) the source isolinux.bin changed: $before -> $after"

# The table in the image: primary descriptor 16, the image's sector, its length and the checksum of the
# file from byte 64; everything else is the file's own bytes.
python3 - a.iso a/isolinux/isolinux.bin <<'PY' || fail "(a) boot information table"
import struct, sys
iso = open(sys.argv[1], "rb").read()
src = open(sys.argv[2], "rb").read()
catalog = struct.unpack_from("<I", iso, 17 * 2048 + 71)[0]
entry = iso[catalog * 2048 + 32:catalog * 2048 + 64]
media, count, rba = entry[1], struct.unpack_from("<H", entry, 6)[0], struct.unpack_from("<I", entry, 8)[0]
copy = iso[rba * 2048:rba * 2048 + len(src)]
pvd, sector, length, checksum = struct.unpack_from("<4I", copy, 8)
padded = src + b"\0" * (-len(src) % 4)
want = sum(struct.unpack_from("<%dI" % ((len(padded) - 64) // 4), padded, 64)) & 0xFFFFFFFF
ok = (media, count) == (0, 4) and (pvd, sector, length, checksum) == (16, rba, len(src), want)
ok = ok and copy[:8] == src[:8] and copy[24:64] == b"\0" * 40 and copy[64:] == src[64:]
print("entry media %d count %d sector %d; table pvd %d sector %d length %d checksum %#x (expected %#x)"
      % (media, count, rba, pvd, sector, length, checksum, want))
sys.exit(0 if ok else 1)
PY

boot_start a.iso a.log
if wait_for a.log "ISOLINUX"; then
    if screen=$(screen_until a.log.sock "ISOLINUX" "QUARROW-CONFIG-SAYS-HELLO" "QUARROW-DISPLAY-FILE-SHOWN"); then
        echo "(a) the screen:"
        echo "$screen"
    else
        fail "(a) the configuration's messages did not appear on the screen:
$screen"
    fi
else
    fail "(a) no ISOLINUX banner on the serial console: $(tr -d '\r' <a.log | head -c 2000)"
fi
boot_stop

# (b) A 1.44 MB floppy image, emulated.
mkdir -p b/boot || exit 1
make_boot_sector b/boot/floppy.img QUARROW-FLOPPY-BOOTED || exit 1
truncate -s 1474560 b/boot/floppy.img
"$QUARROW" -quiet -o b.iso -b boot/floppy.img -c boot/boot.catalog b 2>b.err || fail "(b) quarrow failed: $(cat b.err)"
grep -q "Emulating a 1440 kB floppy" b.err || fail "(b) not emulated as a 1.44 MB floppy: $(cat b.err)"
boot_start b.iso b.log
wait_for b.log QUARROW-FLOPPY-BOOTED || fail "(b) no marker from the floppy boot sector: $(head -c 2000 b.log)"
boot_stop

# (c) A hard-disk image whose master boot record has one active partition.
mkdir -p c || exit 1
make_boot_sector c/disk.img QUARROW-HARDDISK-BOOTED 1 || exit 1
truncate -s $((4 * 16 * 63 * 512)) c/disk.img
"$QUARROW" -quiet -o c.iso -b disk.img -hard-disk-boot c 2>c.err || fail "(c) quarrow failed: $(cat c.err)"
grep -q "Warning" c.err && fail "(c) unexpected warnings: $(cat c.err)"
boot_start c.iso c.log
wait_for c.log QUARROW-HARDDISK-BOOTED || fail "(c) no marker from the hard-disk image: $(head -c 2000 c.log)"
boot_stop

# (d) Two entries: the default (a floppy) boots, the alternative (no emulation) is only listed.
mkdir -p d || exit 1
make_boot_sector d/default.img QUARROW-DEFAULT-ENTRY || exit 1
truncate -s 1474560 d/default.img
make_boot_sector d/alt.img QUARROW-ALTERNATIVE-ENTRY || exit 1
"$QUARROW" -quiet -o d.iso -b default.img -eltorito-alt-boot -b alt.img -no-emul-boot d 2>d.err ||
    fail "(d) quarrow failed: $(cat d.err)"
# The alternative lies in the last section (header 0x91, platform 80x86, one entry), El Torito 2.3.
python3 - d.iso <<'PY' || fail "(d) the catalog does not hold the default entry and a one-entry section"
import struct, sys
iso = open(sys.argv[1], "rb").read()
catalog = struct.unpack_from("<I", iso, 17 * 2048 + 71)[0] * 2048
default, header, alt, after = (iso[catalog + 32 * i:catalog + 32 * i + 32] for i in (1, 2, 3, 4))
ok = (default[0], default[1]) == (0x88, 2) and (header[0], header[1]) == (0x91, 0)
ok = ok and struct.unpack_from("<H", header, 2)[0] == 1 and (alt[0], alt[1]) == (0x88, 0) and after[0] == 0
sys.exit(0 if ok else 1)
PY
# 7-Zip reaches an entry behind a section header only; it lists both images.
if command -v 7zz >/dev/null; then
    listing=$(7zz l d.iso 2>&1)
    grep -qF "[BOOT]/2-" <<<"$listing" || fail "(d) 7-Zip does not see the second boot image: $listing"
fi
boot_start d.iso d.log
wait_for d.log QUARROW-DEFAULT-ENTRY || fail "(d) the default entry did not boot: $(head -c 2000 d.log)"
grep -q QUARROW-ALTERNATIVE-ENTRY d.log && fail "(d) the alternative entry booted"
boot_stop

[ $status -eq 0 ] && echo "PASS: El Torito images boot under qemu/SeaBIOS"
exit $status
