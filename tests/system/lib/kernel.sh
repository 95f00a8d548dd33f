# Mounts images with the Linux kernel's own file-system drivers (isofs, udf, hfs) under qemu.
# Sourced by system tests: Debian's kernel and a static busybox are fetched once into a cache,
# a small initramfs runs the test's guest script, which prints its findings on the serial console.
#
# Use:
#   kernel_prepare || exit 77            # fetch and unpack once (cache: $QUARROW_KERNEL_CACHE or $WORKDIR/kernel-cache)
#   kernel_run_script guest.sh console.log a.iso cd:b.iso ...
#   kernel_section console.log NAME      # the lines the guest printed between its markers for NAME
#   KERNEL_GUEST_FILES="a b"             # host files (static programs, data) copied to /extra in the guest
#
# Images are attached read-only in the order given: plain paths as virtio disks (/dev/vda, /dev/vdb, ...),
# "cd:PATH" as SCSI CD-ROMs on virtio-scsi (/dev/sr0, /dev/sr1, ...; "cd:" alone is a drive with no
# medium, at SCSI target N-1 for the N-th drive). In the guest, `disk N` prints the
# device of the N-th image (1-based). The guest script is sourced by /init after the modules are loaded,
# with the helpers below (begin, end, section, mount_disk, dump_tree); it needs no "poweroff" of its own.
#
# Guest helpers:
#   section NAME CMD...        runs CMD between "@@@BEGIN NAME" and "@@@END NAME rc=STATUS"
#   mount_disk N DIR ARGS...   mkdir DIR; mount ARGS `disk N` DIR, inside section "mount:DIR"
#   dump_tree DIR NAME         sections NAME.stat ("%f|%s|%h|%u|%g|%Y|%n" of every entry, paths relative
#                              to DIR, sorted) and NAME.sha256 ("HASH  ./path" of every regular file)
# The kernel's own messages are kept off the console while the script runs; the guest prints them in
# the section "dmesg" at the end.

: "${WORKDIR:=${TMPDIR:-/tmp}/quarrow-system}"
KERNEL_CACHE=${QUARROW_KERNEL_CACHE:-$WORKDIR/kernel-cache}
KERNEL_MODULES="isofs udf hfs nls_utf8 nls_iso8859-1 nls_cp437 mac-roman cdrom virtio_pci virtio_blk virtio_scsi sr_mod sg
  ext4 crc32c_generic"
KERNEL_MEM=${KERNEL_MEM:-512}
KERNEL_CPUS=${KERNEL_CPUS:-1}   # more only for guests that read several big files at once
kernel_dir=""   # set by kernel_prepare: holds vmlinuz and base.cpio.gz

kernel_log() { echo "kernel harness: $*" >&2; }

# Name of the kernel package linux-image-amd64 depends on (asks apt; refreshes its lists when needed).
kernel_package_name() {
    local name
    name=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
    if [ -z "$name" ] && [ "$(id -u)" -eq 0 ]; then
        apt-get update -qq >/dev/null 2>&1 || true
        name=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
    fi
    [ -n "$name" ] && echo "$name"
}

# Resolves a module name to the files to load, dependencies first, appending to $1 (a list file).
kernel_add_module() {
    local list=$1 moddir=$2 name=$3 line path dep
    line=$(grep -E "(^|/)${name//-/[-_]}\.ko(\.[a-z]+)?:" "$moddir/modules.dep" | head -n1)
    if [ -z "$line" ]; then
        if grep -qE "(^|/)${name//-/[-_]}\.ko$" "$moddir/modules.builtin" 2>/dev/null; then return 0; fi
        kernel_log "module $name is neither in modules.dep nor built in"
        return 1
    fi
    path=${line%%:*}
    grep -qxF "$path" "$list" && return 0
    # modules.dep lists the full closure; the last one listed is loaded first.
    for dep in $(echo "${line#*:}" | tr ' ' '\n' | tac); do
        grep -qxF "$dep" "$list" || echo "$dep" >>"$list"
    done
    echo "$path" >>"$list"
}

kernel_write_init() {
    cat >"$1/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev /tmp /mnt /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t devtmpfs dev /dev
exec 0</dev/console 1>/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sys /sys
echo 1 >/proc/sys/kernel/printk
while read -r m; do insmod "/modules/$m" || echo "insmod $m failed"; done </modules/load.list
. /lib/guest-lib.sh
# Disks appear asynchronously (the SCSI bus is scanned in the background).
i=0
while [ $i -lt 200 ]; do
    missing=0
    for d in $(cat /disks); do [ -b "$d" ] || missing=1; done
    [ $missing -eq 0 ] && break
    sleep 0.05; i=$((i + 1))
done
echo "@@@GUEST START"
( . /guest.sh )
echo "@@@GUEST END rc=$?"
section dmesg dmesg
sync
poweroff -f
EOF
    chmod 755 "$1/init"
    mkdir -p "$1/lib"
    cat >"$1/lib/guest-lib.sh" <<'EOF'
disk() { sed -n "${1}p" /disks; }
begin() { echo "@@@BEGIN $1"; }
end() { echo "@@@END $1 rc=$2"; }
section() {
    local name=$1 rc
    shift
    begin "$name"
    "$@"
    rc=$?
    end "$name" $rc
    return $rc
}
mount_disk() {
    local n=$1 dir=$2
    shift 2
    mkdir -p "$dir"
    section "mount:$dir" mount "$@" "$(disk "$n")" "$dir"
}
dump_stat() { (cd "$1" && find . -exec stat -c '%f|%s|%h|%u|%g|%Y|%n' {} + | sort); }
dump_sha256() { (cd "$1" && find . -type f -exec sha256sum {} + | sort -k 2); }
dump_tree() {
    section "$2.stat" dump_stat "$1"
    section "$2.sha256" dump_sha256 "$1"
}
EOF
}

# Fetches and unpacks the kernel and busybox once, builds the shared part of the initramfs.
# Sets kernel_dir. Returns non-zero (after saying why) when the harness cannot run here.
kernel_prepare() {
    local tool
    for tool in qemu-system-x86_64 dpkg-deb depmod cpio gzip flock timeout; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            kernel_log "$tool is missing (tools/install-deps.sh test installs it)"
            return 1
        fi
    done
    mkdir -p "$KERNEL_CACHE" || return 1
    (
        flock 9
        # "ready" holds the module list it was built with: another list rebuilds it from the kept packages.
        modules=$(echo $KERNEL_MODULES)
        if [ -f "$KERNEL_CACHE/current" ] &&
            [ "$(cat "$KERNEL_CACHE/$(cat "$KERNEL_CACHE/current")/ready" 2>/dev/null)" = "$modules" ]; then
            exit 0
        fi
        pkg=$(kernel_package_name) || { kernel_log "cannot find the package linux-image-amd64 depends on"; exit 1; }
        kver=${pkg#linux-image-}
        final=$KERNEL_CACHE/$kver
        dir=$final.new   # built aside, so that a boot of another test never sees half a cache
        rm -rf "$dir"
        mkdir -p "$dir/unpack"
        if ! ls "$KERNEL_CACHE/debs/${pkg}_"*.deb "$KERNEL_CACHE/debs/busybox-static_"*.deb >/dev/null 2>&1; then
            rm -rf "$KERNEL_CACHE/debs"
            mkdir -p "$KERNEL_CACHE/debs"
            kernel_log "downloading $pkg and busybox-static into $KERNEL_CACHE"
            (cd "$KERNEL_CACHE/debs" && apt-get download -q "$pkg" busybox-static >/dev/null 2>"$dir/download.log") || {
                kernel_log "apt-get download failed:"; cat "$dir/download.log" >&2; exit 1; }
        fi
        for deb in "$KERNEL_CACHE"/debs/*.deb; do dpkg-deb -x "$deb" "$dir/unpack" || exit 1; done
        moddir=$dir/unpack/lib/modules/$kver
        [ -d "$moddir" ] || moddir=$dir/unpack/usr/lib/modules/$kver
        depmod -b "${moddir%/lib/modules/*}" "$kver" || exit 1
        cp "$dir/unpack/boot/vmlinuz-$kver" "$dir/vmlinuz" || exit 1
        root=$dir/root
        mkdir -p "$root/bin" "$root/modules"
        cp "$dir/unpack/bin/busybox" "$root/bin/busybox" 2>/dev/null ||
            cp "$dir/unpack/usr/bin/busybox" "$root/bin/busybox" || exit 1
        : >"$dir/load.paths"
        for m in $KERNEL_MODULES; do kernel_add_module "$dir/load.paths" "$moddir" "$m" || exit 1; done
        : >"$root/modules/load.list"
        while read -r p; do
            base=$(basename "$p")
            case $base in
                *.ko) cp "$moddir/$p" "$root/modules/$base" ;;
                *.ko.xz) xz -dc "$moddir/$p" >"$root/modules/${base%.xz}"; base=${base%.xz} ;;
                *.ko.zst) zstd -qdc "$moddir/$p" >"$root/modules/${base%.zst}"; base=${base%.zst} ;;
                *.ko.gz) gzip -dc "$moddir/$p" >"$root/modules/${base%.gz}"; base=${base%.gz} ;;
            esac || exit 1
            echo "$base" >>"$root/modules/load.list"
        done <"$dir/load.paths"
        (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$dir/base.cpio.gz" || exit 1
        rm -rf "$dir/unpack"
        echo "$modules" >"$dir/ready"
        rm -rf "$final" && mv "$dir" "$final" || exit 1
        echo "$kver" >"$KERNEL_CACHE/current"
    ) 9>"$KERNEL_CACHE/.lock" || return 1
    kernel_dir=$KERNEL_CACHE/$(cat "$KERNEL_CACHE/current")
}

# kernel_run_script GUEST_SCRIPT CONSOLE_OUT IMAGE...: one boot with every image attached; the console
# output goes to CONSOLE_OUT. Fails when the guest did not run its script to the end.
kernel_run_script() {
    [ -n "$kernel_dir" ] || kernel_prepare || return 1
    local accel limit
    accel=$(kernel_accel)
    if [ "$accel" = kvm ]; then limit=${KERNEL_TIMEOUT:-300}; else limit=${KERNEL_TIMEOUT:-1200}; fi
    kernel_boot "$accel" "$limit" "$@" && return 0
    kernel_log "the guest did not finish (qemu status $?); last console lines:"
    tail -n 30 "$2" >&2
    return 1
}

# Hardware acceleration only where it really boots: some hosts offer /dev/kvm but hang nested guests.
# The probe's verdict is kept per host in the cache; QUARROW_KERNEL_ACCEL (kvm or tcg) overrides it.
kernel_accel() {
    if [ -n "${QUARROW_KERNEL_ACCEL:-}" ]; then echo "$QUARROW_KERNEL_ACCEL"; return; fi
    local verdict=$KERNEL_CACHE/accel-$(uname -n)
    (
        flock 9
        [ -s "$verdict" ] && exit 0
        probe=$(mktemp -d "${TMPDIR:-/tmp}/quarrow-kvm.XXXXXX")
        echo 'echo probe' >"$probe/guest.sh"
        if [ -r /dev/kvm ] && [ -w /dev/kvm ] && kernel_boot kvm 30 "$probe/guest.sh" "$probe/console.log"; then
            echo kvm >"$verdict"
        else
            echo tcg >"$verdict"
        fi
        rm -rf "$probe"
    ) 9>"$KERNEL_CACHE/.accel.lock"
    cat "$verdict"
}

# kernel_boot ACCEL TIME_LIMIT GUEST_SCRIPT CONSOLE_OUT IMAGE...: the boot itself.
kernel_boot() {
    local accel=$1 limit=$2 script=$3 out=$4 img n=0 cds=0 letters=abcdefghijklmnopqrstuvwxyz
    shift 4
    local run
    run=$(mktemp -d "${TMPDIR:-/tmp}/quarrow-kernel.XXXXXX")
    mkdir -p "$run/root/extra"
    cp "$script" "$run/root/guest.sh"
    local extra
    for extra in ${KERNEL_GUEST_FILES:-}; do
        cp "$extra" "$run/root/extra/" || { rm -rf "$run"; return 1; }
    done
    kernel_write_init "$run/root"   # per boot, so that a cached kernel never runs an old script
    : >"$run/root/disks"
    local -a drives=()
    for img in "$@"; do
        case $img in
            cd:*)
                img=${img#cd:}
                [ $cds -eq 0 ] && drives+=(-device virtio-scsi-pci,id=scsi0)
                if [ -z "$img" ]; then
                    drives+=(-device "scsi-cd,bus=scsi0.0,scsi-id=$cds,lun=0")
                else
                    drives+=(-drive "file=$img,format=raw,if=none,id=cd$cds,readonly=on"
                             -device "scsi-cd,drive=cd$cds,bus=scsi0.0,scsi-id=$cds,lun=0")
                fi
                echo "/dev/sr$cds" >>"$run/root/disks"
                cds=$((cds + 1))
                ;;
            *)
                drives+=(-drive "file=$img,format=raw,if=virtio,readonly=on")
                echo "/dev/vd${letters:n:1}" >>"$run/root/disks"
                n=$((n + 1))
                ;;
        esac
        [ -z "$img" ] || [ -r "$img" ] || { kernel_log "cannot read image $img"; rm -rf "$run"; return 1; }
    done
    (cd "$run/root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$run/run.cpio.gz"
    cat "$kernel_dir/base.cpio.gz" "$run/run.cpio.gz" >"$run/initramfs.gz"
    timeout "$limit" qemu-system-x86_64 -accel "$accel" -smp "$KERNEL_CPUS" -m "$KERNEL_MEM" -nographic -no-reboot \
        -kernel "$kernel_dir/vmlinuz" -initrd "$run/initramfs.gz" \
        -append "console=ttyS0 panic=-1 quiet" "${drives[@]}" </dev/null >"$out" 2>&1
    local rc=$?
    rm -rf "$run"
    # No pipe here: grep -q stops reading at the match, and under pipefail the
    # writer's broken pipe would make a finished guest look failed.
    grep -aq '^@@@GUEST END' "$out" && return 0
    [ $rc -ne 0 ] && return $rc
    return 1
}

# kernel_section CONSOLE_OUT NAME: the lines printed inside section NAME (without the markers).
# Fails when the section is missing or its command failed.
kernel_section() {
    local out=$1 name=$2
    tr -d '\r' <"$out" | awk -v b="@@@BEGIN $name" -v e="@@@END $name rc=" '
        $0 == b { inside = 1; found = 1; next }
        inside && index($0, e) == 1 { rc = substr($0, length(e) + 1); inside = 0; next }
        inside { print }
        END { if (!found) exit 2; if (rc != "0") exit 1 }'
}

# The host's view in the same form as the guest's dump_tree sections, for comparison.
tree_stat() { (cd "$1" && find . -exec stat -c '%f|%s|%h|%u|%g|%Y|%n' {} + | LC_ALL=C sort); }
tree_sha256() { (cd "$1" && find . -type f -exec sha256sum {} + | LC_ALL=C sort -k 2); }
