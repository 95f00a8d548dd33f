#!/usr/bin/env bash
# One image that boots four ways: ISOLINUX (Debian's isolinux) for BIOS and a GRUB EFI program
# (grub-mkstandalone) in a FAT image for UEFI, made with -isohybrid-mbr (Debian's isohdpfx.bin) and
# -isohybrid-gpt-basdat, boots under SeaBIOS and OVMF, each from -cdrom and as a hard disk; each boot
# is proven by its own marker on the serial console. fdisk, parted and sgdisk read the disk, the kernel
# sees its partitions and mounts the ISO 9660 view from the whole disk, and a reader of our own checks
# the catalog's sections, the MBR and both GPT copies with their CRCs; with -udf the kernel reads the UDF
# view from the disk too; an image with the UEFI entry alone boots under OVMF. Bad input is refused.
set -uo pipefail
QUARROW=${1:?usage: $0 PATH_TO_QUARROW [WORKDIR]}
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
case $QUARROW in /*) ;; *) QUARROW=$PWD/$QUARROW ;; esac

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/common.sh"
. "$here/lib/kernel.sh"

isolinux_bin=/usr/lib/ISOLINUX/isolinux.bin
template=/usr/lib/ISOLINUX/isohdpfx.bin
ldlinux=/usr/lib/syslinux/modules/bios/ldlinux.c32
ovmf=/usr/share/ovmf/OVMF.fd
for tool in qemu-system-x86_64:qemu-system-x86 nasm:nasm python3:python3 grub-mkstandalone:grub-common \
    mkfs.vfat:dosfstools mcopy:mtools mmd:mtools fdisk:fdisk parted:parted sgdisk:gdisk; do
    command -v "${tool%%:*}" >/dev/null || PATH=$PATH:/sbin:/usr/sbin command -v "${tool%%:*}" >/dev/null ||
        skip "${tool%%:*} (${tool#*:}) is missing"
done
export PATH=$PATH:/sbin:/usr/sbin
for f in "$isolinux_bin:isolinux" "$template:isolinux" "$ldlinux:syslinux-common" "$ovmf:ovmf" \
    "/usr/lib/grub/x86_64-efi/modinfo.sh:grub-efi-amd64-bin"; do
    [ -r "${f%%:*}" ] || skip "${f%%:*} (${f#*:}) is missing"
done

work=$WORKDIR/hybrid_boot
rm -rf "$work" && mkdir -p "$work" || exit 1
cd "$work" || exit 1

# --- The tree: ISOLINUX whose configuration boots a boot sector of ours that prints the BIOS marker
# (ISOLINUX's own SAY lines reach the screen only), and the FAT image with GRUB for UEFI.
mkdir -p cd/isolinux cd/boot cd/docs || exit 1
cp "$isolinux_bin" "$ldlinux" cd/isolinux/ || exit 1
cat >marker.asm <<'ASM'
bits 16
org 0x7C00
    xor ax, ax
    mov ds, ax
    mov si, msg
next:
    lodsb
    test al, al
    jz halt
    mov ah, al
    mov dx, 0x3FD
wait_tx:
    in al, dx
    test al, 0x20
    jz wait_tx
    mov dx, 0x3F8
    mov al, ah
    out dx, al
    jmp next
halt:
    cli
    hlt
    jmp halt
msg: db 'QUARROW-BIOS-MARKER-FROM-ISOLINUX', 13, 10, 0
times 510-($-$$) db 0
dw 0xAA55
ASM
nasm -f bin -o cd/isolinux/marker.bs marker.asm || exit 1
printf 'SERIAL 0 115200\nDEFAULT marker\nPROMPT 0\nLABEL marker\n  KERNEL marker.bs\n' >cd/isolinux/isolinux.cfg
# GRUB names the device it was started from: (cd0) through El Torito, (hd0,gpt2) through the GPT.
cat >grub.cfg <<'CFG'
serial --unit=0 --speed=115200
terminal_output serial console
echo "QUARROW-UEFI-MARKER from $cmdpath"
sleep 1
halt
CFG
grub-mkstandalone -O x86_64-efi -o BOOTX64.EFI --locales= --fonts= --themes= \
    --modules="part_gpt part_msdos serial echo halt sleep terminal" \
    --install-modules="normal configfile test part_gpt part_msdos serial echo halt sleep terminal" \
    "boot/grub/grub.cfg=grub.cfg" || fail "grub-mkstandalone failed"
mkfs.vfat -C -n QUARROWEFI cd/boot/efi.img 2048 >/dev/null || exit 1
mmd -i cd/boot/efi.img ::/EFI ::/EFI/BOOT && mcopy -i cd/boot/efi.img BOOTX64.EFI ::/EFI/BOOT/ || exit 1
echo "read from the whole disk" >cd/docs/readme.txt
head -c 100000 /dev/urandom >cd/docs/data.bin
cp "$template" isohdpfx.bin

# The command line of distributions' build scripts.
args=(-b isolinux/isolinux.bin -c isolinux/boot.cat -no-emul-boot -boot-load-size 4 -boot-info-table
    -eltorito-alt-boot -e boot/efi.img -no-emul-boot -isohybrid-mbr isohdpfx.bin -isohybrid-gpt-basdat -R -J)
"$QUARROW" -quiet "${args[@]}" -o hybrid.iso cd 2>hybrid.err || fail "quarrow failed: $(cat hybrid.err)"
# Only the MBR: one partition over the whole image.
"$QUARROW" -quiet -b isolinux/isolinux.bin -no-emul-boot -boot-load-size 4 -boot-info-table \
    -isohybrid-mbr isohdpfx.bin -o mbr.iso cd 2>mbr.err || fail "quarrow (MBR only) failed: $(cat mbr.err)"
# With UDF too: its view must read from the disk as from the CD.
"$QUARROW" -quiet -udf "${args[@]}" -o udf.iso cd 2>udf.err || fail "quarrow -udf failed: $(cat udf.err)"
"$QUARROW" -quiet -udf -b isolinux/isolinux.bin -no-emul-boot -boot-load-size 4 -boot-info-table \
    -isohybrid-mbr isohdpfx.bin -o udf-mbr.iso cd 2>udf-mbr.err || fail "quarrow -udf (MBR only) failed: $(cat udf-mbr.err)"
# UDF 2.2.3: besides sector 256, an anchor 256 sectors before the disk's last one (and, without a GPT, in
# the last one), where readers look at the end of the medium.
if command -v udfinfo >/dev/null; then
    for image in udf.iso udf-mbr.iso; do
        out=$(udfinfo "$image" 2>&1) || fail "udfinfo $image: $out"
        grep -qi "warning\|not found" <<<"$out" && fail "udfinfo $image complains: $out"
    done
fi
python3 - udf.iso udf-mbr.iso <<'PY' || fail "UDF anchors at the disk's end"
import struct, sys
for name, want in ((sys.argv[1], (-257,)), (sys.argv[2], (-257, -1))):
    img = open(name, "rb").read()
    last = len(img) // 2048
    for at in (256,) + tuple(last + w for w in want):
        tag, location = struct.unpack_from("<H", img, at * 2048)[0], struct.unpack_from("<I", img, at * 2048 + 12)[0]
        if (tag, location) != (2, at):
            print(f"{name}: no anchor at sector {at} (tag {tag}, location {location})")
            sys.exit(1)
PY

# The UEFI image alone: the default entry, with the validation entry's platform 0xEF.
"$QUARROW" -quiet -e boot/efi.img -o efi-only.iso cd 2>efi-only.err || fail "quarrow -e failed: $(cat efi-only.err)"
[ -s hybrid.iso ] && [ -s mbr.iso ] && [ -s udf.iso ] && [ -s efi-only.iso ] || exit 1
size=$("$QUARROW" -print-size -quiet "${args[@]}" cd 2>/dev/null)
[ "$size" = $(($(stat -c %s hybrid.iso) / 2048)) ] ||
    fail "-print-size says $size sectors, the image has $(($(stat -c %s hybrid.iso) / 2048))"

# The disk signature and GUIDs come from the run's clock: a fixed SOURCE_DATE_EPOCH gives the same disk,
# another instant another one.
sums=()
for run in 1 2; do
    SOURCE_DATE_EPOCH=1700000000 "$QUARROW" -quiet "${args[@]}" -o again.iso cd 2>/dev/null ||
        fail "quarrow with SOURCE_DATE_EPOCH failed"
    sums+=("$(sha256sum <again.iso)")
done
[ "${sums[0]}" = "${sums[1]}" ] || fail "two runs with one SOURCE_DATE_EPOCH differ"
[ "$(head -c 1024 again.iso | tail -c 512 | sha256sum)" != "$(head -c 1024 hybrid.iso | tail -c 512 | sha256sum)" ] ||
    fail "the GPT header is the same at another instant"

# --- Our own reader: the catalog, the MBR, both GPTs.
python3 - hybrid.iso mbr.iso isohdpfx.bin cd/boot/efi.img <<'PY' || fail "the image's own bytes"
import struct, sys, zlib
iso, mbr_only = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
template, efi_size = open(sys.argv[3], "rb").read(), len(open(sys.argv[4], "rb").read())
bad = []
def check(ok, what):
    if not ok:
        bad.append(what)

for name, img in (("hybrid", iso), ("mbr", mbr_only)):
    check(len(img) % (1 << 20) == 0, f"{name}: {len(img)} bytes is no whole number of MiB")
    check(img[:432] == template[:432], f"{name}: MBR boot code is not the template's")
    check(img[510:512] == b"\x55\xaa", f"{name}: no MBR signature")

# El Torito: validation entry (80x86), default entry (ISOLINUX), one last section (0xEF) of one entry.
catalog = struct.unpack_from("<I", iso, 17 * 2048 + 71)[0] * 2048
val = iso[catalog:catalog + 32]
check(val[0] == 1 and val[1] == 0 and val[30:32] == b"\x55\xaa", "validation entry")
check(sum(struct.unpack("<16H", val)) % 65536 == 0, "validation checksum")
default, header, efi = (iso[catalog + 32 * i:catalog + 32 * i + 32] for i in (1, 2, 3))
check((default[0], default[1], struct.unpack_from("<H", default, 6)[0]) == (0x88, 0, 4), "default entry")
check((header[0], header[1], struct.unpack_from("<H", header, 2)[0]) == (0x91, 0xEF, 1), "section header")
check((efi[0], efi[1]) == (0x88, 0), "UEFI entry: bootable, no emulation")
check(struct.unpack_from("<H", efi, 6)[0] == (efi_size + 511) // 512, "UEFI entry: sector count")
check(iso[catalog + 128:catalog + 2048] == bytes(1920), "nothing after the UEFI entry")
bios_lba, efi_lba = struct.unpack_from("<I", default, 8)[0], struct.unpack_from("<I", efi, 8)[0]
check(iso[efi_lba * 2048 + 3:efi_lba * 2048 + 11] == b"mkfs.fat", "the UEFI entry points at the FAT image")

# The MBR: where the boot code finds ISOLINUX (512-byte blocks, 64 bits), the partition entries.
for name, img in (("hybrid", iso), ("mbr", mbr_only)):
    at = struct.unpack_from("<I", img, 17 * 2048 + 71)[0] * 2048 + 32 + 8
    lba = struct.unpack_from("<I", img, at)[0]
    check(struct.unpack_from("<Q", img, 432)[0] == lba * 4, f"{name}: boot image address at byte 432")
    check(img[lba * 2048 + 64:lba * 2048 + 68] == b"\xfb\xc0\x78\x70", f"{name}: ISOLINUX is not there")
def mbr_parts(img):
    parts = []
    for i in range(4):
        e = img[446 + 16 * i:462 + 16 * i]
        if e[4]:
            parts.append((e[0], e[4]) + struct.unpack_from("<II", e, 8))
    return parts
blocks = len(mbr_only) // 512
check(mbr_parts(mbr_only) == [(0x80, 0x17, 0, blocks)], f"mbr: partitions {mbr_parts(mbr_only)}")
# CHS of the last block in 64 heads x 32 sectors (cylinders from 0).
e = mbr_only[446:462]
cyl, head, sec = e[7] | (e[6] & 0xC0) << 2, e[5], e[6] & 0x3F
check(min(blocks - 1, 1023 * 2048 + 63 * 32 + 31) == cyl * 2048 + head * 32 + sec - 1, "mbr: CHS of the end")

# The GPT: primary at LBA 1, backup at the last LBA, CRCs, the same array behind both.
blocks = len(iso) // 512
def header(lba):
    h = iso[lba * 512:lba * 512 + 92]
    f = struct.unpack("<8sIIIIQQQQ16sQIII", h)
    crc_ok = zlib.crc32(h[:16] + b"\0\0\0\0" + h[20:]) == f[3]
    return f, crc_ok
(primary, p_ok), (backup, b_ok) = header(1), header(blocks - 1)
check(p_ok and b_ok, "GPT header CRC")
check(primary[0] == b"EFI PART" and primary[1] == 0x10000 and primary[2] == 92, "GPT signature")
check((primary[5], primary[6], primary[10]) == (1, blocks - 1, 2), "primary header places")
check((backup[5], backup[6], backup[10]) == (blocks - 1, 1, blocks - 33), "backup header places")
check((primary[7], primary[8]) == (34, blocks - 34) and primary[7:10] == backup[7:10], "usable range, GUID")
array = iso[2 * 512:34 * 512]
check(iso[(blocks - 33) * 512:(blocks - 1) * 512] == array, "backup array differs from the primary")
check(zlib.crc32(array) == primary[13] == backup[13] and primary[11:13] == (128, 128), "GPT array CRC")
esp = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
basic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
def guid(b):
    a, b2, c = struct.unpack_from("<IHH", b)
    return "%08X-%04X-%04X-%s-%s" % (a, b2, c, b[8:10].hex().upper(), b[10:16].hex().upper())
gpt_parts = []
for i in range(128):
    e = array[128 * i:128 * i + 128]
    if e[:16] != bytes(16):
        gpt_parts.append((guid(e[:16]),) + struct.unpack_from("<QQ", e, 32))
want = [(basic, 64, efi_lba * 4 - 1), (esp, efi_lba * 4, efi_lba * 4 + (efi_size + 511) // 512 - 1)]
check(gpt_parts[:2] == want, f"GPT partitions {gpt_parts}")
check(len(gpt_parts) == 3 and gpt_parts[2][0] == basic and gpt_parts[2][1] == want[1][2] + 1
      and gpt_parts[2][2] <= blocks - 34, f"GPT partition behind the ESP: {gpt_parts}")
# The MBR: a protective entry over the GPT's own blocks, then the GPT's partitions once more.
types = {basic: 0x17, esp: 0xEF}
want_mbr = [(0, 0xEE, 1, 63)] + [(0x80 if i == 0 else 0, types[g], s, e - s + 1)
                                 for i, (g, s, e) in enumerate(gpt_parts)]
check(mbr_parts(iso) == want_mbr, f"hybrid MBR {mbr_parts(iso)}, expected {want_mbr}")
only = open("efi-only.iso", "rb").read()
catalog = struct.unpack_from("<I", only, 17 * 2048 + 71)[0] * 2048
val, default = only[catalog:catalog + 32], only[catalog + 32:catalog + 64]
check(val[1] == 0xEF and sum(struct.unpack("<16H", val)) % 65536 == 0, "UEFI alone: validation entry")
check((default[0], default[1], struct.unpack_from("<H", default, 6)[0]) == (0x88, 0, (efi_size + 511) // 512),
      "UEFI alone: default entry")
check(only[catalog + 64:catalog + 2048] == bytes(1984), "UEFI alone: no section")
print("catalog, MBR and GPT checked:", gpt_parts)
for b in bad:
    print("BAD:", b)
sys.exit(1 if bad else 0)
PY

# --- fdisk, parted and sgdisk read the disk without complaint.
for tool in "fdisk -l" "parted -s" "sgdisk -v"; do
    out=$($tool hybrid.iso $([ "$tool" = "parted -s" ] && echo print) 2>&1)
    rc=$?
    echo "== $tool"
    echo "$out"
    [ $rc -eq 0 ] || fail "$tool: status $rc"
    grep -qiE "error|warning|corrupt|mismatch|invalid|overlap" <<<"$out" && fail "$tool complains"
done
grep -q "No problems found" <<<"$(sgdisk -v hybrid.iso 2>&1)" || fail "sgdisk -v finds problems"
grep -q "gpt" <<<"$(parted -s hybrid.iso print 2>&1)" || fail "parted does not see the GPT"
grep -q "EFI System" <<<"$(fdisk -l hybrid.iso 2>&1)" || fail "fdisk does not see the EFI system partition"
grep -q "Hidden HPFS/NTFS" <<<"$(fdisk -l mbr.iso 2>&1)" || fail "fdisk does not see the MBR partition"

# --- Booting: every way at once, each stopped as soon as its marker appears.
# OVMF under software emulation takes tens of seconds.
BOOT_WAIT=${BOOT_WAIT:-240}
boots=(
    "seabios-cdrom|QUARROW-BIOS-MARKER-FROM-ISOLINUX|-cdrom hybrid.iso -boot d"
    "seabios-disk|QUARROW-BIOS-MARKER-FROM-ISOLINUX|-drive file=hybrid.iso,format=raw,if=ide -boot c"
    "seabios-mbr-disk|QUARROW-BIOS-MARKER-FROM-ISOLINUX|-drive file=mbr.iso,format=raw,if=ide -boot c"
    "ovmf-cdrom|QUARROW-UEFI-MARKER from (cd0)|-bios $ovmf -cdrom hybrid.iso"
    "ovmf-disk|QUARROW-UEFI-MARKER from (hd0,gpt2)|-bios $ovmf -drive file=hybrid.iso,format=raw,if=ide"
    "ovmf-efi-only-cdrom|QUARROW-UEFI-MARKER from (cd0)|-bios $ovmf -cdrom efi-only.iso"
)
pids=()
for b in "${boots[@]}"; do
    IFS='|' read -r name marker options <<<"$b"
    : >"$name.log"
    # -snapshot: the firmware may write to a disk; the image stays as it was made.
    # shellcheck disable=SC2086
    timeout $((BOOT_WAIT + 30)) qemu-system-x86_64 -m 256 -nic none -no-reboot -display none -snapshot \
        $options -serial "file:$name.log" >"$name.qemu" 2>&1 &
    pids+=($!)
done
deadline=$((SECONDS + BOOT_WAIT))
left=${#boots[@]}
while [ $left -gt 0 ] && [ $SECONDS -lt $deadline ]; do
    left=0
    for i in "${!boots[@]}"; do
        IFS='|' read -r name marker options <<<"${boots[$i]}"
        [ -n "${pids[$i]}" ] || continue
        if grep -aqF -- "$marker" "$name.log"; then
            echo "$name: $marker"
            kill "${pids[$i]}" 2>/dev/null
            pids[$i]=""
        else
            left=$((left + 1))
        fi
    done
    sleep 1
done
for i in "${!boots[@]}"; do
    IFS='|' read -r name marker options <<<"${boots[$i]}"
    if [ -n "${pids[$i]}" ]; then
        kill "${pids[$i]}" 2>/dev/null
        fail "$name: no '$marker' on the serial console: $(tr -d '\r' <"$name.log" | tail -c 1500)"
    fi
    wait "${pids[$i]}" 2>/dev/null
done

# --- Bad input: a clear message, a non-zero status, no image.
mkdir -p bad/isolinux bad/boot/efi.dir || exit 1
cp cd/isolinux/isolinux.bin bad/isolinux/ && cp cd/boot/efi.img bad/boot/ && cp marker.asm bad/ || exit 1
head -c 2048 /dev/zero >bad/isolinux/plain.bin
head -c 431 isohdpfx.bin >short.bin
bad_cases=(
    "GPT without MBR|-isohybrid-gpt-basdat needs -isohybrid-mbr.|-e boot/efi.img -isohybrid-gpt-basdat"
    "no BIOS image|-isohybrid-mbr needs an El Torito BIOS boot image (-b).|-e boot/efi.img -isohybrid-mbr isohdpfx.bin"
    "not hybrid|Boot image 'isolinux/plain.bin' is not hybrid capable|-b isolinux/plain.bin -no-emul-boot -isohybrid-mbr isohdpfx.bin"
    "missing template|No such file or directory. Cannot open MBR template 'missing.bin'.|-b isolinux/isolinux.bin -no-emul-boot -isohybrid-mbr missing.bin"
    "short template|MBR template 'short.bin' is too short: its boot code takes 432 bytes, the file has 431.|-b isolinux/isolinux.bin -no-emul-boot -isohybrid-mbr short.bin"
    "template a directory|Is a directory. Cannot read MBR template 'bad'.|-b isolinux/isolinux.bin -no-emul-boot -isohybrid-mbr bad"
    "no UEFI image|-isohybrid-gpt-basdat needs an El Torito UEFI boot image (-e).|-b isolinux/isolinux.bin -no-emul-boot -isohybrid-mbr isohdpfx.bin -isohybrid-gpt-basdat"
    "-e missing|Uh oh, I cant find the boot image 'boot/none.img' !|-b isolinux/isolinux.bin -no-emul-boot -eltorito-alt-boot -e boot/none.img -isohybrid-mbr isohdpfx.bin -isohybrid-gpt-basdat"
    "-e a directory|Boot image 'boot/efi.dir' is a directory, not a file.|-b isolinux/isolinux.bin -no-emul-boot -eltorito-alt-boot -e boot/efi.dir -isohybrid-mbr isohdpfx.bin -isohybrid-gpt-basdat"
    "multi-session|Cannot use -isohybrid-mbr or -isohybrid-gpt-basdat with a multi-session image (-M or -C).|-C 0,200 -M hybrid.iso -b isolinux/isolinux.bin -no-emul-boot -isohybrid-mbr isohdpfx.bin"
    "Sun label|Cannot use -isohybrid-mbr with -sparc-boot, -sunx86-boot or -generic-boot|-G isohdpfx.bin -b isolinux/isolinux.bin -no-emul-boot -isohybrid-mbr isohdpfx.bin"
)
for c in "${bad_cases[@]}"; do
    IFS='|' read -r name says options <<<"$c"
    rm -f bad.iso
    # shellcheck disable=SC2086
    "$QUARROW" -quiet $options -o bad.iso bad >bad.out 2>&1
    rc=$?
    [ $rc -ne 0 ] || fail "$name: status 0"
    grep -qF -- "$says" bad.out || fail "$name: expected '$says', got: $(cat bad.out)"
    [ -e bad.iso ] && fail "$name: an image was left behind"
done

[ $status -eq 0 ] || exit $status

# --- The kernel: the GPT's partitions and the MBR-only one, and the ISO 9660 view from the whole disk.
kernel_prepare || skip "the kernel harness cannot run here (see above)"
sum=$(sha256sum <cd/docs/data.bin | cut -d' ' -f1)
cat >guest.sh <<'GUEST'
wait_parts() {
    local i=0
    while [ $i -lt 100 ] && [ ! -e "/sys/block/$1/$1$2" ]; do sleep 0.05; i=$((i + 1)); done
}
parts() {
    local d=$1 p
    for p in /sys/block/$d/$d[0-9]*; do echo "${p##*/$d} $(cat "$p/start") $(cat "$p/size")"; done | sort -n
}
for n in 1 2; do
    d=$(disk $n); d=${d#/dev/}
    wait_parts "$d" 1
    section "parts:$n" parts "$d"
done
mount_disk 1 /mnt/hybrid -t iso9660 -o ro
section hybrid.ls ls -1 /mnt/hybrid/docs
section hybrid.sum sha256sum /mnt/hybrid/docs/data.bin
mount_disk 2 /mnt/mbr -t iso9660 -o ro
section mbr.ls ls -1 /mnt/mbr/docs
mount_disk 3 /mnt/udf -t udf -o ro
section udf.ls ls -1 /mnt/udf/docs
section udf.sum sha256sum /mnt/udf/docs/data.bin
GUEST
kernel_run_script guest.sh console.log hybrid.iso mbr.iso udf.iso || { echo "FAIL: the guest did not run"; exit 1; }
want=$(python3 - hybrid.iso <<'PY'
import struct, sys
iso = open(sys.argv[1], "rb").read()
for i in range(3):
    first, last = struct.unpack_from("<QQ", iso, 1024 + 128 * i + 32)
    print(i + 1, first, last - first + 1)
PY
)
got=$(kernel_section console.log parts:1)
[ "$got" = "$want" ] || fail "the kernel sees the GPT partitions '$(echo $got)', expected '$(echo $want)'"
got=$(kernel_section console.log parts:2)
[ "$got" = "1 0 $(($(stat -c %s mbr.iso) / 512))" ] || fail "the kernel sees the MBR partition '$got'"
for name in hybrid mbr udf; do
    [ "$(kernel_section console.log $name.ls | tr '\n' ' ')" = "data.bin readme.txt " ] ||
        fail "$name: the ISO 9660 (or UDF) view does not mount from the whole disk"
done
for name in hybrid udf; do
    [ "$(kernel_section console.log $name.sum | cut -d' ' -f1)" = "$sum" ] || fail "$name: data.bin reads back wrong"
done
kernel_section console.log dmesg | grep -a -iE 'beyond EOD|GPT:' && fail "the kernel complains about the disk"

[ $status -eq 0 ] && echo "PASS: the hybrid image boots four ways and reads as a disk and a CD"
exit $status
