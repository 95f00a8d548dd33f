#!/usr/bin/env bash
# Two runs in one process do not meet: runs of the program's main one after another in one process (a
# Rock Ridge/Joliet/El Torito image, a refused run, a level-4 image with other options, the first again)
# give the same images, messages and statuses as the same runs in separate processes. The clock is frozen
# (libfaketime) so that both ways stamp the same times.
set -uo pipefail
QUARROW=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/common.sh"

work=$WORKDIR/two_runs
rm -rf "$work" && mkdir -p "$work" || exit 1
require_image_writer "$work"
two_runs=$(dirname "$QUARROW")/two_runs
[ -x "$two_runs" ] || fail "no two_runs program beside $QUARROW"
command -v faketime >/dev/null || skip "faketime (libfaketime) is missing"
[ -x "$two_runs" ] || exit 1

cd "$work" || exit 1
mkdir -p src/boot src/deep/1/2/3/4/5/6/7/8 src/docs
head -c 2048 /dev/zero | tr '\0' 'B' >src/boot/boot.bin
for i in 1 2 3; do echo "file $i" >"src/docs/Long file name number $i.text"; done
echo secret >src/docs/secret.txt && echo tmp >src/docs/scratch.tmp && echo deep >src/deep/1/2/3/4/5/6/7/8/leaf
ln -f src/docs/secret.txt src/docs/hardlink.txt && ln -sf docs src/link
find src -exec touch -h -d '2020-02-02 02:02:02 UTC' {} +
printf '../src/docs/secret.txt 5\n../src/boot 2\n' >sortfile

args_a=(-R -J -T -o a.iso -b boot/boot.bin -c boot/boot.cat -no-emul-boot -boot-info-table -hide-joliet secret.txt -m '*.tmp' src)
args_e=(-b nosuch.bin -o e.iso src)
args_b=(-iso-level 4 -r -sort ../sortfile -hide hardlink.txt -o b.iso src)
args_a2=("${args_a[@]}")
args_a2[4]=a2.iso

# libfaketime fakes the times stat reports too unless NO_FAKE_STAT is set; the sources' own times count.
# -f hands the date to libfaketime as it stands, which stops the clock there (the wrapper alone starts
# it there and lets it run, so a run that crosses a second boundary would stamp another time).
# A sanitizer build accepts the preloaded library ahead of its runtime.
frozen() { NO_FAKE_STAT=1 ASAN_OPTIONS=verify_asan_link_order=0 TZ=UTC faketime -f '2022-03-04 05:06:07' "$@"; }
# The program never writes into its sources: their status and contents are the same afterwards.
snapshot() { find src -printf '%p %s %T@ %C@\n' | sort; find src -type f -exec sha256sum {} + | sort; }
snapshot >before
mkdir -p one separate
n=0
for set in args_a args_e args_b args_a2; do
    n=$((n + 1))
    declare -n args=$set
    (cd separate && frozen bash -c 'exec -a quarrow "$0" "$@"' "$QUARROW" "${args[@]/#src/../src}" 2>"log.$n"
     echo $? >>statuses)
done
(cd one && frozen "$two_runs" log "${args_a[@]/#src/../src}" -- "${args_e[@]/#src/../src}" -- \
    "${args_b[@]/#src/../src}" -- "${args_a2[@]/#src/../src}" >statuses) || fail "two_runs ended with status $?"
snapshot >after
cmp -s before after || { fail "the runs changed the source tree"; diff before after | head; }
# The heap figure measures the process, which a later run in the same one has already grown.
heapless() { sed 's/^Max brk space used [0-9a-f]*$/Max brk space used (heap)/' "$1"; }
for n in 1 2 3 4; do
    diff <(heapless "one/log.$n") <(heapless "separate/log.$n") >"diff.$n" ||
        { fail "run $n: messages differ"; head "diff.$n"; }
done
cmp -s one/statuses separate/statuses || fail "statuses differ: $(tr '\n' ' ' <one/statuses) vs $(tr '\n' ' ' <separate/statuses)"
for image in a.iso b.iso a2.iso; do
    [ -s "separate/$image" ] || { fail "separate run wrote no $image"; continue; }
    cmp -s "one/$image" "separate/$image" || fail "$image differs between one process and separate processes"
done
[ -e one/e.iso ] && fail "the refused run left e.iso behind"

[ $status -eq 0 ] && echo "PASS: runs in one process"
exit $status
