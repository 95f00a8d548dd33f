#!/usr/bin/env python3
"""Finds loops among the program's object files: A uses B when A refers to a
symbol that B defines. A loop means that no file of it can be read, tested or
moved on its own. Prints each loop found and exits 1 when there is one.

usage: call_graph.py OBJECT...
"""
import subprocess
import sys


def symbols(obj):
    out = subprocess.run(["nm", "--defined-only", "-g", obj], capture_output=True, text=True, check=True).stdout
    # Only strong definitions count: inline functions and template instances
    # (weak symbols) are defined in every file that uses them.
    defined = {line.split()[-1] for line in out.splitlines() if len(line.split()) >= 3 and line.split()[1] in "TDBR"}
    out = subprocess.run(["nm", "--undefined-only", obj], capture_output=True, text=True, check=True).stdout
    used = {line.split()[-1] for line in out.splitlines() if line.split()}
    return defined, used


def loops(objects):
    owner, uses = {}, {}
    for obj in objects:
        defined, used = symbols(obj)
        for name in defined:
            owner[name] = obj
        uses[obj] = used
    edges = {obj: sorted({owner[s] for s in uses[obj] if s in owner and owner[s] != obj}) for obj in objects}
    # Tarjan's strongly connected components; a component of more than one
    # file is a loop.
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in edges[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in objects:
        if v not in index:
            visit(v)
    return found


if __name__ == "__main__":
    found = loops(sys.argv[1:])
    for component in found:
        print("call loop: " + " <-> ".join(component))
    sys.exit(1 if found else 0)
