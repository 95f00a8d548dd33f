#!/usr/bin/env bash
# One source directory reached in two places of the image (a followed link to a directory of the tree,
# two graft points naming it, the same through a path list) is written as two directories whose files
# share their data. Read back with bsdtar, 7zz, iso-info and the kernel; a link to an ancestor stays a
# loop.
set -uo pipefail
QUARROW=${1:?usage: test_same_directory_twice.sh QUARROW_BINARY [WORKDIR]}
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/common.sh"
. "$here/lib/kernel.sh"
isocheck=$here/lib/isocheck.py

command -v bsdtar >/dev/null || skip "bsdtar (libarchive-tools) is missing"
work=$WORKDIR/same_directory_twice
rm -rf "$work" && mkdir -p "$work" || exit 1
require_image_writer "$work"
# Whichever place is scanned first (the directory or the link to it), both must be whole: the order of
# "a" and "b" in src is the file system's, the graft points fix it with the link last.
mkdir -p "$work/src/a/sub" "$work/src/b" || exit 1
echo "one" >"$work/src/a/f1"
echo "two" >"$work/src/a/sub/f2"
echo "three" >"$work/src/b/f3"
ln -s ../a "$work/src/b/link"
printf 'x=src/a\ny=src/a\n' >"$work/paths"

# name|options|expected "path=content" pairs: every file, in both places, with its own bytes.
cases=(
    "follow_rr|-f -R src|a/f1=one a/sub/f2=two b/link/f1=one b/link/sub/f2=two b/f3=three"
    "follow_iso|-f src|A/F1=one A/SUB/F2=two B/LINK/F1=one B/LINK/SUB/F2=two B/F3=three"
    "follow_after|-f -R -graft-points a=src/a b=src/b|a/f1=one a/sub/f2=two b/link/f1=one b/link/sub/f2=two b/f3=three"
    "follow_after_iso|-f -graft-points a=src/a b=src/b|A/F1=one A/SUB/F2=two B/LINK/F1=one B/LINK/SUB/F2=two B/F3=three"
    "graft|-R -J -graft-points x=src/a y=src/a|x/f1=one x/sub/f2=two y/f1=one y/sub/f2=two"
    "graft_iso|-graft-points x=src/a y=src/a|X/F1=one X/SUB/F2=two Y/F1=one Y/SUB/F2=two"
    "path_list|-R -graft-points -path-list paths|x/f1=one x/sub/f2=two y/f1=one y/sub/f2=two"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name opts expected <<<"$c"
    # shellcheck disable=SC2086
    (cd "$work" && "$QUARROW" -quiet -o "$name.iso" $opts) >/dev/null 2>"$work/$name.err" ||
        { fail "$name: status $? ($(head -n 3 "$work/$name.err"))"; continue; }
    grep -q "Directory loop" "$work/$name.err" && fail "$name: a loop is reported where there is none"
    mkdir -p "$work/$name.tar"
    bsdtar -xf "$work/$name.iso" -C "$work/$name.tar" 2>"$work/$name.tar.err" ||
        fail "$name: bsdtar fails: $(head -n 3 "$work/$name.tar.err")"
    sevenzip=""
    if command -v 7zz >/dev/null; then
        sevenzip="$work/$name.7z"
        7zz x -y -o"$sevenzip" "$work/$name.iso" >"$work/$name.7z.out" 2>&1 ||
            fail "$name: 7zz fails: $(grep -iE 'error|warning' "$work/$name.7z.out" | head -n 3)"
    fi
    for pair in $expected; do
        path=${pair%%=*} want=${pair#*=}
        for dir in "$work/$name.tar" $sevenzip; do
            # 7-Zip shows the Joliet tree where there is one, and ISO 9660 names with their version.
            file=$dir/$path
            [ -f "$file" ] || file=$(ls -d "$dir/$path"\;1 "$dir/$path."\;1 2>/dev/null | head -n 1)
            [ -n "$file" ] && [ "$(cat "$file" 2>/dev/null)" = "$want" ] ||
                fail "$name: $(basename "$dir") shows no $path holding '$want'"
        done
    done
    if command -v iso-info >/dev/null; then
        iso-info -l "$work/$name.iso" >"$work/$name.isoinfo" 2>&1 || fail "$name: iso-info -l fails"
        [ "$(grep -cE ' (f2|F2\.;1)$' "$work/$name.isoinfo")" -eq 2 ] ||
            fail "$name: iso-info lists f2 $(grep -cE ' (f2|F2\.;1)$' "$work/$name.isoinfo") times, not twice"
        case " $opts " in
            *" -R "*) ;;
            *) python3 "$isocheck" dotdot "$work/$name.isoinfo" >"$work/$name.dotdot" 2>&1 ||
                fail "$name: $(head -n 3 "$work/$name.dotdot")" ;;
        esac
    fi
done

# --- A link to an ancestor is a loop: with Rock Ridge it stays a link, without it is left out.
mkdir -p "$work/loop/d" && echo "g" >"$work/loop/d/g" && ln -s .. "$work/loop/d/back"
(cd "$work" && "$QUARROW" -quiet -f -R -o loop_rr.iso loop) >/dev/null 2>"$work/loop_rr.err" ||
    fail "loop_rr: status $?"
[ "$(bsdtar -tvf "$work/loop_rr.iso" 2>/dev/null | grep -c 'd/back -> \.\.$')" -eq 1 ] ||
    fail "loop_rr: d/back is not kept as a link to .."
(cd "$work" && "$QUARROW" -quiet -f -o loop_iso.iso loop) >/dev/null 2>"$work/loop_iso.err" ||
    fail "loop_iso: status $?"
grep -qx "Already cached directory seen (loop/d/back)" "$work/loop_iso.err" ||
    fail "loop_iso: the loop is not reported: $(head -n 3 "$work/loop_iso.err")"
[ "$(bsdtar -tf "$work/loop_iso.iso" 2>/dev/null | sort | tr '\n' ' ')" = ". D D/G " ] ||
    fail "loop_iso: the image shows $(bsdtar -tf "$work/loop_iso.iso" 2>/dev/null | tr '\n' ' ')"

# --- The kernel: each image mounted as it comes (Rock Ridge where there is one, map=normal names
# otherwise) shows every file in both places with its own bytes.
kernel_prepare || skip "the kernel harness cannot run here (see above)"
images=() guest_script=""
n=0
for c in "${cases[@]}"; do
    IFS='|' read -r name _ _ <<<"$c"
    n=$((n + 1))
    images+=("$work/$name.iso")
    guest_script+="mount_disk $n /mnt/$name -t iso9660 -o ro && section $name.files sh -c 'cd /mnt/$name && find . -type f | while read -r f; do echo \"\${f#./}=\$(cat \"\$f\")\"; done'"$'\n'
done
printf '%s' "$guest_script" >"$work/guest.sh"
kernel_run_script "$work/guest.sh" "$work/console.log" "${images[@]}" || { echo "FAIL: the guest did not run"; exit 1; }
for c in "${cases[@]}"; do
    IFS='|' read -r name opts expected <<<"$c"
    want=$(tr ' ' '\n' <<<"$expected" | tr '[:upper:]' '[:lower:]' | sort)
    got=$(kernel_section "$work/console.log" "$name.files" | sort)
    [ "$got" = "$want" ] || fail "$name: the kernel shows $(tr '\n' ' ' <<<"$got"), not $(tr '\n' ' ' <<<"$want")"
done

exit $status
