#!/usr/bin/env bash
# Builds plain ISO 9660 images of the generated tree and reads them back with independent readers: the
# Linux kernel's isofs driver under qemu (every name, size, time and sha256 against the source), and
# bsdtar, 7-Zip and libcdio listing and extracting them without complaint; a chain of nine directories
# shows the depth limit and -D. Also: a write failure ends with a non-zero status, and the source tree
# is not changed by any run.
set -uo pipefail
QUARROW=$1
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/kernel.sh"
. "$here/lib/fixture.sh"
. "$here/lib/common.sh"
isocheck=$here/lib/isocheck.py

work=$WORKDIR/iso_kernel
rm -rf "$work" && mkdir -p "$work" || exit 1

require_image_writer "$work"
for tool in python3 bsdtar 7zz iso-info; do
    command -v $tool >/dev/null || skip "$tool is missing (tools/install-deps.sh test installs it)"
done
kernel_prepare || skip "the kernel harness cannot run here (see above)"

tree=$work/tree
make_fixture "$tree" || exit 1
snapshot() { { tree_stat "$tree"; tree_sha256 "$tree"; } | sha256sum; }
before=$(snapshot)

# name|options: the options change the ISO names, which isocheck.py derives from the same options.
variants=(
    "level1|"
    "long|-l"
    "level2|-iso-level 2"
    "level3|-iso-level 3"
    "noversion|-d -N"
    "leadingdots|-L"
)
images=()
names=()
for v in "${variants[@]}"; do
    name=${v%%|*} opts=${v#*|}
    # shellcheck disable=SC2086
    "$QUARROW" $opts -o "$work/$name.iso" "$tree" >"$work/$name.log" 2>&1
    rc=$?
    if [ $rc -ne 0 ] || [ ! -s "$work/$name.iso" ]; then
        fail "quarrow $opts -o $name.iso ended with status $rc: $(tail -n 3 "$work/$name.log")"
        continue
    fi
    size=$(stat -c %s "$work/$name.iso")
    [ $((size % 2048)) -eq 0 ] || fail "$name.iso is $size bytes, not whole 2048-byte sectors"
    images+=("$work/$name.iso")
    names+=("$v")
done
[ ${#images[@]} -gt 0 ] || { echo "FAIL: no image was written"; exit 1; }

# Nine nested levels: without Rock Ridge the directory at depth 7 is shown but not read (with a
# warning and, once per run, the hint lines); -D keeps the whole chain. The expected views are trees.
make_deep_fixture "$work/deep" 9 && make_deep_fixture "$work/deep.seen" 9 6 || exit 1
deep=() deep_images=()
"$QUARROW" -o "$work/deep.iso" "$work/deep" >"$work/deep.log" 2>&1 || fail "quarrow -o deep.iso ended with status $?"
grep -q "Directories too deep for '$work/deep/l1/l2/l3/l4/l5/l6/l7' (7) max is 6; ignored - continuing." "$work/deep.log" ||
    fail "no warning for the directory at depth 7: $(head -n 2 "$work/deep.log")"
[ "$(grep -c 'or allow deep ISO9660 directory nesting via -D.' "$work/deep.log")" -eq 1 ] ||
    fail "the hint on -D is not printed exactly once"
"$QUARROW" -D -o "$work/deepD.iso" "$work/deep" >"$work/deepD.log" 2>&1 || fail "quarrow -D -o deepD.iso ended with status $?"
grep -q 'too deep' "$work/deepD.log" && fail "-D still warns: $(grep 'too deep' "$work/deepD.log" | head -n 1)"
for v in "deep|$work/deep.seen" "deepD|$work/deep"; do
    [ -s "$work/${v%%|*}.iso" ] && deep+=("$v") && deep_images+=("$work/${v%%|*}.iso")
done

# One boot reads every image: raw ISO names (map=off) for the exact check, and the first image again
# with the kernel's default name mapping, as users see it.
{
    i=1
    for v in "${names[@]}"; do
        echo "mount_disk $i /mnt/${v%%|*} -t iso9660 -o ro,map=off && dump_tree /mnt/${v%%|*} ${v%%|*}"
        i=$((i + 1))
    done
    echo "mount_disk $i /mnt/normal -t iso9660 -o ro && section normal.stat dump_stat /mnt/normal"
    for v in "${deep[@]}"; do
        i=$((i + 1))
        echo "mount_disk $i /mnt/${v%%|*} -t iso9660 -o ro,map=off && dump_tree /mnt/${v%%|*} ${v%%|*}"
    done
} >"$work/guest.sh"
kernel_run_script "$work/guest.sh" "$work/console.log" "${images[@]}" "${images[0]}" \
    "${deep_images[@]}" ||
    { echo "FAIL: the guest did not run"; exit 1; }

for v in "${names[@]}"; do
    name=${v%%|*} opts=${v#*|}
    kernel_section "$work/console.log" "mount:/mnt/$name" >/dev/null || { fail "the kernel cannot mount $name.iso"; continue; }
    kernel_section "$work/console.log" "$name.stat" >"$work/$name.stat" || fail "$name: listing in the guest failed"
    kernel_section "$work/console.log" "$name.sha256" >"$work/$name.sha256" || fail "$name: hashing in the guest failed"
    # shellcheck disable=SC2086
    python3 "$isocheck" names "$tree" "$work/$name.stat" "$work/$name.sha256" $opts >"$work/$name.check" ||
        fail "$name: the kernel's view differs from the source:"$'\n'"$(head -n 20 "$work/$name.check")"
done
if kernel_section "$work/console.log" normal.stat >"$work/normal.stat"; then
    python3 "$isocheck" normal "$work/${names[0]%%|*}.stat" "$work/normal.stat" >"$work/normal.check" ||
        fail "map=normal names:"$'\n'"$(head -n 5 "$work/normal.check")"
else
    fail "the kernel's default mount of ${names[0]%%|*}.iso failed"
fi
for v in "${deep[@]}"; do
    name=${v%%|*}
    kernel_section "$work/console.log" "$name.stat" >"$work/$name.stat" &&
        kernel_section "$work/console.log" "$name.sha256" >"$work/$name.sha256" || { fail "the kernel cannot read $name.iso"; continue; }
    # The directory that is not read gets its dot entries, and so its time, from the time of the run.
    python3 "$isocheck" names "${v#*|}" "$work/$name.stat" "$work/$name.sha256" 2>&1 |
        grep -v '^\./L1/L2/L3/L4/L5/L6/L7: modification time' >"$work/$name.check" &&
        fail "$name: the kernel's view differs from the expected tree:"$'\n'"$(head -n 10 "$work/$name.check")"
done
for name in deep deepD; do
    [ -s "$work/$name.iso" ] || continue
    iso-info -l "$work/$name.iso" >"$work/$name.isoinfo" 2>&1 || fail "iso-info -l $name.iso failed"
    python3 "$isocheck" dotdot "$work/$name.isoinfo" >"$work/$name.dotdot" 2>&1 || fail "$name.iso: $(head -n 3 "$work/$name.dotdot")"
done
if grep -aiE 'isofs|iso9660' <(kernel_section "$work/console.log" dmesg) >"$work/dmesg.iso"; then
    fail "the kernel complained:"$'\n'"$(head -n 10 "$work/dmesg.iso")"
fi

# Other readers: a clean listing with every entry, and extraction giving back every file's bytes.
for img in "${images[@]}"; do
    name=$(basename "$img" .iso)
    files=$(grep -ac '^8' "$work/$name.stat")
    dirs=$(grep -ac '^4' "$work/$name.stat")
    if bsdtar -tvf "$img" >"$work/$name.bsdtar" 2>"$work/$name.bsdtar.err" && [ ! -s "$work/$name.bsdtar.err" ]; then
        # bsdtar lists the root as "." too.
        n=$(wc -l <"$work/$name.bsdtar")
        [ "$n" -eq $((files + dirs)) ] || fail "bsdtar -tvf $name.iso lists $n entries, the kernel $((files + dirs))"
    else
        fail "bsdtar -tvf $name.iso: $(head -n 3 "$work/$name.bsdtar.err")"
    fi
    7zz l "$img" >"$work/$name.7zz" 2>&1
    rc=$?
    if [ $rc -eq 0 ]; then
        grep -aqiE '^(ERROR|WARNING)|Errors:|Warnings:|Can not open' "$work/$name.7zz" &&
            fail "7zz l $name.iso reports problems: $(grep -aiE 'error|warning' "$work/$name.7zz" | head -n 3)"
        grep -aqE " $files files, $((dirs - 1)) folders\$" "$work/$name.7zz" ||
            fail "7zz l $name.iso does not count $files files and $((dirs - 1)) folders: $(tail -n 1 "$work/$name.7zz")"
    else
        fail "7zz l $name.iso ended with status $rc: $(tail -n 3 "$work/$name.7zz")"
    fi
    iso-info -l "$img" >"$work/$name.isoinfo" 2>&1
    rc=$?
    if [ $rc -eq 0 ]; then
        grep -aqiE 'error|warn|can.t|fail' "$work/$name.isoinfo" &&
            fail "iso-info -l $name.iso reports problems: $(grep -aiE 'error|warn|can.t|fail' "$work/$name.isoinfo" | head -n 3)"
        python3 "$isocheck" dotdot "$work/$name.isoinfo" >"$work/$name.dotdot" || fail "$name.iso: $(head -n 3 "$work/$name.dotdot")"
        # Every directory is listed with its "." and "..".
        n=$(grep -acE '^  [-d] \[LSN' "$work/$name.isoinfo")
        [ "$n" -eq $((files + 3 * dirs - 1)) ] ||
            fail "iso-info -l $name.iso lists $n entries, the kernel's view gives $((files + 3 * dirs - 1))"
    else
        fail "iso-info -l $name.iso ended with status $rc: $(tail -n 3 "$work/$name.isoinfo")"
    fi
done
img=${images[0]}
mkdir -p "$work/x7z" "$work/xtar"
if 7zz x -y -o"$work/x7z" "$img" >"$work/x7z.log" 2>&1; then
    python3 "$isocheck" content "$tree" "$work/x7z" >"$work/x7z.check" ||
        fail "7zz extracts other contents:"$'\n'"$(head -n 5 "$work/x7z.check")"
else
    fail "7zz x $(basename "$img") failed: $(tail -n 3 "$work/x7z.log")"
fi
if bsdtar -xf "$img" -C "$work/xtar" 2>"$work/xtar.log"; then
    python3 "$isocheck" content "$tree" "$work/xtar" >"$work/xtar.check" ||
        fail "bsdtar extracts other contents:"$'\n'"$(head -n 5 "$work/xtar.check")"
else
    fail "bsdtar -xf $(basename "$img") failed: $(head -n 3 "$work/xtar.log")"
fi
rm -rf "$work/x7z" "$work/xtar"

# A failed write is a failed run.
"$QUARROW" -o /dev/full "$tree" >"$work/full.log" 2>&1
rc=$?
[ $rc -ne 0 ] || fail "writing the image to /dev/full ended with status 0"
[ -s "$work/full.log" ] || fail "writing the image to /dev/full failed without a message"

[ "$(snapshot)" = "$before" ] || fail "the source tree changed during the runs"
[ $status -eq 0 ] && echo "PASS: ${#images[@]} images read back by the kernel, bsdtar, 7zz and iso-info"
exit $status
