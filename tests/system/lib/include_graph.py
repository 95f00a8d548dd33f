#!/usr/bin/env python3
"""Finds include cycles among the files of src/ (quoted includes, named from
src/). Prints each cycle found and exits 1 when there is one.

usage: include_graph.py SRC_DIR
"""
import os
import re
import sys


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def graph(src):
    edges = {}
    for folder, _, files in os.walk(src):
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.relpath(os.path.join(folder, name), src)
            with open(os.path.join(src, path), encoding="utf-8", errors="replace") as f:
                text = f.read()
            edges[path] = [inc for inc in INCLUDE.findall(text) if os.path.exists(os.path.join(src, inc))]
    return edges


def cycles(edges):
    found, state = [], {}

    def visit(v, path):
        state[v] = 1
        path.append(v)
        for w in edges.get(v, []):
            if state.get(w) == 1:
                found.append(path[path.index(w):] + [w])
            elif w not in state:
                visit(w, path)
        path.pop()
        state[v] = 2

    for v in sorted(edges):
        if v not in state:
            visit(v, [])
    return found


if __name__ == "__main__":
    found = cycles(graph(sys.argv[1]))
    for cycle in found:
        print("include cycle: " + " -> ".join(cycle))
    sys.exit(1 if found else 0)
