#!/usr/bin/env python3
"""The library's files call one another in one direction only: each stage
uses the stages before it (bytes, then the tables, then the output or the
report) and never one after it, and no two files call each other in a
circle. Read from the symbols that each object file defines and uses.

    check_layers.py OBJECT...
"""
import os
import subprocess
import sys

# The stages in the order the data passes them; a file may call files of
# its own stage or of an earlier one.
STAGES = [
    ("base", ["alloc", "error", "testing"]),
    ("input", ["input"]),
    ("scan", ["scan"]),
    ("inflate", ["inflate/"]),
    ("table", ["table"]),
    ("discover", ["discover/"]),
    ("dictfix", ["dictfix/"]),
    ("select", ["select/"]),
    ("write", ["write/"]),
    ("check", ["check/"]),
    ("repair", ["repair"]),
    ("api", ["api"]),
]
# The checker and the writer are two ends of the road: neither calls the other.
ENDS = {"write": {"check"}, "check": {"write"}}


def unit(path):
    """src/quarvel/select/graph.cpp.o -> select/graph"""
    p = path.replace("\\", "/")
    for root in ("/src/quarvel/", "/src/"):
        if root in p:
            p = p.split(root, 1)[1]
            break
    return p[: -len(".cpp.o")] if p.endswith(".cpp.o") else p


def stage_of(u):
    for rank, (name, prefixes) in enumerate(STAGES):
        for pre in prefixes:
            if u == pre or (pre.endswith("/") and u.startswith(pre)):
                return rank, name
    return None, None


def symbols(obj):
    out = subprocess.run(["nm", "-P", obj], capture_output=True, text=True, check=True).stdout
    defined, used = set(), set()
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 2 and f[1] in "TDBRVW":
            defined.add(f[0])
        elif len(f) >= 2 and f[1] == "U":
            used.add(f[0])
    return defined, used


def main(objs):
    owner, uses = {}, {}
    for o in objs:
        u = unit(o)
        d, us = symbols(o)
        for s in d:
            owner.setdefault(s, u)
        uses[u] = us
    calls = {u: sorted({owner[s] for s in us if s in owner and owner[s] != u}) for u, us in uses.items()}
    faults = []
    for u, callees in sorted(calls.items()):
        ru, su = stage_of(u)
        if ru is None:
            faults.append(f"{u}: belongs to no stage")
            continue
        for c in callees:
            rc, sc = stage_of(c)
            if rc is not None and (rc > ru or sc in ENDS.get(su, ())):
                faults.append(f"{u} ({su}) calls {c} ({sc}), a later stage")
    # circles: a depth-first walk that meets a file still on its path
    state = {}

    def walk(u, path):
        state[u] = 1
        for c in calls.get(u, []):
            if state.get(c) == 1:
                faults.append("circle: " + " -> ".join(path[path.index(c):] + [c]))
            elif c not in state:
                walk(c, path + [c])
        state[u] = 2

    for u in sorted(calls):
        if u not in state:
            walk(u, [u])
    for f in faults:
        print(f)
    if faults:
        print("0 passed, 1 failed")
        return 1
    print(f"{len(calls)} files, calls in one direction")
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
