#!/usr/bin/env bash
# Files of 5 and 9 GiB at -iso-level 3 (Rock Ridge and Joliet) and 4: each is recorded in several
# extents, and the kernel's plain, Rock Ridge and Joliet views, bsdtar and 7-Zip read it back at its
# size with its bytes (sha256 of the whole file); -print-size names the image's size. The files are
# sparse with random windows at the start, across each 4 GiB boundary (where the extents meet) and at
# the end, which the kernel's views also read one by one, so a failure says where. Hashing in the guest
# is slow under software emulation (about 22 s/GiB), so the guest hashes every view's files at once on
# as many virtual processors, each view from a disk of its own. A hard link to the 5 GiB file with a
# 200-character name gives each of its records a Rock Ridge continuation area of its own.
set -uo pipefail
QUARROW=$1
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/kernel.sh"
. "$here/lib/common.sh"

work=$WORKDIR/iso_multi_extent
rm -rf "$work" && mkdir -p "$work" || exit 1
require_image_writer "$work"
# One at a time on a machine: two of these at once would need twice the space the check below sees.
exec 8>"${TMPDIR:-/tmp}/quarrow-multi-extent.lock" && flock 8
free_kib=$(df -Pk "$work" | awk 'NR == 2 {print $4}')
[ "$free_kib" -ge $((30 * 1024 * 1024)) ] || skip_for_machine "$work has less than the 30 GiB free this test needs"
for tool in bsdtar 7zz sha256sum; do
    command -v $tool >/dev/null || skip "$tool is not installed"
done
kernel_prepare || skip "the kernel harness cannot run here (see above)"
trap 'rm -rf "$work/src" "$work"/*.iso' EXIT

src=$work/src
mkdir -p "$src"
# name size, then the window offsets (bytes) that each get 64 KiB of random data; the sizes are no
# whole number of sectors, so the last extent is not either.
declare -A sizes=([five.bin]=5368710354 [nine.bin]=9663677000)
declare -A windows=(
    [five.bin]="0 4294934528 5368644818"
    [nine.bin]="0 4294934528 8589901824 9663611464"
)
for f in "${!sizes[@]}"; do
    truncate -s "${sizes[$f]}" "$src/$f" || exit 1
    for off in ${windows[$f]}; do
        head -c 65536 /dev/urandom | dd of="$src/$f" bs=65536 seek="$off" oflag=seek_bytes conv=notrunc status=none || exit 1
    done
done
head -c 5000 /dev/urandom >"$src/after.txt"
long=$(printf 'x%.0s' $(seq 1 196)).bin
ln "$src/five.bin" "$src/$long" || exit 1

# image options: the kernel views to read (mount options)
declare -A options=([l3]="-iso-level 3 -R -J" [l4]="-iso-level 4")
declare -A views=(
    [l3]="rr:ro plain:ro,norock,nojoliet,map=off joliet:ro,norock"
    [l4]="plain:ro"
)
disk=0
images=()
for image in l3 l4; do
    # shellcheck disable=SC2086
    "$QUARROW" ${options[$image]} -o "$work/$image.iso" "$src" >"$work/$image.log" 2>&1 ||
        { echo "FAIL: quarrow ${options[$image]} ended with status $?: $(tail -n 3 "$work/$image.log")"; exit 1; }
    # shellcheck disable=SC2086
    printed=$("$QUARROW" ${options[$image]} -print-size "$src" 2>/dev/null | tail -n 1)
    [ "$printed" = $(($(stat -c %s "$work/$image.iso") / 2048)) ] ||
        fail "$image: -print-size says $printed sectors, the image has $(($(stat -c %s "$work/$image.iso") / 2048))"
    # One disk per view: isofs shares one superblock per device, so a second mount of the same
    # device would keep the first one's options.
    for view in ${views[$image]}; do images+=("$work/$image.iso"); done
done

# The whole files through bsdtar and 7-Zip, in the background while the kernel reads the windows.
for f in "${!sizes[@]}"; do sha256sum "$src/$f" | cut -d' ' -f1 >"$work/$f.want" & done
for image in l3 l4; do
    for f in "${!sizes[@]}"; do
        # bsdtar gives shared data to one of its names and lists the others as links to it.
        name=$(bsdtar -tvf "$work/$image.iso" | awk -v size="${sizes[$f]}" '$5 == size && !/ link to / {print $NF}')
        (bsdtar -xOf "$work/$image.iso" "$name" | sha256sum | cut -d' ' -f1 >"$work/$image.$f.bsdtar") &
        (7zz x -so "$work/$image.iso" "$f" 2>/dev/null | sha256sum | cut -d' ' -f1 >"$work/$image.$f.7zz") &
    done
done

# Windows are read in 4 KiB blocks around each window: from the block holding its start, 17 blocks.
{
    echo 'window() { dd if="$1" bs=4096 skip="$2" count=17 2>/dev/null | sha256sum; }'
    for image in l3 l4; do
        for view in ${views[$image]}; do
            disk=$((disk + 1))
            v=$image.${view%%:*}
            at=/mnt/$v
            echo "mount_disk $disk $at -t iso9660 -o ${view#*:} || exit 1"
            echo "section '$image.${view%%:*}.stat' dump_stat $at"
            for f in "${!windows[@]}"; do
                name=$f
                [ "${view%%:*}" = plain ] && [ $image = l3 ] && name="$(echo "$f" | tr a-z A-Z);1"
                echo "sha256sum '$at/$name' >/tmp/$v.$f.sha256 2>&1 &"
            done
            for f in "${!windows[@]}"; do
                name=$f
                [ "${view%%:*}" = plain ] && [ $image = l3 ] && name="$(echo "$f" | tr a-z A-Z);1"
                for off in ${windows[$f]}; do
                    echo "section '$image.${view%%:*}.$f@$off' window '$at/$name' $((off / 4096))"
                done
            done
            [ $v = l3.rr ] && echo "section l3.rr.long window '$at/$long' $((4294934528 / 4096))"
        done
    done
    echo 'wait'
    for image in l3 l4; do
        for view in ${views[$image]}; do
            for f in "${!windows[@]}"; do
                echo "section '$image.${view%%:*}.$f.sha256' cat /tmp/$image.${view%%:*}.$f.sha256"
            done
        done
    done
} >"$work/guest.sh"
# shellcheck disable=SC2034  # read by the harness
KERNEL_CPUS=8
# Eight readers at once want page cache of their own, and hashing 56 GiB under software emulation can take
# longer than the harness's usual limit on a slow machine.
# shellcheck disable=SC2034
KERNEL_MEM=2048
# shellcheck disable=SC2034
KERNEL_TIMEOUT=${KERNEL_TIMEOUT:-3600}
kernel_run_script "$work/guest.sh" "$work/console.log" "${images[@]}" || { echo "FAIL: the guest did not run"; exit 1; }

for image in l3 l4; do
    for view in ${views[$image]}; do
        v=$image.${view%%:*}
        listing=$(kernel_section "$work/console.log" "$v.stat") || { fail "the kernel cannot list $v"; continue; }
        for f in "${!sizes[@]}"; do
            name=$f
            [ "${view%%:*}" = plain ] && [ $image = l3 ] && name="$(echo "$f" | tr a-z A-Z);1"
            grep -qF "|${sizes[$f]}|" <<<"$(grep -F "|./$name" <<<"$listing")" ||
                fail "$v: the kernel does not show $name with ${sizes[$f]} bytes"
            for off in ${windows[$f]}; do
                want=$(dd if="$src/$f" bs=4096 skip=$((off / 4096)) count=17 status=none | sha256sum | cut -d' ' -f1)
                got=$(kernel_section "$work/console.log" "$v.$f@$off" | cut -d' ' -f1)
                [ "$got" = "$want" ] || fail "$v: the bytes of $name at $off read back wrong"
            done
            [ -s "$work/$f.want" ] || wait
            got=$(kernel_section "$work/console.log" "$v.$f.sha256" | cut -d' ' -f1)
            [ "$got" = "$(cat "$work/$f.want")" ] || fail "$v: the kernel reads $name whole with another sha256"
        done
        [ "$(grep -c '|\./' <<<"$listing")" -eq 4 ] || fail "$v: the kernel shows more or fewer than 4 files: $listing"
    done
done

grep -qF "|${sizes[five.bin]}|2|0|0|" <<<"$(grep -F "|./$long" <<<"$(kernel_section "$work/console.log" l3.rr.stat)")" ||
    fail "l3.rr: the kernel does not show the 200-character link with ${sizes[five.bin]} bytes"
[ "$(kernel_section "$work/console.log" l3.rr.long | cut -d' ' -f1)" = \
    "$(dd if="$src/five.bin" bs=4096 skip=$((4294934528 / 4096)) count=17 status=none | sha256sum | cut -d' ' -f1)" ] ||
    fail "l3.rr: the 200-character link reads wrong across the extent boundary"

wait
for image in l3 l4; do
    for f in "${!sizes[@]}"; do
        for reader in bsdtar 7zz; do
            [ "$(cat "$work/$image.$f.$reader")" = "$(cat "$work/$f.want")" ] ||
                fail "$image: $reader reads $f wrong"
        done
    done
done
[ $status -eq 0 ] && echo "PASS: files of 5 and 9 GiB in several extents read back by the kernel, bsdtar and 7-Zip"
exit $status
