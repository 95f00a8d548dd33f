#!/usr/bin/env bash
# The code's layering holds: no include cycle among the files of src/, no call loop among the program's
# object files, and the build refuses an include that runs from a lower folder to a higher one (a scratch
# copy of the sources with such an include does not compile, and the same copy without it does).
set -uo pipefail
QUARROW=$1
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
. "$here/lib/common.sh"

work=$WORKDIR/layering
rm -rf "$work" && mkdir -p "$work" || exit 1
command -v nm >/dev/null || skip "nm (binutils) is missing"
command -v cmake >/dev/null || skip "cmake is missing"

python3 "$here/lib/include_graph.py" "$top/src" || fail "include cycles among the files of src/"

# The objects of the program's libraries sit beside the program in its build tree: one folder
# quarrow_NAME.dir per library (apple/hfs: quarrow_apple_hfs.dir); objects whose source is gone (an older layout) do not count.
build=$(cd "$(dirname "$QUARROW")" && pwd)
objects=()
while IFS= read -r obj; do
    source=${obj#*.dir/}
    folder=${source#src/}
    folder=${folder%/*}
    [[ $obj == */quarrow_${folder//\//_}.dir/* ]] && [ -f "$top/${source%.o}" ] && objects+=("$obj")
done < <(find "$build/CMakeFiles" -path '*/quarrow_*.dir/src/*.o' | sort)
[ ${#objects[@]} -gt 10 ] || fail "found only ${#objects[@]} object files of the libraries under $build"
python3 "$here/lib/call_graph.py" "${objects[@]}" || fail "call loops among the object files"

# A scratch copy: the lowest folder above base includes the driver's header.
scratch=$work/src-copy
mkdir -p "$scratch" && cp -r "$top/CMakeLists.txt" "$top/src" "$top/tools" "$scratch/" || exit 1
configure() { cmake -S "$scratch" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARROW_TESTS=OFF >"$work/configure.log" 2>&1; }
configure || { cat "$work/configure.log"; fail "the scratch copy does not configure"; exit 1; }
cmake --build "$work/build" --target quarrow_charset >"$work/clean.log" 2>&1 ||
    { tail -n 20 "$work/clean.log"; fail "the scratch copy's charset library does not build as it stands"; }
victim=$(ls "$scratch"/src/charset/*.cpp | head -n 1)
echo '#include "driver/run.h"' >>"$victim"
if cmake --build "$work/build" --target quarrow_charset >"$work/upward.log" 2>&1; then
    fail "an include of driver/run.h from src/charset compiled"
elif ! grep -q 'driver/run.h: No such file' "$work/upward.log"; then
    tail -n 20 "$work/upward.log"
    fail "the upward include failed for another reason than the include itself"
fi

[ $status -eq 0 ] && rm -rf "$work"
[ $status -eq 0 ] && echo "PASS: layering"
exit $status
