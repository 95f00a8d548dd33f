#!/usr/bin/env bash
# 50 000 entries of one directory whose level 1 names all clash (longfile00000.txt ... give
# LONGFILE.TXT): the run succeeds, the first names take the three-character counters LONGF000 ...
# LONGFZZZ as always, the rest four-character ones (LONG0000, ...), and bsdtar lists exactly those names.
# The entries are graft points of one file, so that the source tree stays small.
set -uo pipefail
QUARROW=${1:?usage: test_many_clashes.sh QUARROW_BINARY [WORKDIR]}
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/common.sh"
command -v python3 >/dev/null || skip "python3 is missing"
command -v bsdtar >/dev/null || skip "bsdtar is missing"

work=$WORKDIR/many_clashes
rm -rf "$work" && mkdir -p "$work" || exit 1
require_image_writer "$work"
export LC_ALL=C
count=50000

echo "the one file" >"$work/file"
for ((i = 0; i < count; i++)); do printf 'longfile%05d.txt=%s\n' "$i" "$work/file"; done >"$work/pathspecs"
"$QUARROW" -quiet -graft-points -path-list "$work/pathspecs" -o "$work/many.iso" >"$work/run.log" 2>&1
rc=$?
[ $rc -eq 0 ] || { echo "FAIL: quarrow ended with status $rc: $(tail -n 3 "$work/run.log")"; exit 1; }
[ -s "$work/run.log" ] && fail "quarrow said: $(head -n 3 "$work/run.log")"

# One entry keeps the plain name; the others take the counters in order, the three-character one that
# spells the plain name (LONGF + ILE) passed over.
python3 - "$count" >"$work/expected" <<'EOF'
import sys
count = int(sys.argv[1])
digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
def counter(value, width):
    text = ""
    for _ in range(width):
        text = digits[value % 36] + text
        value //= 36
    return text
names = ["LONGF%s.TXT" % counter(i, 3) for i in range(36 ** 3)]
names.remove("LONGFILE.TXT")
names += ["LONG%s.TXT" % counter(i, 4) for i in range(count - 1 - len(names))]
print("\n".join(sorted(names + ["LONGFILE.TXT"])))
EOF
bsdtar -tf "$work/many.iso" 2>"$work/bsdtar.err" | grep -v '^\.$' | sort >"$work/listed" ||
    fail "bsdtar -tf failed: $(head -n 3 "$work/bsdtar.err")"
cmp -s "$work/expected" "$work/listed" ||
    fail "bsdtar lists other names than expected: $(diff "$work/expected" "$work/listed" | head -n 5)"

[ $status -eq 0 ] && echo "PASS: $count clashing level 1 names are unique, LONGF000 ... LONGFZZZ first, then LONG0000 ..."
exit $status
