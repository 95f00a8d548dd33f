#!/usr/bin/env python3
# Checks what a reader shows of an ISO 9660 image against the source tree it was made from: every
# directory must list exactly the ISO names the name mapping (ECMA-119 7.5, 7.6) gives its sources,
# each file must hold its source's bytes and carry its source's modification time.
#
# Usage:
#   isocheck.py names SOURCE STAT SHA256 [OPTION...]   kernel dump (mounted with map=off) against SOURCE
#   isocheck.py normal RAW_STAT NORMAL_STAT            a map=normal listing against the raw one
#   isocheck.py content SOURCE DIR                     the multiset of file contents below DIR
#   isocheck.py dotdot LISTING                         in `iso-info -l` output, every ".." record
#                                                      points at the parent directory (ECMA-119 6.8.2.2)
# OPTION: the quarrow options of the image that change names (-l, -d, -N, -L, -iso-level N, ...).
# Names that clash after mapping get generated names; which of the clashing sources keeps the plain
# name depends on the order of the scan, so a clash group is checked as a whole: its names must be the
# plain name plus generated names of the right form, and its files must hold the group's contents.
import collections
import hashlib
import os
import re
import sys


class Settings:
    def __init__(self, args):
        self.iso_level = 1
        self.name_limit = 31
        self.full_names = self.omit_period = self.omit_version = self.leading_dots = False
        self.relaxed = self.lowercase = self.multidot = False
        self.translate = True
        i = 0
        while i < len(args):
            a = args[i].lstrip("-")
            if a == "iso-level":
                i += 1
                self.iso_level = int(args[i])
                if self.iso_level == 4:
                    self.name_limit = 207
                    self.full_names = self.omit_version = self.omit_period = self.leading_dots = True
                    self.relaxed = self.lowercase = self.multidot = True
            elif a == "l":
                self.full_names = True
            elif a == "d":
                self.omit_period = True
            elif a == "N":
                self.omit_version = True
            elif a == "L":
                self.leading_dots = True
            elif a == "max-iso9660-filenames":
                self.name_limit = 37
                self.full_names = True
            elif a == "allow-lowercase":
                self.lowercase = True
            elif a == "allow-multidot":
                self.multidot = True
            elif a == "relaxed-filenames":
                self.relaxed = True
            elif a == "no-iso-translate":
                self.translate = False
            else:
                sys.exit("isocheck: option %s is not modelled" % args[i])
            i += 1


def emit_char(c, s):
    if c >= 128 and s.iso_level < 4:
        c = ord("_")
    elif ord("a") <= c <= ord("z") and not s.lowercase:
        c -= 32
    if s.relaxed:
        return ord("_") if c == ord("/") else c
    if chr(c).isascii() and (chr(c).isalnum() or c == ord("_")):
        return c
    if c in b"#-~":
        return ord("_") if s.translate else c
    if c >= 127:
        return c
    return ord("_")


def map_name(name, is_dir, s):
    """The ISO 9660 name of one source name, before clashes are resolved (bytes)."""
    ext_dot = name.rfind(b".")
    if ext_dot >= 0 and (ext_dot == len(name) - 1 or name[ext_dot + 1:ext_dot + 2] == b"~"):
        earlier = name.rfind(b".", 0, ext_dot)
        if earlier >= 0:
            ext_dot = earlier
    ext_len = len(name) - ext_dot if ext_dot >= 0 else 0
    limit = s.name_limit
    if s.full_names or s.iso_level > 1:
        if is_dir:
            before_limit, after_limit = limit, limit - 1
        else:
            after_limit = ext_len
            before_limit = limit // 2 if ext_len > limit // 2 + 1 else limit - ext_len
    else:
        before_limit, after_limit = 8, 3
    out = bytearray()
    before = after = total = 0
    dot_written = cut = False
    i = 0
    while i < len(name):
        c = name[i]
        if cut or total >= limit:
            i += 1
            continue
        if c == ord("."):
            if not s.multidot:
                for long, short in ((b".tar.gz", b".tgz"), (b".ps.gz", b".psz")):
                    if name[i:] == long:
                        name = name[:i] + short
                        ext_dot = i
            if before == 0 and not s.leading_dots:
                out += b"_"
                before = 1
                total += 1
            elif i == ext_dot:
                if dot_written:
                    cut = True
                else:
                    out += b"."
                    dot_written = True
                    total += 1
            elif before < before_limit:
                before += 1
                out += b"." if s.multidot else b"_"
                total += 1
        elif dot_written:
            if after < after_limit:
                after += 1
                out.append(emit_char(c, s))
                total += 1
        elif before < before_limit:
            before += 1
            out.append(emit_char(c, s))
            total += 1
        i += 1
    if not is_dir:
        if not dot_written and not s.omit_period:
            if before >= limit - 1:
                del out[-1]
            out += b"."
        if not s.omit_version:
            out += b";1"
    return bytes(out)


def unique_pattern(iso, is_dir, s):
    """The regular expression every name generated for a clash on `iso` matches."""
    plain = iso.split(b";")[0]
    dot = plain.find(b".")
    if plain.startswith(b".") and plain.rfind(b".") > 0:
        dot = plain.rfind(b".")
    base, ext = (plain[:dot], plain[dot:]) if dot >= 0 else (plain, b"")
    if s.full_names or s.iso_level > 1:
        if len(base) + len(ext) > s.name_limit - 3:
            base = base[:max(0, s.name_limit - 3 - len(ext))]
    else:
        base = base[:5]
    version = b"" if is_dir or s.omit_version else b";1"
    return re.escape(base) + b"[0-9A-Z]{3}" + re.escape(ext + version)


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class Tree:
    """A directory tree as a reader shows it: path (bytes, "./a/b") -> (is_dir, size, mtime, hash)."""

    def __init__(self):
        self.entries = {}
        self.children = collections.defaultdict(list)

    def add(self, path, is_dir, size, mtime, digest=None):
        self.entries[path] = [is_dir, size, mtime, digest]
        if path != b".":
            parent, _, leaf = path.rpartition(b"/")
            self.children[parent].append(leaf)

    def signature(self, path):
        """Content of a subtree regardless of names: the multiset of file hashes and subtree signatures."""
        is_dir, size, mtime, digest = self.entries[path]
        if not is_dir:
            return ("f", digest)
        return ("d", tuple(sorted(self.signature(path + b"/" + c) for c in self.children[path])))


def read_dump(stat_path, sha_path):
    tree = Tree()
    with open(stat_path, "rb") as f:
        for line in f.read().split(b"\n"):
            if not line:
                continue
            mode, size, nlink, uid, gid, mtime, path = line.split(b"|", 6)
            tree.add(path, (int(mode, 16) & 0o170000) == 0o040000, int(size), int(mtime))
    with open(sha_path, "rb") as f:
        for line in f.read().split(b"\n"):
            if line:
                digest, path = line.split(b"  ", 1)
                tree.entries[path][3] = digest.decode()
    return tree


def read_source(root):
    tree = Tree()
    root = os.fsencode(root)
    for top, dirs, files in os.walk(root):
        rel = b"." + top[len(root):]
        st = os.lstat(top)
        tree.add(rel, True, 0, int(st.st_mtime))
        for n in files:
            p = os.path.join(top, n)
            st = os.lstat(p)
            tree.add(rel + b"/" + n, False, st.st_size, int(st.st_mtime), sha256_file(p))
    return tree


def show(b):
    return b.decode("utf-8", "backslashreplace")


def check_names(src, iso, s):
    errors = []

    def compare_entry(sp, ip):
        se, ie = src.entries[sp], iso.entries[ip]
        if se[0] != ie[0]:
            errors.append("%s: a %s in the source, a %s in the image" % (
                show(ip), "directory" if se[0] else "file", "directory" if ie[0] else "file"))
            return
        if se[2] != ie[2]:
            errors.append("%s: modification time %d, the source's is %d" % (show(ip), ie[2], se[2]))
        if not se[0]:
            if (se[1], se[3]) != (ie[1], ie[3]):
                errors.append("%s: %d bytes with sha256 %s, the source %s has %d bytes with %s" % (
                    show(ip), ie[1], ie[3], show(sp), se[1], se[3]))
        else:
            compare_dir(sp, ip)

    def compare_dir(sp, ip):
        listed = set(iso.children.get(ip, []))
        pools = collections.defaultdict(lambda: {"sources": [], "plain": set()})
        by_name = collections.defaultdict(list)
        for name in src.children.get(sp, []):
            is_dir = src.entries[sp + b"/" + name][0]
            by_name[map_name(name, is_dir, s)].append((name, is_dir))
        for iso_name, group in sorted(by_name.items()):
            if len(group) == 1:
                if iso_name in listed:
                    listed.discard(iso_name)
                    compare_entry(sp + b"/" + group[0][0], ip + b"/" + iso_name)
                else:
                    errors.append("%s: %s (from %s) is missing" % (show(ip), show(iso_name), show(group[0][0])))
                continue
            pool = pools[unique_pattern(iso_name, group[0][1], s)]
            pool["sources"] += [sp + b"/" + n for n, _ in group]
            pool["plain"].add(iso_name)
        for pattern, pool in pools.items():
            names = [n for n in listed if n in pool["plain"] or re.fullmatch(pattern, n)]
            for n in pool["plain"] - set(names):
                errors.append("%s: %s, the name of a clash group, is missing" % (show(ip), show(n)))
            if len(names) != len(pool["sources"]):
                errors.append("%s: %d names of the form %s for %d clashing sources" % (
                    show(ip), len(names), show(pattern), len(pool["sources"])))
            listed -= set(names)
            got = collections.Counter(iso.signature(ip + b"/" + n) for n in names)
            want = collections.Counter(src.signature(p) for p in pool["sources"])
            if got != want:
                errors.append("%s: the clashing entries %s hold other contents than their sources" % (
                    show(ip), show(b" ".join(sorted(names)))))
        for n in sorted(listed):
            errors.append("%s: unexpected entry %s" % (show(ip), show(n)))

    if src.entries[b"."][2] != iso.entries[b"."][2]:
        errors.append(".: modification time %d, the source's is %d" % (iso.entries[b"."][2], src.entries[b"."][2]))
    compare_dir(b".", b".")
    return errors


def kernel_normal(name):
    """What the kernel's isofs shows with map=normal for a raw ISO name (fs/isofs/dir.c)."""
    out = bytearray()
    for i, c in enumerate(name):
        if ord("A") <= c <= ord("Z"):
            c += 32
        if c == ord(".") and name[i + 1:] == b";1":
            break
        if c == ord(";") and name[i + 1:] == b"1":
            break
        if c in b";/":
            c = ord(".")
        out.append(c)
    return bytes(out)


def check_normal(raw, normal):
    want = sorted(b"/".join(kernel_normal(part) for part in p.split(b"/")) for p in raw.entries)
    got = sorted(normal.entries)
    if want == got:
        return []
    return ["map=normal shows %s; expected %s" % (show(b" ".join(sorted(set(got) - set(want)))[:2000]),
                                                   show(b" ".join(sorted(set(want) - set(got)))[:2000]))]


def check_content(src, extracted):
    want = collections.Counter(e[3] for e in src.entries.values() if not e[0])
    got = collections.Counter(e[3] for e in extracted.entries.values() if not e[0])
    errors = []
    for digest, n in (want - got).items():
        errors.append("missing %d file(s) with sha256 %s" % (n, digest))
    for digest, n in (got - want).items():
        errors.append("%d unexpected file(s) with sha256 %s" % (n, digest))
    return errors


def check_dotdot(listing):
    """Each directory's ".." record must hold its parent's extent, the root's its own."""
    dirs = {}  # path -> (extent of ".", extent of "..")
    current = None
    for line in listing.split(b"\n"):
        m = re.match(rb"^(/.*/|/):$", line)
        if m:
            current = m.group(1)
            dirs[current] = [None, None]
            continue
        m = re.match(rb"^  d \[LSN +(\d+)\] +\d+ .{20}  (\.|\.\.)$", line)
        if m and current is not None:
            dirs[current][0 if m.group(2) == b"." else 1] = int(m.group(1))
    errors = []
    for path, (dot, dotdot) in sorted(dirs.items()):
        parent = b"/" if path == b"/" else path[:-1].rpartition(b"/")[0] + b"/"
        want = dirs.get(parent, [None])[0]
        if dot is None or dotdot is None or dotdot != want:
            errors.append("%s: \"..\" at sector %s, the parent %s is at %s" % (show(path), dotdot, show(parent), want))
    if not dirs:
        errors.append("no directory in the listing")
    return errors


def main(argv):
    if len(argv) >= 5 and argv[1] == "names":
        errors = check_names(read_source(argv[2]), read_dump(argv[3], argv[4]), Settings(argv[5:]))
    elif len(argv) == 4 and argv[1] == "normal":
        raw, normal = Tree(), Tree()
        for tree, path in ((raw, argv[2]), (normal, argv[3])):
            with open(path, "rb") as f:
                for line in f.read().split(b"\n"):
                    if line:
                        tree.add(line.split(b"|", 6)[6], False, 0, 0)
        errors = check_normal(raw, normal)
    elif len(argv) == 3 and argv[1] == "dotdot":
        with open(argv[2], "rb") as f:
            errors = check_dotdot(f.read())
    elif len(argv) == 4 and argv[1] == "content":
        errors = check_content(read_source(argv[2]), read_source(argv[3]))
    else:
        sys.exit("usage: isocheck.py names|normal|content ...")
    for e in errors[:50]:
        print(e)
    if len(errors) > 50:
        print("... and %d more" % (len(errors) - 50))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
