#!/usr/bin/env bash
# Proves the kernel harness without our image writer: an ext2 image made by mke2fs from the generated
# tree is mounted by the kernel under qemu, and every file's hash, size, mode and link count in the guest
# equals the host's. Also shows that several images (virtio disks and a SCSI CD-ROM) share one boot.
set -uo pipefail
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/kernel.sh"
. "$here/lib/fixture.sh"
. "$here/lib/common.sh"
command -v mke2fs >/dev/null || skip "mke2fs (e2fsprogs) is missing"
kernel_prepare || skip "the kernel harness cannot run here (see above)"

work=$WORKDIR/kernel_harness
rm -rf "$work" && mkdir -p "$work" || exit 1
make_fixture "$work/tree" || exit 1
mkdir -p "$work/small" && echo "second image" >"$work/small/only.txt" || exit 1
size_kb=$(( $(du -sk "$work/tree" | cut -f1) * 2 + 16384 ))
mke2fs -q -F -t ext2 -b 4096 -N 8192 -d "$work/tree" "$work/tree.img" "${size_kb}k" >/dev/null || exit 1
mke2fs -q -F -t ext2 -b 4096 -d "$work/small" "$work/small.img" 4096k >/dev/null || exit 1

cat >"$work/guest.sh" <<'GUEST'
mount_disk 1 /mnt/tree -t ext2 -o ro
dump_tree /mnt/tree tree
mount_disk 2 /mnt/small -t ext2 -o ro
dump_tree /mnt/small small
mount_disk 3 /mnt/cd -t ext2 -o ro
dump_tree /mnt/cd cd
GUEST
kernel_run_script "$work/guest.sh" "$work/console.log" "$work/tree.img" "$work/small.img" "cd:$work/small.img" ||
    { echo "FAIL: the guest did not run"; exit 1; }

# Directory sizes and link counts belong to the file system, not to the tree; lost+found and the
# time of the root are mke2fs's.
normalize() {
    awk -F'|' -v OFS='|' '$1 ~ /^4...$/ { $2 = "-"; $3 = "-" } $7 == "." { $6 = "-" } $7 !~ /^\.\/lost\+found/' |
        LC_ALL=C sort
}
compare() {  # compare SECTION HOST_DIR
    local got
    got=$(kernel_section "$work/console.log" "$1.stat") || fail "section $1.stat missing or failed"
    diff <(tree_stat "$2" | normalize) <(echo "$got" | normalize) >"$work/$1.stat.diff" ||
        fail "$1: listing differs from the host's (see $work/$1.stat.diff)"
    got=$(kernel_section "$work/console.log" "$1.sha256") || fail "section $1.sha256 missing or failed"
    diff <(tree_sha256 "$2") <(echo "$got" | grep -av '  \./lost+found/' | LC_ALL=C sort -k 2) >"$work/$1.sha256.diff" ||
        fail "$1: file hashes differ from the host's (see $work/$1.sha256.diff)"
}
compare tree "$work/tree"
compare small "$work/small"
compare cd "$work/small"
n=$(kernel_section "$work/console.log" tree.sha256 | wc -l)
[ "$n" -ge 1500 ] || fail "only $n files seen in the guest"
grep -aq 'at4.txt$' <(kernel_section "$work/console.log" tree.stat) || fail "the deepest file is missing"
[ $status -eq 0 ] && echo "PASS: $n files read back by the kernel with the host's hashes"
exit $status
