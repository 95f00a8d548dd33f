#!/usr/bin/env bash
# The manual page and the bash completion: both match what tools/docgen makes from the option table
# now, the page renders with groff and man without a warning and lists every entry of -help with its
# names in the same order, completing "quarrow -joli" offers -joliet and -joliet-long and a file
# option completes file names, and an install puts program, page and completion where man and
# bash-completion find them.
set -uo pipefail
QUARROW=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
WORKDIR=${2:-${TMPDIR:-/tmp}/quarrow-system}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/common.sh"
source_dir=$(cd "$here/../.." && pwd)
build_dir=$(dirname "$QUARROW")
page=$source_dir/doc/quarrow.1
completion=$source_dir/doc/quarrow.bash-completion

command -v groff >/dev/null || skip "groff (groff-base) is missing"
command -v man >/dev/null || skip "man (man-db) is missing"
command -v python3 >/dev/null || skip "python3 is missing"
work=$WORKDIR/manual_page
rm -rf "$work" && mkdir -p "$work" || exit 1

# Generated files as committed.
docgen=$build_dir/quarrow_docgen
if [ -x "$docgen" ]; then
    "$docgen" man "$source_dir/doc/quarrow.1.in" >"$work/quarrow.1" &&
        cmp -s "$work/quarrow.1" "$page" || fail "doc/quarrow.1 is not what the option table gives: run make generated"
    "$docgen" completion >"$work/completion" &&
        cmp -s "$work/completion" "$completion" ||
        fail "doc/quarrow.bash-completion is not what the option table gives: run make generated"
else
    fail "no quarrow_docgen beside $QUARROW"
fi

# Rendering: groff with every warning, and man as a reader runs it.
warnings=$(groff -ww -z -man "$page" 2>&1)
[ -z "$warnings" ] || fail "groff -ww warns: $warnings"
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man --warnings warns: $warnings"
groff -man -Tascii -P-cbou -rLL=300n "$page" >"$work/page.txt" 2>/dev/null || fail "groff cannot render the page"

# Every -help entry, names and arguments as -help prints them, in the same order in OPTIONS, and the
# environment variable the run honours.
"$QUARROW" -help >/dev/null 2>"$work/help.txt"
python3 - "$work/help.txt" "$work/page.txt" <<'PY' || fail "the page's option list differs from -help"
import sys
help_lines = open(sys.argv[1]).read().splitlines()
entries = []  # (names with arguments, help text)
i = 2
while i < len(help_lines) and help_lines[i] != "Environment:":
    line = help_lines[i]
    if len(line) > 30 and line[29] == " " and line[30] != " ":
        entries.append((line[2:30].strip(), line[30:]))
    else:
        i += 1
        entries.append((line[2:].strip(), help_lines[i][30:]))
    i += 1
page = open(sys.argv[2]).read()
options = page.split("\nOPTIONS\n", 1)[1].split("\nSTARTUP FILE\n", 1)[0].splitlines()
# A tag narrower than the indent shares its line with the text.
tags = [(n, l.strip()) for n, l in enumerate(options) if l.startswith("       -")]
if len(tags) != len(entries):
    print(f"{len(entries)} entries in -help, {len(tags)} in the page")
    sys.exit(1)
for (names, text), (n, tag) in zip(entries, tags):
    shown = tag if tag != names else options[n + 1].strip()
    if not (tag == names or tag.startswith(names + " ")) or not text.startswith(shown.removeprefix(names).strip()[:20]):
        print(f"-help has '{names}' ({text}), the page '{tag}'")
        sys.exit(1)
if "SOURCE_DATE_EPOCH" not in page.split("\nENVIRONMENT\n", 1)[1] or "SOURCE_DATE_EPOCH" not in open(sys.argv[1]).read():
    print("SOURCE_DATE_EPOCH is not in the page's ENVIRONMENT or in -help")
    sys.exit(1)
PY

# Completion, through the function bash calls.
mkdir -p "$work/files/boot dir" && touch "$work/files/boot dir/isolinux.bin" "$work/files/other"
complete_words() {
    (cd "$work/files" && bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _quarrow
        printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@")
}
[ "$(complete_words quarrow -joli)" = $'-joliet\n-joliet-long' ] ||
    fail "completing 'quarrow -joli' offers: $(complete_words quarrow -joli | tr '\n' ' ')"
[ "$(complete_words quarrow -R -b 'boot d')" = "boot dir" ] ||
    fail "completing a file after -b offers: $(complete_words quarrow -R -b 'boot d' | tr '\n' ' ')"
[ "$(complete_words quarrow -o cd.iso 'boot dir/')" = "boot dir/isolinux.bin" ] ||
    fail "completing a pathspec offers: $(complete_words quarrow -o cd.iso 'boot dir/' | tr '\n' ' ')"
[ -z "$(complete_words quarrow -V o)" ] || fail "completing the argument of -V offers file names"
complete_words quarrow - >"$work/all-words"
grep -o -E '(^|, )-{1,2}[A-Za-z0-9-]+' "$work/help.txt" | sed 's/^, //' | sort -u >"$work/help-words"
missing=$(sort -u "$work/all-words" | comm -23 "$work/help-words" -)
[ -z "$missing" ] || fail "completing '-' does not offer: $(echo $missing)"

# An install into a prefix: the program, the page where man looks, the completion where
# bash-completion loads it from.
prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1 || fail "install: $(tail -n 3 "$work/install.log")"
[ -x "$prefix/bin/quarrow" ] || fail "no bin/quarrow in the prefix"
[ "$(MANPATH=$prefix/share/man man -w quarrow 2>/dev/null)" = "$prefix/share/man/man1/quarrow.1" ] ||
    fail "man does not find the installed page: $(MANPATH=$prefix/share/man man -w quarrow 2>&1)"
cmp -s "$prefix/share/bash-completion/completions/quarrow" "$completion" ||
    fail "no share/bash-completion/completions/quarrow in the prefix"
loader=/usr/share/bash-completion/bash_completion
if [ -r "$loader" ]; then
    loaded=$(PATH=$prefix/bin:$PATH XDG_DATA_DIRS=$prefix/share bash -c \
        '. "$1" && _completion_loader quarrow; complete -p quarrow' _ "$loader" 2>&1)
    [ "$loaded" = "complete -F _quarrow quarrow" ] || fail "bash-completion does not load the installed completion: $loaded"
elif [ "$(id -u)" -eq 0 ] || [ "${CI:-}" = true ]; then
    fail "bash-completion is missing ($loader)"
fi

[ $status -eq 0 ] && echo "PASS: manual page and completion match the option table, render cleanly and install"
exit $status
