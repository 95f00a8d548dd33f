#!/usr/bin/env bash
# Measures quarrow side by side with the physical limits in one run: copying big files against `cat`,
# many small files against `tar cf -`, and the peak memory on the big tree. Prints ratios, never
# pass/fail times (see README.md). Usage: tests/bench/run.sh [PATH_TO_QUARROW]
set -euo pipefail
prog=${1:-build/quarrow}
prog=$(cd "$(dirname "$prog")" && pwd)/$(basename "$prog")
runs=${BENCH_RUNS:-3}              # timed runs of each command; the fastest counts
size_mib=${BENCH_SIZE_MIB:-1024}   # case (a): this many MiB in 64 files
nfiles=${BENCH_FILES:-100000}      # case (b): this many files of 0-6000 bytes in 400 directories
nwide=${BENCH_WIDE:-20000}         # case (c): this many subdirectories and clashing names in one directory

[ -x "$prog" ] || { echo "bench: $prog is not an executable" >&2; exit 1; }
if [ ! -x /usr/bin/time ]; then
    if [ "$(id -u)" -eq 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time >/dev/null
    else
        echo "bench: /usr/bin/time is missing (install the Debian package 'time')" >&2
        exit 1
    fi
fi

tmp=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/quarrow-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
need_kib=$(( (size_mib * 3 + nfiles * 3 / 1024 * 3 + 512) * 1024 ))
free_kib=$(df -Pk "$tmp" | awk 'NR == 2 {print $4}')
[ "$free_kib" -ge "$need_kib" ] ||
    { echo "bench: $tmp has $((free_kib / 1024)) MiB free, needs about $((need_kib / 1024)) MiB" >&2; exit 1; }

echo "bench: making the trees in $tmp"
mkdir "$tmp/big"
per_file=$(( size_mib * 1048576 / 64 ))
for i in $(seq -w 1 64); do head -c "$per_file" /dev/urandom >"$tmp/big/part$i.bin"; done
python3 - "$tmp/small" "$nfiles" <<'EOF'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(400)
blob = rng.randbytes(6000)
for d in range(400):
    os.makedirs(os.path.join(root, "dir%03d" % d))
for i in range(n):
    size = rng.randrange(0, 6001)
    with open(os.path.join(root, "dir%03d" % (i % 400), "file%06d.dat" % i), "wb") as f:
        f.write(blob[:size])
EOF
# Case (c) guards against searches that grow with a directory's size: one directory holds $nwide
# subdirectories and $nwide empty files whose names all map to the same ISO 9660 name at level 1.
python3 - "$tmp/wide" "$nwide" <<'EOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
for i in range(n):
    os.mkdir(os.path.join(root, "sub%06d" % i))
    open(os.path.join(root, "photo_%06d.jpg" % i), "wb").close()
EOF

# measure NAME CMD...: runs CMD once to warm the page cache, then $runs times; sets best_s (fastest
# wall time, seconds) and peak_kib (largest resident set). The command writes $tmp/out, removed after.
measure() {
    local name=$1 i t0 t1 rss
    shift
    best_s="" peak_kib=0
    for i in $(seq 0 "$runs"); do
        rm -f "$tmp/out"
        sync
        t0=$EPOCHREALTIME
        if ! /usr/bin/time -f '%M' -o "$tmp/rss" "$@" >"$tmp/log" 2>&1; then
            echo "bench: $name failed:" >&2
            tail -n 5 "$tmp/log" >&2
            exit 1
        fi
        t1=$EPOCHREALTIME
        rss=$(tail -n 1 "$tmp/rss")
        [ "$rss" -gt "$peak_kib" ] && peak_kib=$rss
        [ "$i" -eq 0 ] && continue
        best_s=$(awk -v a="$t0" -v b="$t1" -v best="$best_s" \
            'BEGIN { t = b - a; if (best == "" || t < best) best = t; printf "%.3f", best }')
    done
    rm -f "$tmp/out"
}

cd "$tmp"
measure "cat" sh -c 'cat big/* >out'
cat_s=$best_s
measure "quarrow (big files)" "$prog" -o out big
big_s=$best_s big_kib=$peak_kib
measure "tar" sh -c 'tar cf - small >out'
tar_s=$best_s
measure "quarrow (small files)" "$prog" -o out small
small_s=$best_s small_kib=$peak_kib
measure "tar (wide)" sh -c 'tar cf - wide >out'
wtar_s=$best_s
measure "quarrow (wide)" "$prog" -quiet -o out wide
wide_s=$best_s

echo
printf '%-44s %10s %10s %8s %s\n' "case" "quarrow" "reference" "ratio" "target"
awk -v q="$big_s" -v r="$cat_s" -v label="(a) $size_mib MiB in 64 files, vs cat" \
    'BEGIN { printf "%-44s %9.3fs %9.3fs %8.2f <= 1.15\n", label, q, r, q / r }'
awk -v q="$small_s" -v r="$tar_s" -v label="(b) $nfiles files in 400 dirs, vs tar cf -" \
    'BEGIN { printf "%-44s %9.3fs %9.3fs %8.2f <= 1.5\n", label, q, r, q / r }'
awk -v q="$wide_s" -v r="$wtar_s" -v label="(c) $nwide dirs+clashing names in 1 dir" \
    'BEGIN { printf "%-44s %9.3fs %9.3fs %8.2f (no target; stays small)\n", label, q, r, q / r }'
awk -v m="$small_kib" -v label="(b) peak memory" \
    'BEGIN { printf "%-44s %8.1fMiB %10s %8s <= 64 MiB\n", label, m / 1024, "", "" }'
awk -v m="$big_kib" -v label="(a) peak memory (data is streamed)" \
    'BEGIN { printf "%-44s %8.1fMiB\n", label, m / 1024 }'
