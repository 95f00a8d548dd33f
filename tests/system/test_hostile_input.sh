#!/usr/bin/env bash
# Input a careful user or an attacker may hand the program: closed standard streams, set-id copies run
# by an unprivileged user, devices in place of list files, names that clash with the translation
# tables, and an output file inside its own source tree. Images are read back with bsdtar.
set -uo pipefail
QUARROW=${1:?usage: test_hostile_input.sh QUARROW_BINARY [WORKDIR]}
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/common.sh"

command -v bsdtar >/dev/null || skip "bsdtar (libarchive-tools) is missing"
work=$WORKDIR/hostile_input
rm -rf "$work" && mkdir -p "$work/src/sub" || exit 1
require_image_writer "$work"
echo "alpha" >"$work/src/a.txt"
echo "beta" >"$work/src/sub/b.txt"

# --- Closed standard streams: descriptors 0-2 are taken by /dev/null, not by the image, so progress
# lines and statistics stay out of it. The command line is part of the image, so every run names the
# same output. libfaketime cannot freeze the clock here (it opens a descriptor of its own, which
# would take the closed one), so a pair of runs is retried until both fall in one second.
streams() {  # streams NAME REDIRECTION: the image with the redirection equals one with open streams
    local attempt
    for attempt in 1 2 3 4 5; do
        (cd "$work" && "$QUARROW" -o img.iso src </dev/null >/dev/null 2>/dev/null) || fail "$1: status $?"
        mv "$work/img.iso" "$work/open.iso"
        (cd "$work" && eval "\"\$QUARROW\" -o img.iso src $2") || fail "$1: status $?"
        mv "$work/img.iso" "$work/$1.iso" 2>/dev/null || { fail "$1: no image"; return; }
        cmp -s "$work/open.iso" "$work/$1.iso" && return
    done
    fail "$1: the image differs from one made with open streams ($(wc -c <"$work/$1.iso") bytes)"
}
streams no_stderr '</dev/null >/dev/null 2>&-'
streams no_stdout '</dev/null 1>&- 2>/dev/null'
streams no_stdin '0<&- >/dev/null 2>/dev/null'

# --- Devices never end: a list, sort or charset file that is one is refused at once; a pipe works.
refused() {  # refused NAME MESSAGE ARGS...: the run fails with MESSAGE and leaves no image
    local name=$1 text=$2 rc
    shift 2
    (cd "$work" && timeout 10 "$QUARROW" -quiet "$@" -o dev.iso src) >/dev/null 2>"$work/$name.err"
    rc=$?
    [ $rc -ne 0 ] && [ $rc -ne 124 ] || fail "$name: status $rc"
    grep -qF -- "$text" "$work/$name.err" || fail "$name: not refused with '$text': $(head -c 300 "$work/$name.err")"
    [ ! -e "$work/dev.iso" ] || fail "$name: an image was left"
    rm -f "$work/dev.iso"
}
refused exclude_zero "Can't read excluded file list /dev/zero: not a regular file or a pipe" -exclude-list /dev/zero
refused sort_zero "Can't read sort file list /dev/zero: not a regular file or a pipe" -sort /dev/zero
refused charset_zero "Can't read charset file /dev/zero: not a regular file or a pipe" -input-charset /dev/zero
refused path_list_zero "Can't read pathname list /dev/zero: not a regular file or a pipe" -path-list /dev/zero
(cd "$work" && printf 'a.txt\n' | "$QUARROW" -quiet -hide-list /dev/stdin -o pipe.iso src) 2>"$work/pipe.err" ||
    fail "a list file on a pipe: $(cat "$work/pipe.err")"
[ "$(bsdtar tf "$work/pipe.iso" 2>/dev/null | grep -c '^A.TXT')" -eq 0 ] || fail "a piped hide list was not read"
(cd "$work" && printf 'src/sub\n' | "$QUARROW" -quiet -path-list - -o stdin.iso) 2>"$work/stdin.err" ||
    fail "-path-list - from a pipe: $(cat "$work/stdin.err")"
bsdtar tf "$work/stdin.iso" 2>/dev/null | grep -q '^B.TXT' || fail "-path-list - from a pipe lost its pathspec"

# --- Translation table names: a file the table would replace and an empty name are warned about.
mkdir -p "$work/tables/d" && echo "own" >"$work/tables/d/TRANS.TBL" && echo "x" >"$work/tables/d/x"
"$QUARROW" -quiet -T -o "$work/t1.iso" "$work/tables" 2>"$work/t1.err" || fail "-T: status $?"
grep -qF "Warning: $work/tables/d/TRANS.TBL is left out: the translation table takes its name." "$work/t1.err" ||
    fail "-T: no warning for the dropped TRANS.TBL: $(cat "$work/t1.err")"
"$QUARROW" -quiet -table-name '' -o "$work/t2.iso" "$work/tables" 2>"$work/t2.err" || fail "-table-name '': status $?"
grep -qF "Warning: -table-name is empty: no translation tables will be written." "$work/t2.err" ||
    fail "-table-name '': no warning: $(cat "$work/t2.err")"

# --- The output inside the source tree: left out with a warning, so rebuilding in place works.
mkdir -p "$work/inplace/d" && echo "keep" >"$work/inplace/d/keep.txt"
for run in 1 2; do
    "$QUARROW" -quiet -R -o "$work/inplace/d/out.iso" "$work/inplace/d" 2>"$work/inplace$run.err" ||
        fail "in-place run $run: status $? $(cat "$work/inplace$run.err")"
done
grep -qF "Warning: $work/inplace/d/out.iso is the output file - ignoring it." "$work/inplace2.err" ||
    fail "in-place: no warning on the second run: $(cat "$work/inplace2.err")"
listing=$(bsdtar tf "$work/inplace/d/out.iso" 2>"$work/inplace.tar") || fail "in-place: bsdtar: $(cat "$work/inplace.tar")"
[ "$(echo "$listing" | grep -v '^\.$' | LC_ALL=C sort | tr '\n' ' ')" = "keep.txt " ] ||
    fail "in-place: the second image holds '$listing'"
# -o naming a source file: that file is left out, the others are there.
cp "$work/src/a.txt" "$work/inplace/d/victim.txt"
"$QUARROW" -quiet -R -o "$work/inplace/d/victim.txt" "$work/inplace/d" 2>"$work/victim.err" ||
    fail "-o on a source file: status $?"
grep -qF "Warning: $work/inplace/d/victim.txt is the output file - ignoring it." "$work/victim.err" ||
    fail "-o on a source file: no warning: $(cat "$work/victim.err")"
listing=$(bsdtar tf "$work/inplace/d/victim.txt" 2>/dev/null | LC_ALL=C sort | tr '\n' ' ')
[ "$listing" = ". keep.txt out.iso " ] || fail "-o on a source file: the image holds '$listing'"

# --- Set-id copies run by an unprivileged user: every named file is opened with the user's rights.
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then
    echo "SKIPPED: the set-id part needs root and setpriv"
else
    priv=$work/priv
    mkdir -p "$priv/out" "$priv/src" "$priv/home" && chmod 0755 "$priv" && chmod 0777 "$priv/out" || exit 1
    echo "mine 5" >"$priv/src/a.txt"
    group=$(getent group shadow | cut -d: -f1)
    if [ -z "$group" ]; then
        group=quarrow-hostile
        groupadd "$group" || fail "cannot create the group $group"
        trap 'groupdel quarrow-hostile' EXIT
    fi
    # The user may read nothing but what is its own: a root-only file and one of the set-id group.
    echo "secret 5" >"$priv/root_only" && chmod 0600 "$priv/root_only"
    echo "secret 5" >"$priv/group_only" && chgrp "$group" "$priv/group_only" && chmod 0640 "$priv/group_only"
    cp "$QUARROW" "$priv/setuid" && chmod 4755 "$priv/setuid"
    cp "$QUARROW" "$priv/setgid" && chgrp "$group" "$priv/setgid" && chmod 2755 "$priv/setgid"
    # The ids after the drop: /proc/self/status as a hide list hides the files named like its lines
    # only when real, effective, saved and file-system ids are all the user's.
    mkdir -p "$priv/ids"
    printf 'x' >"$priv/ids/Uid:	65534	65534	65534	65534" && printf 'x' >"$priv/ids/Gid:	65534	65534	65534	65534"
    chmod -R a+rX "$priv/src" "$priv/ids" "$priv/home"
    as_user() { HOME=$priv/home setpriv --reuid 65534 --regid 65534 --clear-groups "$@"; }
    for binary in setuid setgid; do
        for secret in root_only group_only; do
            file=$priv/$secret
            while IFS=$'\t' read -r what text; do
                [ -n "$what" ] || continue
                eval "args=($what)"
                as_user "$priv/$binary" -quiet "${args[@]}" -o "$priv/out/x.iso" "$priv/src" >/dev/null 2>"$priv/err"
                rc=$?
                text=${text//FILE/$file}
                [ $rc -ne 0 ] || fail "$binary $what $secret: the file was read (status 0)"
                grep -qF -- "$text" "$priv/err" || fail "$binary $what $secret: not '$text': $(head -c 300 "$priv/err")"
                rm -f "$priv/out/x.iso"
            done <<EOF
-sort \$file	Permission denied. Can't open sort file list FILE
-exclude-list \$file	Permission denied. Can't open excluded file list FILE
-hide-list \$file	Permission denied. Can't open excluded ISO-9660 file list FILE
-hide-joliet-list \$file -J	Permission denied. Can't open excluded Joliet file list FILE
-hidden-list \$file	Permission denied. Can't open hidden attribute ISO-9660 file list FILE
-input-charset \$file	Permission denied. Can't open charset file FILE
-G \$file	Permission denied. Cannot open 'FILE'.
-path-list \$file	Unable to open pathname list FILE.
-log-file \$priv/root_only	can't open logfile: $priv/root_only
EOF
            # A source named directly is refused the same way, and the run goes on without it.
            as_user "$priv/$binary" -quiet -graft-points -o "$priv/out/s.iso" "$priv/src" "s=$file" 2>"$priv/err"
            grep -qF "Permission denied. File $file is not readable - ignoring" "$priv/err" ||
                fail "$binary: the source $secret was not refused: $(cat "$priv/err")"
            bsdtar tf "$priv/out/s.iso" 2>/dev/null | grep -q '^s$' && fail "$binary: $secret is in the image"
        done
        # What the user may read works, and the output belongs to the user.
        as_user "$priv/$binary" -quiet -R -sort "$priv/src/a.txt" -exclude-list "$priv/src/a.txt" \
            -hide-list /proc/self/status -o "$priv/out/ok.iso" "$priv/src" "$priv/ids" 2>"$priv/err" ||
            fail "$binary: a run on the user's own files failed: $(cat "$priv/err")"
        [ "$(stat -c %u:%g "$priv/out/ok.iso")" = 65534:65534 ] ||
            fail "$binary: the image belongs to $(stat -c %u:%g "$priv/out/ok.iso")"
        left=$(bsdtar tf "$priv/out/ok.iso" 2>/dev/null | grep -c 'id:') || true
        [ "$left" -eq 0 ] || fail "$binary: ids after the drop are not all the user's: $(bsdtar tf "$priv/out/ok.iso" | grep 'id:')"
        rm -f "$priv/out/ok.iso"
    done
fi

[ $status -eq 0 ] && rm -rf "$work"
[ $status -eq 0 ] && echo "PASS: hostile input"
exit $status
