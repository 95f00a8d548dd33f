#!/usr/bin/env bash
# Measures quarrow side by side with the physical limits and a peer ISO writer on six tree shapes, plain
# and with -R -J, and prints ratios and peak memory per entry, never pass/fail times (see README.md).
# Usage: tests/bench/run.sh [PATH_TO_QUARROW]
set -euo pipefail
prog=${1:-build/quarrow}
prog=$(cd "$(dirname "$prog")" && pwd)/$(basename "$prog")
runs=${BENCH_RUNS:-3}                  # interleaved timed rounds; the median counts
shapes=${BENCH_SHAPES:-"big small hfs wide chains share reloc"}   # add "huge" for the 1 000 000-file tree
big_mib=${BENCH_SIZE_MIB:-1024}        # big: this many MiB in 64 files
small_files=${BENCH_FILES:-100000}     # small: files of 0-6000 bytes in 400 directories
huge_files=${BENCH_HUGE_FILES:-1000000} # huge: files of 0-2000 bytes in 2000 directories
hfs_files=${BENCH_HFS_FILES:-50000}    # hfs: as small, as many as an HFS volume's 65535 blocks allow
wide_entries=${BENCH_WIDE:-100000}     # wide: entries of one directory
chains=${BENCH_CHAINS:-500}            # chains: this many chains of 22 nested directories
reloc_dirs=${BENCH_RELOC:-20000}       # reloc: directories below one directory at depth 7 (all relocated)
share_src=${BENCH_SHARE:-/usr/share}   # share: a copy of this tree
compare=${BENCH_COMPARE:-}             # another quarrow whose images must be byte-identical (fixed clock)
peer_limit=${BENCH_PEER_LIMIT:-300}    # seconds bsdtar may take for one tree before it counts as failed

[ -x "$prog" ] || { echo "bench: $prog is not an executable" >&2; exit 1; }
for tool in /usr/bin/time bsdtar; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (tools/install-deps.sh bench)" >&2; exit 1; }
done
faketime_lib=
if [ -n "$compare" ]; then
    for lib in /usr/lib/*/faketime/libfaketime.so.1 /usr/lib/faketime/libfaketime.so.1; do
        [ -r "$lib" ] && { faketime_lib=$lib; break; }
    done
    [ -n "$faketime_lib" ] || { echo "bench: libfaketime is missing (tools/install-deps.sh bench)" >&2; exit 1; }
fi

tmp=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/quarrow-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

# make_tree SHAPE: builds the source tree of one shape in $tmp/SHAPE.
make_tree() {
    case $1 in
    big)
        mkdir big
        local i
        for i in $(seq -w 1 64); do head -c $((big_mib * 16384)) /dev/urandom >"big/part$i.bin"; done ;;
    small | huge | hfs)
        local n=$small_files dirs=400 max=6000
        [ "$1" = huge ] && n=$huge_files dirs=2000 max=2000
        [ "$1" = hfs ] && n=$hfs_files
        python3 - "$1" "$n" "$dirs" "$max" <<'EOF'
import os, random, sys
root, n, dirs, top = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(400)
blob = rng.randbytes(top)
for d in range(dirs):
    os.makedirs(os.path.join(root, "dir%04d" % d))
for i in range(n):
    with open(os.path.join(root, "dir%04d" % (i % dirs), "file%07d.dat" % i), "wb") as f:
        f.write(blob[:rng.randrange(0, top + 1)])
EOF
        ;;
    wide)
        python3 - wide "$wide_entries" <<'EOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
for i in range(n):
    if i % 5 == 0:
        os.mkdir(os.path.join(root, "d%06d" % i))
    else:
        with open(os.path.join(root, "f%06d.dat" % i), "wb") as f:
            f.write(b"x" * (i % 3000))
EOF
        ;;
    chains)
        python3 - chains "$chains" <<'EOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for c in range(n):
    path = os.path.join(root, "chain%04d" % c, *("level%02d" % d for d in range(2, 23)))
    os.makedirs(path)
    with open(os.path.join(path, "leaf.txt"), "w") as f:
        f.write("leaf %d\n" % c)
EOF
        ;;
    share) cp -a "$share_src" share ;;
    reloc)
        python3 - reloc "$reloc_dirs" <<'EOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
deep = os.path.join(root, *("d%d" % d for d in range(1, 8)))
for i in range(n):
    os.makedirs(os.path.join(deep, "moved%06d" % i))
EOF
        ;;
    esac
}

# One round runs every command of a shape once, in turn, so that drift of the machine's speed touches
# them alike; the median of each command's wall times and its largest resident set are kept.
# bench_shape SHAPE LABEL=CMD...: sets wall[LABEL] (seconds) and peak[LABEL] (KiB).
declare -A wall peak failed
bench_shape() {
    local shape=$1 round entry label cmd t0 t1
    shift
    declare -A times=()
    for round in $(seq 0 "$runs"); do
        for entry in "$@"; do
            label=${entry%%=*} cmd=${entry#*=}
            [ -n "${failed[$shape.$label]:-}" ] && continue
            rm -f out
            sync
            t0=$EPOCHREALTIME
            if ! /usr/bin/time -f '%M' -o rss sh -c "$cmd" >log 2>&1; then
                # the peer writer is known to crash (or take very long) on some shapes; quarrow must not
                [ "$label" = bsdtar ] && { failed[$shape.$label]=1; continue; }
                echo "bench: $shape: $label failed:" >&2
                tail -n 5 log >&2
                exit 1
            fi
            t1=$EPOCHREALTIME
            local rss
            rss=$(tail -n 1 rss)
            [ "${peak[$shape.$label]:-0}" -lt "$rss" ] && peak[$shape.$label]=$rss
            [ "$round" -eq 0 ] && continue # warms the page cache
            times[$label]+="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }') "
        done
    done
    rm -f out
    for label in "${!times[@]}"; do
        [ -n "${times[$label]// /}" ] || continue
        wall[$shape.$label]=$(echo "${times[$label]}" | tr ' ' '\n' | sed '/^$/d' | sort -g |
            awk '{ v[NR] = $1 } END { printf "%.4f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
    done
}

# same_images SHAPE OPTIONS: the image of $prog and that of $compare must be byte-identical.
same_images() {
    local shape=$1
    shift
    # the same program and output names for both: messages carry the one, the version block the other
    mkdir -p a b
    ln -sf "$prog" a/quarrow
    ln -sf "$compare" b/quarrow
    # the preloaded library with an absolute FAKETIME stops the clock (the faketime command lets it run)
    PATH=$tmp/a:$PATH TZ=UTC LD_PRELOAD=$faketime_lib FAKETIME="2024-02-29 12:00:00" quarrow -quiet "$@" -o out "$shape" 2>a.err || true
    mv out a.iso
    PATH=$tmp/b:$PATH TZ=UTC LD_PRELOAD=$faketime_lib FAKETIME="2024-02-29 12:00:00" quarrow -quiet "$@" -o out "$shape" 2>b.err || true
    mv out b.iso
    if cmp -s a.iso b.iso && cmp -s a.err b.err; then
        echo "bench: $shape $*: images identical"
    else
        echo "bench: $shape $*: IMAGES DIFFER" >&2
        compare_failed=1
    fi
    rm -f a.iso b.iso a.err b.err
}

q="$prog -quiet -o out"
compare_failed=0
rows=()
for shape in $shapes; do
    echo "bench: making the $shape tree"
    make_tree "$shape"
    entries=$(find "$shape" | wc -l)
    cmds=("plain=$q $shape" "rj=$q -R -J $shape" "tar=tar cf - $shape >out"
        "bsdtar=timeout $peer_limit bsdtar -cf out --format=iso9660 $shape")
    [ "$shape" = big ] && cmds+=("cat=cat big/* >out" "udf=$q -udf $shape" "hfs=$q -hfs $shape")
    [ "$shape" = hfs ] && cmds+=("hfsrj=$q -hfs -R -J $shape")
    [ "$shape" = small ] && cmds+=("udfrj=$q -udf -R -J $shape")
    [ "$shape" = reloc ] && cmds+=("r=$q -R $shape")
    [ "$shape" = huge ] && cmds+=("rjt=$q -R -J -T $shape")
    echo "bench: measuring $shape ($entries entries)"
    bench_shape "$shape" "${cmds[@]}"
    if [ -n "$compare" ]; then
        same_images "$shape"
        same_images "$shape" -R -J
        # the HFS hybrid re-aligns big files to its allocation blocks
        [ "$shape" = big ] && same_images "$shape" -hfs
    fi
    rows+=("$shape $entries")
    if [ "$shape" = huge ]; then
        # one line per entry: a type letter, a tab, the name (the ISO name is shorter), a line feed
        tables=$(find huge -mindepth 1 -printf '%f\n' | awk '{ n += length($0) + 3 } END { print n }')
        huge_rjt_extra=$((peak[huge.rjt] - peak[huge.rj]))
    fi
    rm -rf "$shape"
done

echo
printf '%-8s %9s %8s %8s %8s %8s %10s %8s %10s\n' shape entries plain/tar rj/tar rj/bsdtar other \
    "peak rj" "B/entry" "bsdtar"
for row in "${rows[@]}"; do
    set -- $row
    s=$1 n=$2
    other="-"
    [ "$s" = big ] && other=$(awk -v a="${wall[big.plain]}" -v b="${wall[big.cat]}" -v r="${wall[big.rj]}" \
        -v u="${wall[big.udf]}" -v h="${wall[big.hfs]}" \
        'BEGIN { printf "%.2fcat rj:%.2fcat udf:%.2fcat hfs:%.2fcat", a / b, r / b, u / b, h / b }')
    [ "$s" = hfs ] && other=$(awk -v a="${wall[hfs.hfsrj]}" -v b="${wall[hfs.rj]}" 'BEGIN { printf "hfs:%.2f-R-J", a / b }')
    [ "$s" = small ] && other=$(awk -v a="${wall[small.udfrj]}" -v b="${wall[small.rj]}" 'BEGIN { printf "udf:%.2f-R-J", a / b }')
    [ "$s" = reloc ] && other=$(awk -v a="${wall[reloc.rj]}" -v b="${wall[reloc.r]}" 'BEGIN { printf "%.2f-R", a / b }')
    peer="failed" peer_mib="-"
    if [ -n "${wall[$s.bsdtar]:-}" ]; then
        peer=$(awk -v a="${wall[$s.rj]}" -v b="${wall[$s.bsdtar]}" 'BEGIN { printf "%.2f", a / b }')
        peer_mib=$(awk -v m="${peak[$s.bsdtar]}" 'BEGIN { printf "%.1fMiB", m / 1024 }')
    fi
    awk -v s="$s" -v n="$n" -v p="${wall[$s.plain]}" -v rj="${wall[$s.rj]}" -v t="${wall[$s.tar]}" \
        -v b="$peer" -v o="$other" -v m="${peak[$s.rj]}" -v bm="$peer_mib" \
        'BEGIN { printf "%-8s %9d %8.2f %8.2f %8s %8s %8.1fMiB %8.0f %10s\n",
                 s, n, p / t, rj / t, b, o, m / 1024, m * 1024 / n, bm }'
done
echo "(plain/tar, rj/tar: quarrow's median wall time over tar cf -; rj/bsdtar: -R -J over bsdtar --format=iso9660;"
echo " other: big plain, -R -J, -udf and -hfs over cat, small -udf -R -J over -R -J, hfs -hfs -R -J over -R -J,"
echo "        reloc -R -J over -R alone;"
echo " peak rj: largest resident set with -R -J)"
if [ -n "${wall[huge.rj]:-}" ] && [ -n "${wall[small.rj]:-}" ]; then
    awk -v a="${wall[huge.rj]}" -v b="${wall[small.rj]}" -v n="$huge_files" -v m="$small_files" \
        'BEGIN { printf "growth of -R -J time from %d to %d files: %.1fx\n", m, n, a / b }'
fi
if [ -n "${huge_rjt_extra:-}" ]; then
    echo "-T adds $((huge_rjt_extra / 1024)) MiB of peak memory on huge (the tables hold about $((tables / 1048576)) MiB)"
fi
# The HFS library on its own: a volume filled with 100 000 entries in memory (README.md).
if [ -x "$(dirname "$prog")/hfs_bench" ]; then
    echo
    "$(dirname "$prog")/hfs_bench"
fi
exit "$compare_failed"
