#!/usr/bin/env bash
# Measures continuing a previous session: a session of 1 000 new files appended to one of 100 000 files
# (in 400 directories, and all in one directory), side by side with a fresh image of all 101 000 files,
# plain and with -R -J; and the same append onto half the old files, to show how it grows. Prints
# ratios and peak memory per entry, never pass/fail times (see README.md).
# Usage: tests/bench/multisession.sh [PATH_TO_QUARROW]
set -euo pipefail
prog=${1:-build/quarrow}
prog=$(cd "$(dirname "$prog")" && pwd)/$(basename "$prog")
runs=${BENCH_RUNS:-3}               # timed rounds after one warm-up; the median counts
old_files=${BENCH_OLD_FILES:-100000} # files of the previous session
new_files=${BENCH_NEW_FILES:-1000}   # files of the new session

[ -x "$prog" ] || { echo "bench: $prog is not an executable" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "bench: /usr/bin/time is missing (tools/install-deps.sh bench)" >&2; exit 1; }
tmp=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/quarrow-bench-ms.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

# make_trees NAME OLD DIRS: NAME/old (OLD files of 0-6000 bytes in DIRS directories), NAME/new (the new
# files in the same directories) and NAME/all (both).
make_trees() {
    python3 - "$1" "$2" "$3" "$new_files" <<'EOF'
import os, random, sys
top, old, dirs, new = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(400)
blob = rng.randbytes(6000)
for kind, count, first in (("old", old, 0), ("new", new, old)):
    for i in range(first, first + count):
        d = os.path.join(top, kind, "dir%04d" % (i % dirs))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "file%07d.dat" % i), "wb") as f:
            f.write(blob[:rng.randrange(0, 6001)])
EOF
    mkdir "$1/all"
    cp -al "$1/old/." "$1/all/"
    cp -al "$1/new/." "$1/all/"
}

declare -A wall peak
# measure LABEL CMD: median wall time (seconds) and largest resident set (KiB) of CMD over the rounds.
measure() {
    local label=$1 cmd=$2 round t0 t1 times=""
    for round in $(seq 0 "$runs"); do
        rm -f out.iso
        sync
        t0=$EPOCHREALTIME
        /usr/bin/time -f '%M' -o rss sh -c "$cmd" >log 2>&1 || { echo "bench: $label failed:" >&2; tail -n 5 log >&2; exit 1; }
        t1=$EPOCHREALTIME
        [ "${peak[$label]:-0}" -lt "$(tail -n 1 rss)" ] && peak[$label]=$(tail -n 1 rss)
        [ "$round" -eq 0 ] || times+="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }') "
    done
    wall[$label]=$(echo "$times" | tr ' ' '\n' | sed '/^$/d' | sort -g |
        awk '{ v[NR] = $1 } END { printf "%.4f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
}

rows=()
for shape in dirs:$old_files:400 onedir:$old_files:1 half:$((old_files / 2)):400; do
    IFS=: read -r name old dirs <<<"$shape"
    echo "bench: making the $name trees ($old old files in $dirs directories, $new_files new)"
    make_trees "$name" "$old" "$dirs"
    for opts in plain:"" rj:"-R -J"; do
        label=${opts%%:*} o=${opts#*:}
        # shellcheck disable=SC2086  # the option sets are word lists
        "$prog" -quiet $o -o "$name.$label.old.iso" "$name/old" 2>/dev/null
        start=$(($(stat -c %s "$name.$label.old.iso") / 2048))
        echo "bench: measuring $name $label"
        measure "$name.$label.append" "$prog -quiet $o -M $name.$label.old.iso -C 0,$start -o out.iso $name/new"
        [ "$name" = half ] || measure "$name.$label.fresh" "$prog -quiet $o -o out.iso $name/all"
        rm -f "$name.$label.old.iso"
    done
    rows+=("$name $((old + new_files))")
    rm -rf "$name"
done

echo
printf '%-8s %8s %12s %12s %12s %12s %12s\n' shape entries plain/fresh rj/fresh "peak rj" "B/entry" "grows x"
for row in "${rows[@]}"; do
    set -- $row
    s=$1 n=$2
    [ "$s" = half ] && continue
    awk -v s="$s" -v n="$n" -v pa="${wall[$s.plain.append]}" -v pf="${wall[$s.plain.fresh]}" \
        -v ra="${wall[$s.rj.append]}" -v rf="${wall[$s.rj.fresh]}" -v m="${peak[$s.rj.append]}" \
        -v h="${wall[half.rj.append]}" \
        'BEGIN { printf "%-8s %8d %12.3f %12.3f %9.1fMiB %12.0f %12s\n", s, n, pa / pf, ra / rf, m / 1024,
                 m * 1024 / n, s == "dirs" ? sprintf("%.2f", ra / h) : "-" }'
done
echo "(plain/fresh, rj/fresh: the append's median wall time over a fresh image of all the files, target at"
echo " most 0.25; peak rj: largest resident set of the -R -J append; grows x: the 400-directory -R -J append"
echo " over the same onto half the old files, about 2 when the append is linear in the old entries)"
