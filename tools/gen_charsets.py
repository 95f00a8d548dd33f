#!/usr/bin/env python3
# Generates src/charset/builtin_tables.cpp: the to_unicode arrays of the 37
# built-in 8-bit character sets, in registration order, with their names.
#
# Rerun after changing this file (from the top of the source tree):
#     python3 tools/gen_charsets.py            # rewrites src/charset/builtin_tables.cpp
#     python3 tools/gen_charsets.py --check    # also compares with glibc's charmaps
#
# The published mappings come from Python's standard codec tables, which are
# generated from the Unicode Consortium's mapping files (ISO/IEC 8859, the IBM
# and Microsoft code pages, RFC 1489 and RFC 2319 for KOI8, Apple's Mac OS
# encodings). The program's own differences from those mappings are applied
# below, table by table; a position the published table leaves undefined is
# unmapped (0). The output is deterministic: the same Python gives the same file.
import argparse
import codecs
import gzip
import os
import re
import sys

ISO_C1 = range(0x80, 0xA0)  # ISO 8859 leaves the C1 controls to ISO 6429
MAC_CONTROLS = list(range(0x01, 0x20)) + [0x7F]

# (name, Python codec, {code: UCS-2 value or 0 for unmapped}) in registration
# order; listing shows them in the reverse order.
def unmap(codes):
    return {c: 0 for c in codes}


def tables():
    iso6 = unmap(ISO_C1)
    iso6.update({0x30 + d: 0x0660 + d for d in range(10)})  # Arabic-Indic digits
    iso7 = unmap(ISO_C1)
    iso7.update({0xA1: 0x02BD, 0xA2: 0x02BC, 0xA4: 0, 0xA5: 0, 0xAA: 0})  # ISO 8859-7:1987
    iso8 = unmap(ISO_C1)
    iso8.update({0xAF: 0x203E, 0xFD: 0, 0xFE: 0})  # the 1988 edition without LRM/RLM
    greek = unmap(MAC_CONTROLS)
    greek.update({0x9C: 0x00AD, 0xFF: 0xF8A0})  # before the euro came to 0x9C
    return [
        ("iso8859-1", "iso8859_1", unmap(ISO_C1)),
        ("iso8859-2", "iso8859_2", unmap(ISO_C1)),
        ("iso8859-3", "iso8859_3", unmap(ISO_C1)),
        ("iso8859-4", "iso8859_4", unmap(ISO_C1)),
        ("iso8859-5", "iso8859_5", unmap(ISO_C1)),
        ("iso8859-6", "iso8859_6", iso6),
        ("iso8859-7", "iso8859_7", iso7),
        ("iso8859-8", "iso8859_8", iso8),
        ("iso8859-9", "iso8859_9", unmap(ISO_C1)),
        ("iso8859-14", "iso8859_14", unmap(ISO_C1)),
        ("iso8859-15", "iso8859_15", unmap(ISO_C1)),
        ("cp437", "cp437", {}),
        ("cp737", "cp737", {}),
        ("cp775", "cp775", {}),
        ("cp850", "cp850", {}),
        ("cp852", "cp852", {}),
        ("cp855", "cp855", {}),
        ("cp857", "cp857", {}),
        ("cp860", "cp860", {}),
        ("cp861", "cp861", {}),
        ("cp862", "cp862", {}),
        ("cp863", "cp863", {}),
        ("cp864", "cp864", {0x25: 0x066A}),  # the vendor table's Arabic percent sign
        ("cp865", "cp865", {}),
        ("cp866", "cp866", {}),
        ("cp869", "cp869", {}),
        ("cp874", "cp874", {0x80: 0}),  # no euro sign
        ("cp1250", "cp1250", {}),
        ("cp1251", "cp1251", {}),
        ("koi8-r", "koi8_r", {}),
        ("koi8-u", "koi8_u", {}),
        ("cp10000", "mac_roman", {0xDB: 0x20AC}),  # the euro edition of Mac OS Roman
        ("cp10006", "mac_greek", greek),
        ("cp10007", "mac_cyrillic",  # the euro and Ukrainian edition
          {**unmap(MAC_CONTROLS), 0xA2: 0x0490, 0xFF: 0x20AC}),
        ("cp10029", "mac_latin2", unmap(MAC_CONTROLS)),
        ("cp10079", "mac_iceland", unmap(MAC_CONTROLS)),
        ("cp10081", "mac_turkish", unmap(MAC_CONTROLS)),
    ]


# glibc charmaps used by --check, and the positions where they are known to
# follow an older edition than the one named above.
GLIBC = {
    "iso8859_%d" % n: "ISO-8859-%d" % n for n in (1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15)
}
GLIBC.update({
    "cp437": "IBM437", "cp737": "CP737", "cp775": "CP775", "cp850": "IBM850", "cp852": "IBM852",
    "cp855": "IBM855", "cp857": "IBM857", "cp860": "IBM860", "cp861": "IBM861", "cp862": "IBM862",
    "cp863": "IBM863", "cp864": "IBM864", "cp865": "IBM865", "cp866": "IBM866", "cp869": "IBM869",
    "cp874": "IBM874", "cp1250": "CP1250", "cp1251": "CP1251", "koi8_r": "KOI8-R", "koi8_u": "KOI8-U",
    "mac_roman": "MACINTOSH", "mac_cyrillic": "MAC-CYRILLIC", "mac_latin2": "MAC-CENTRALEUROPE",
})


def published(codec):
    """The codec's table: one Unicode value per code, None where undefined."""
    result = []
    for code in range(256):
        try:
            text = codecs.decode(bytes([code]), codec)
        except UnicodeDecodeError:
            result.append(None)
            continue
        if len(text) != 1 or ord(text) > 0xFFFF:
            sys.exit("%s: code 0x%02X is not one UCS-2 character" % (codec, code))
        result.append(ord(text))
    return result


def build(name, codec, changes):
    table = [u if u is not None else 0 for u in published(codec)]
    for code, value in changes.items():
        table[code] = value
    table[0] = 0
    seen = {}
    for code, value in enumerate(table):
        if value and value in seen:
            sys.exit("%s: codes 0x%02X and 0x%02X both map to U+%04X" % (name, seen[value], code, value))
        seen[value] = code
    return table


def glibc_table(charmap):
    path = "/usr/share/i18n/charmaps/%s.gz" % charmap
    if not os.path.exists(path):
        return None
    result = [None] * 256
    with gzip.open(path, "rt", errors="replace") as f:
        for line in f:
            m = re.match(r"<U([0-9A-Fa-f]{4,})>\s+/x([0-9a-fA-F]{2})\s", line)
            if m:
                result[int(m.group(2), 16)] = int(m.group(1), 16)
    return result


def check(codec):
    """Prints where Python's table and glibc's charmap disagree."""
    charmap = GLIBC.get(codec)
    other = glibc_table(charmap) if charmap else None
    if other is None:
        print("%-13s no glibc charmap to compare with" % codec)
        return
    ours = published(codec)
    diffs = ["0x%02X: %s/%s" % (c, fmt(ours[c]), fmt(other[c])) for c in range(256) if ours[c] != other[c]]
    print("%-13s vs %-18s %s" % (codec, charmap, ", ".join(diffs) if diffs else "same"))


def fmt(u):
    return "-" if u is None else "U+%04X" % u


def emit(out, built):
    w = out.write
    w("// The to_unicode tables of the built-in character sets, in registration order.\n")
    w("// Generated by tools/gen_charsets.py from Python %d.%d's codec tables; do not edit.\n"
      % sys.version_info[:2])
    w("// clang-format off\n")
    w('#include "charset/builtin_tables.h"\n\n')
    w("const builtin_table builtin_tables[builtin_table_count] = {\n")
    for name, table in built:
        w('    {"%s", {\n' % name)
        for row in range(0, 256, 8):
            values = ", ".join("0x%04X" % v for v in table[row:row + 8])
            w("        %s,  // 0x%02X\n" % (values, row))
        w("    }},\n")
    w("};\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--check", action="store_true", help="compare the codecs with glibc's charmaps")
    parser.add_argument("--output", default=os.path.join(os.path.dirname(__file__), "..", "src", "charset",
                                                          "builtin_tables.cpp"))
    args = parser.parse_args()
    specs = tables()
    built = [(name, build(name, codec, changes)) for name, codec, changes in specs]
    if args.check:
        for _, codec, _ in specs:
            check(codec)
    with open(args.output, "w") as out:
        emit(out, built)


if __name__ == "__main__":
    main()
