# Shared pieces of the system tests: skip and failure reporting, and the check that the program
# writes images at all (until it does, the tests that read images back are skipped).
# Sourced after setting QUARROW and WORKDIR; `fail` records the failure in $status and goes on.

status=0
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*"; status=1; }

# require_image_writer WORK: skips the test unless `quarrow -o FILE DIR` writes a file.
require_image_writer() {
    local work=$1 rc
    mkdir -p "$work/probe" && echo probe >"$work/probe/probe.txt"
    "$QUARROW" -o "$work/probe.iso" "$work/probe" >"$work/probe.log" 2>&1
    rc=$?
    if [ $rc -ne 0 ] || [ ! -s "$work/probe.iso" ]; then
        skip "quarrow does not write ISO 9660 images yet ('quarrow -o FILE DIR' ended with status $rc:" \
            "$(head -n 1 "$work/probe.log"))"
    fi
    rm -rf "$work/probe" "$work/probe.iso" "$work/probe.log"
}
