# Shared pieces of the system tests: skip and failure reporting, and the check that the program
# writes images at all.
# Sourced after setting QUARROW and WORKDIR; `fail` records the failure in $status and goes on.

status=0
fail() { echo "FAIL: $*"; status=1; }

# A test that cannot run for want of a tool is skipped (exit 77) on a developer's machine. Under CI
# (CI=true), where make check installs every tool first, it fails instead, so that a broken install
# step can never pass for a green run. What the machine itself lacks (free disk) is always a skip.
skip() {
    if [ "${CI:-}" = true ]; then
        echo "FAIL: cannot run under CI: $*"
        exit 1
    fi
    echo "SKIPPED: $*"
    exit 77
}
skip_for_machine() { echo "SKIPPED: $*"; exit 77; }

# require_image_writer WORK: ends the test unless `quarrow -o FILE DIR` writes a file: every test
# that reads images back depends on it.
require_image_writer() {
    local work=$1 rc
    mkdir -p "$work/probe" && echo probe >"$work/probe/probe.txt"
    "$QUARROW" -o "$work/probe.iso" "$work/probe" >"$work/probe.log" 2>&1
    rc=$?
    if [ $rc -ne 0 ] || [ ! -s "$work/probe.iso" ]; then
        echo "FAIL: 'quarrow -o FILE DIR' wrote no image (status $rc: $(head -n 1 "$work/probe.log"))"
        exit 1
    fi
    rm -rf "$work/probe" "$work/probe.iso" "$work/probe.log"
}
