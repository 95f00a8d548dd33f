#!/usr/bin/env bash
# Seeds a fuzz corpus of images (the ISO 9660 reader's and the session
# import's) with small images of the program
# (Rock Ridge with CE chains, XA, Joliet, El Torito, relocated directories),
# cut after the system area as both targets expect. Leaves a corpus that
# already holds files alone.
# Usage: iso_reader_seeds.sh PATH_TO_QUARROW CORPUS_DIR
set -euo pipefail
quarrow=${1:?usage: $0 PATH_TO_QUARROW CORPUS_DIR}
corpus=${2:?usage: $0 PATH_TO_QUARROW CORPUS_DIR}
mkdir -p "$corpus"
[ -z "$(ls -A "$corpus")" ] || exit 0
[ -x "$quarrow" ] || { echo "iso_reader_seeds: no program at $quarrow; the corpus starts empty"; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/src
mkdir -p "$src/d/e/f/g/h/i/j/k"
echo a >"$src/a.txt"
echo x >"$src/d/e/f/g/h/i/j/k/leaf"
ln -s "$(printf 'q%.0s' $(seq 400))" "$src/longlink"
ln -s ../a.txt "$src/d/l"
touch "$src/$(printf 'n%.0s' $(seq 200))"
head -c 2048 /dev/zero >"$src/boot.bin"
i=0
for options in "" "-R -J" "-R -XA" "-R -J -joliet-long" "-R -b boot.bin -no-emul-boot" "-R -iso-level 4" "-R -T"; do
    i=$((i + 1))
    # shellcheck disable=SC2086  # the option sets are word lists
    "$quarrow" -quiet -no-pad $options -o "$work/seed.iso" "$src" 2>/dev/null || continue
    tail -c +32769 "$work/seed.iso" >"$corpus/seed$i"
done
