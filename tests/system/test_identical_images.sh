#!/usr/bin/env bash
# Byte identity of whole runs: builds images for a corpus of option sets (the table below) from a small
# fixed fixture under a frozen clock and compares, per case, the exit status, standard output, standard
# error and the sha256 of every output file with the manifest in golden/identical_images.txt.
# Regenerate the manifest (after an intended change of bytes or messages, from the program that is
# right) with: QUARROW_REGENERATE=1 bash tests/system/test_identical_images.sh BINARY WORKDIR
# The corpus is built twice, from two copies of the fixture in different directories (the second on
# tmpfs where it can be), so the manifest cannot depend on paths or inode numbers; lib/pinfs.c, preloaded,
# pins what touch cannot (change and access times, owners, the order a file system lists entries in, the
# time of /etc/hostname, which links/absolute points at and which gives that link its recorded time).
set -uo pipefail
QUARROW=${1:?usage: $0 PATH_TO_QUARROW [WORKDIR]}
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/common.sh"
golden=$here/golden/identical_images.txt
case $QUARROW in /*) ;; *) QUARROW=$PWD/$QUARROW ;; esac

command -v python3 >/dev/null || skip "python3 is missing"
command -v cc >/dev/null || skip "cc is missing"
faketime_lib=
for lib in /usr/lib/*/faketime/libfaketime.so.1 /usr/lib/faketime/libfaketime.so.1; do
    [ -r "$lib" ] && { faketime_lib=$lib; break; }
done
[ -n "$faketime_lib" ] || skip "libfaketime.so.1 (faketime) is missing"

work=$WORKDIR/identical_images
rm -rf "$work" && mkdir -p "$work" || exit 1
require_image_writer "$work"
umask 022
pinfs=$work/pinfs.so
cc -shared -fPIC -O2 -o "$pinfs" "$here/lib/pinfs.c" -ldl || { echo "FAIL: cannot build lib/pinfs.c"; exit 1; }

# The corpus: case name, then the arguments as shell words, run in the case's directory (which holds
# src/, lists/, sunboot/ and an empty out/); every file in out/ is recorded. Relative paths only: the
# command line goes into the image. Directories the program makes itself (rr_moved, the "." and ".."
# of a directory too deep to scan) take the owner of whoever runs it, so cases with Rock Ridge or XA
# records pin owners with -uid/-gid or -r, or leave the deep directories out.
corpus() {
    cat <<'CORPUS'
plain               -o out/image.iso src
iso_level1          -iso-level 1 -o out/image.iso src
iso_level2          -iso-level 2 -o out/image.iso src
iso_level3          -iso-level 3 -o out/image.iso src
iso_level4          -iso-level 4 -o out/image.iso src
rock                -R -uid 0 -gid 0 -o out/image.iso src
rock_owners         -R -m level7 -o out/image.iso src
rational            -r -o out/image.iso src
joliet_long         -J -joliet-long -o out/image.iso src
joliet_hide         -J -hide-joliet secret.txt -hide-joliet 'src/docs/*.md' -o out/image.iso src
trans_tables        -T -o out/image.iso src
trans_tables_rr     -r -T -hide-joliet-trans-tbl -J -o out/image.iso src
zisofs              -z -R -uid 0 -gid 0 -o out/image.iso src
xa                  -XA -m level6 -o out/image.iso src
xa_rock             -XA -r -o out/image.iso src
sort                -sort lists/sort.txt -o out/image.iso src
exclude_hide        -r -J -m '*.bak' -exclude-list lists/exclude.txt -hide hidden_iso.txt -hide-list lists/hide.txt -hidden hidden_attr.txt -hide-joliet-list lists/hide_joliet.txt -o out/image.iso src
hide_reloc          -R -uid 0 -gid 0 -hide level7 -o out/image.iso src
eltorito            -b boot/noemul.bin -c boot/boot.cat -no-emul-boot -boot-load-size 4 -boot-info-table -eltorito-alt-boot -b boot/floppy.img -eltorito-alt-boot -b boot/hd.img -hard-disk-boot -o out/image.iso src
eltorito_rr         -r -J -b boot/noemul.bin -no-emul-boot -boot-load-seg 0x7c0 -eltorito-alt-boot -b boot/floppy.img -no-boot -o out/image.iso src
sparc_boot          -sparc-boot sunboot/sparc1.img,sunboot/sparc2.img,... -sparc-label 'quarrow identity test' -o out/image.iso src
sunx86_boot         -sunx86-boot sunboot/x86p0.img,,,sunboot/x86p3.img -sunx86-label 'quarrow x86 test' -o out/image.iso src
generic_boot        -G sunboot/generic.img -o out/image.iso src
sparc_generic       -G sunboot/generic.img -sparc-boot sunboot/sparc1.img -o out/image.iso src
stream              -stream-media-size 400 -o out/stream.iso <lists/stream.bin
stream_nopad        -stream-media-size 300 -no-pad -o out/stream.iso <lists/stream.bin
split_output        -split-output -o out/split.iso src
session_offset      -r -J -C 0,12345 -b boot/noemul.bin -no-emul-boot -boot-info-table -o out/image.iso src
sectype_xa1         -sectype xa1 -o out/image.iso src
print_size          -print-size src
print_size_stream   -print-size -stream-media-size 400 <lists/stream.bin
graft_points        -graft-points -R -uid 0 -gid 0 -o out/image.iso top/readme.txt=src/readme.txt more/nested/tree=src/deep docs/=src/docs src/names
path_list           -path-list lists/paths.txt -J -o out/image.iso
verbose             -v -v -R -uid 0 -gid 0 -J -T -o out/image.iso src
quiet               -quiet -J -o out/image.iso src
to_stdout           -R -uid 0 -gid 0 src
ids                 -V 'QUARROW_VOL' -A 'identity app' -P 'publisher' -p 'preparer' -sysid SYS -volset SET -o out/image.iso src
udf                 -udf -o out/image.iso src
udf_rock_joliet     -udf -R -uid 0 -gid 0 -J -o out/image.iso src
udf_nopad           -udf -no-pad -iso-level 3 -o out/image.iso src
udf_eltorito        -udf -J -b boot/noemul.bin -c boot/boot.cat -no-emul-boot -boot-load-size 4 -o out/image.iso src
udf_sparc_boot      -udf -sparc-boot sunboot/sparc1.img -o out/image.iso src
udf_print_size      -udf -J -print-size src
udf_verbose         -v -v -udf -o out/image.iso src
apple_rock          -apple -R -uid 0 -gid 0 -o out/image.iso src
apple_map_magic     -apple -XA -m level6 -magic zz/magic.txt -map zz/map.txt -o out/image.iso src
err_no_boot_image   -b nosuch.bin -o out/image.iso src
err_sun_boot_list   -sunx86-boot sunboot/x86p0.img,sunboot/sparc1.img -o out/image.iso src
err_charset         -input-charset nosuch -o out/image.iso src
err_no_pathspec     -o out/image.iso
err_dev_full        -o /dev/full src
err_unknown_option  -no-such-option -o out/image.iso src
CORPUS
}

# make_tree DIR: the fixture (fixed contents, modes and times) in DIR/src, with list files, stream
# input and Sun boot images beside it.
make_tree() {
    local top=$1 s=$1/src i
    mkdir -p "$top/out" "$top/lists" "$top/sunboot" "$s"/{docs,names,links,boot,data,z} || return 1
    printf 'quarrow identity fixture\n' >"$s/readme.txt"
    printf '# docs\nplain text\n' >"$s/docs/readme.md"
    printf 'secret\n' >"$s/docs/secret.txt"
    printf 'notes\n' >"$s/docs/notes.md"
    printf 'old\n' >"$s/docs/notes.md.bak"
    printf 'not in the ISO tree\n' >"$s/docs/hidden_iso.txt"
    printf 'hidden attribute\n' >"$s/docs/hidden_attr.txt"
    printf 'listed hidden\n' >"$s/docs/listed_hidden.txt"
    printf 'joliet hidden\n' >"$s/docs/joliet_hidden.txt"
    printf 'excluded\n' >"$s/docs/excluded.txt"
    : >"$s/data/empty"
    yes 'quarrow fixture line of text' | head -c 32769 >"$s/data/big32769.bin"
    yes 'another line' | head -c 100000 >"$s/data/sorted_first.bin"
    printf 'shared by two names\n' >"$s/data/hardlink_a"
    ln "$s/data/hardlink_a" "$s/data/hardlink_b"
    ln "$s/data/hardlink_a" "$s/docs/hardlink_c"
    printf 'run me\n' >"$s/data/tool.sh"
    # Names: over 31, 64 and 103 characters, and groups that clash once mapped to ISO 9660 names.
    printf 'long\n' >"$s/names/a_file_name_longer_than_thirty_one_characters.txt"
    printf 'longer\n' >"$s/names/$(printf 'n%.0s' {1..70}).joliet64"
    printf 'longest\n' >"$s/names/$(printf 'm%.0s' {1..120}).joliet103"
    for n in clash_name_one.txt clash_name_two.txt CLASH_NAME_ONE.TXT Mixed.Case.name.tar.gz \
        mixed.case.NAME.tar.gz .dotfile 'with space.txt' 'semi;colon'; do
        printf '%s\n' "$n" >"$s/names/$n"
    done
    ln -s ../readme.txt "$s/links/to_file"
    ln -s ../docs "$s/links/to_dir"
    ln -s nowhere/at/all "$s/links/dangling"
    ln -s /etc/hostname "$s/links/absolute"
    ln -s "$(printf 'part%.0s/' {1..40})end" "$s/links/long_target"
    # Nine and more levels: relocation into rr_moved happens below level 6.
    local d=$s/deep
    for i in 1 2 3 4 5 6 7 8 9 10; do
        d=$d/level$i && mkdir -p "$d" && printf 'at level %d\n' $i >"$d/file$i.txt" || return 1
    done
    head -c 70000 "$s/data/big32769.bin" | tr 'q' 'Q' >"$top/lists/zsource"
    python3 "$here/lib/mkzisofs.py" "$top/lists/zsource" "$s/z/packed.txt" || return 1
    printf 'plain next to packed\n' >"$s/z/plain.txt"
    # Boot images: no emulation (2048 bytes), 1.44 MB floppy, and a hard disk with one MBR partition.
    python3 - "$s/boot" <<'PY' || return 1
import struct, sys
d = sys.argv[1]
def sector(marker, size, mbr=False):
    data = bytearray(size)
    data[0:len(marker)] = marker
    if mbr:
        # One active partition of type 1 from LBA 63 over 3969 sectors (4 x 16 x 63 geometry).
        data[446:462] = bytes([0x80, 1, 1, 0, 1, 15, 0x3F, 3]) + struct.pack("<II", 63, 4032 - 63)
    data[510:512] = b"\x55\xaa"
    return bytes(data)
open(d + "/noemul.bin", "wb").write(sector(b"NOEMUL" * 20, 2048))
open(d + "/floppy.img", "wb").write(sector(b"FLOPPY", 1474560))
open(d + "/hd.img", "wb").write(sector(b"HARDDISK", 4 * 16 * 63 * 512, mbr=True))
PY
    for n in sparc1 sparc2 x86p0 x86p3 generic; do
        yes "sun boot image $n" | head -c 5000 >"$top/sunboot/$n.img"
    done
    yes 'streamed bytes' | head -c 10000 >"$top/lists/stream.bin"
    printf 'src/data/sorted_first.bin 100\nsrc/deep/* 50\nsrc/z/* -10\n' >"$top/lists/sort.txt"
    printf 'excluded.txt\nsrc/names/.dotfile\n' >"$top/lists/exclude.txt"
    printf 'listed_hidden.txt\n' >"$top/lists/hide.txt"
    printf 'joliet_hidden.txt\nsrc/names/*.joliet103\n' >"$top/lists/hide_joliet.txt"
    printf 'src/docs\nsrc/deep\n' >"$top/lists/paths.txt"
    # The mapping and magic files sort last, so that the times of the entries before them stay.
    mkdir -p "$top/zz" || return 1
    printf '.md Raw '"'"'ttxt'"'"' '"'"'TEXT'"'"' markdown\n.bin Raw '"'"'MACS'"'"' '"'"'BINA'"'"' binary\n' >"$top/zz/map.txt"
    printf '0\tstring\tquarrow\tQRRW QIDF\n' >"$top/zz/magic.txt"
    # Modes, then times: every entry its own modification time, one hour apart in name order; touching
    # a file does not change its directory, so the order of the two passes does not matter.
    find "$top" -type d -exec chmod 0755 {} + && find "$top" -type f -exec chmod 0644 {} + &&
        chmod 0755 "$s/data/tool.sh" && chmod 0600 "$s/docs/secret.txt" || return 1
    i=0
    (cd "$top" && find . -mindepth 1 | LC_ALL=C sort) | while read -r path; do
        touch -h -d "@$((1262304000 + i * 3607))" "$top/$path" || exit 1
        i=$((i + 1))
    done
}

# run_corpus DIR: runs every case of the corpus in DIR and prints the manifest. The clock is frozen
# (libfaketime), times are UTC, the locale is C and the environment holds nothing else, so no startup
# file is found. A sanitizer build accepts the preloaded libraries ahead of its runtime.
run_corpus() {
    local top=$1 name args rc f size
    while read -r name args; do
        [ -n "$name" ] || continue
        rm -rf "$top/out" && mkdir "$top/out" || return 1
        (
            cd "$top" || exit 1
            eval "exec env -i PATH=/usr/bin:/bin HOME=\"\$top/out/home\" TZ=UTC LC_ALL=C \
                LD_PRELOAD=\"\$pinfs \$faketime_lib\" FAKETIME='2021-03-04 05:06:07' \
                ASAN_OPTIONS=verify_asan_link_order=0 \
                \"\$QUARROW\" $args" </dev/null >"$top/stdout" 2>"$top/stderr"
        )
        rc=$?
        echo "=== $name"
        echo "args: $args"
        echo "status: $rc"
        size=$(wc -c <"$top/stdout")
        if [ "$size" -gt 4096 ] || [ "$(tr -d '\000' <"$top/stdout" | wc -c)" -ne "$size" ]; then
            echo "--- stdout: $size bytes, sha256 $(sha256sum <"$top/stdout" | cut -d' ' -f1)"
        else
            echo "--- stdout"
            normalise <"$top/stdout"
        fi
        echo "--- stderr"
        normalise <"$top/stderr"
        echo "--- files"
        (cd "$top/out" && find . -type f | LC_ALL=C sort | while read -r f; do
            echo "$(sha256sum <"$f" | cut -d' ' -f1) $(wc -c <"$f") ${f#./}"
        done)
    done < <(corpus)
}

# What legitimately varies: the heap growth, and the paths of the program and of the work directory.
normalise() {
    sed -e 's/^Max brk space used [0-9a-f]*$/Max brk space used (varies)/' \
        -e "s|$QUARROW|QUARROW|g" -e "s|$top|WORK|g"
}

first=$work/a/tree
make_tree "$first" || { echo "FAIL: cannot build the fixture"; exit 1; }
# The second copy lives elsewhere, made later (other inode numbers), on tmpfs where possible (another
# directory order than the work directory's file system).
second_base=$work/b
if [ -d /dev/shm ] && [ -w /dev/shm ] && second_base=$(mktemp -d /dev/shm/quarrow-identity.XXXXXX); then
    trap 'rm -rf "$second_base"' EXIT
else
    second_base=$work/b
fi
second=$second_base/other/place/tree
mkdir -p "$(dirname "$second")" && make_tree "$second" || { echo "FAIL: cannot build the second fixture"; exit 1; }

run_corpus "$first" >"$work/manifest.txt" || { echo "FAIL: the corpus did not run"; exit 1; }
run_corpus "$second" >"$work/manifest-second.txt" || { echo "FAIL: the corpus did not run"; exit 1; }
if ! diff -u "$work/manifest.txt" "$work/manifest-second.txt" >"$work/where.diff"; then
    fail "the results depend on where the fixture is (first and second copy differ):"
    cat "$work/where.diff"
fi

cases=$(grep -c '^=== ' "$work/manifest.txt")
if [ "${QUARROW_REGENERATE:-}" = 1 ]; then
    [ $status -eq 0 ] || { echo "FAIL: not writing $golden from results that vary"; exit 1; }
    mkdir -p "$(dirname "$golden")" && cp "$work/manifest.txt" "$golden" || exit 1
    echo "PASS: wrote $golden ($cases cases)"
    exit 0
fi
[ -r "$golden" ] || { echo "FAIL: $golden is missing (QUARROW_REGENERATE=1 writes it)"; exit 1; }
if ! diff -u --label golden/identical_images.txt --label this-run "$golden" "$work/manifest.txt"; then
    fail "the results differ from the golden manifest (diff above; QUARROW_REGENERATE=1 rewrites it)"
fi
[ $status -eq 0 ] && echo "PASS: $cases cases match the golden manifest, from two fixture copies"
exit $status
