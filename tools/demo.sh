#!/usr/bin/env bash
# Builds demo.iso from the bundled example tree and lists what it holds.
set -euo pipefail
prog=${1:-build/quarrow}
cd "$(dirname "$0")/.."
rm -f demo.iso
"$prog" -R -J -V QUARROW_DEMO -o demo.iso examples/demo
echo "demo.iso written: $(stat -c %s demo.iso) bytes"
if command -v bsdtar >/dev/null 2>&1; then
  bsdtar -tvf demo.iso
elif command -v iso-info >/dev/null 2>&1; then
  iso-info -l demo.iso
fi
