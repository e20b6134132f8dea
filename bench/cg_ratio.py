#!/usr/bin/env python3
"""Compare two callgrind profiles of the same call on a small and a large
file: instructions per function and their ratio, largest first. A function
whose ratio is well above the size ratio is where a phase grows too fast.

    valgrind --tool=callgrind --callgrind-out-file=small.out build-bench/bench/qv_run -q check SMALL.pdf
    valgrind --tool=callgrind --callgrind-out-file=large.out build-bench/bench/qv_run -q check LARGE.pdf
    bench/cg_ratio.py small.out large.out [--inclusive] [--top 25]
"""
import argparse
import re
import subprocess


def profile(path, inclusive):
    out = subprocess.run(["callgrind_annotate", "--inclusive=" + ("yes" if inclusive else "no"),
                          "--threshold=100", "--auto=no", path], capture_output=True, text=True, errors="replace").stdout
    res = {}
    for line in out.splitlines():
        m = re.match(r"\s*([0-9,]+) \([ 0-9.]+%\)\s+(?:\*\s+)?(\S.*?)(?: \[.*\])?$", line)
        if not m or "PROGRAM TOTALS" in line:
            continue
        name = m.group(2)
        name = name.split(":", 1)[1] if ":" in name else name
        name = re.sub(r"\(.*", "", name)
        res[name] = res.get(name, 0) + int(m.group(1).replace(",", ""))
    return res


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("small")
    ap.add_argument("large")
    ap.add_argument("--inclusive", action="store_true")
    ap.add_argument("--top", type=int, default=25)
    a = ap.parse_args()
    s, l = profile(a.small, a.inclusive), profile(a.large, a.inclusive)
    tot_s, tot_l = sum(s.values()), sum(l.values())
    if not a.inclusive:
        print("total instructions: %d -> %d (%.1fx)" % (tot_s, tot_l, tot_l / max(tot_s, 1)))
    print("%-50s %15s %15s %8s" % ("function", "small Ir", "large Ir", "ratio"))
    for name in sorted(l, key=lambda k: -l[k])[:a.top]:
        r = l[name] / s[name] if s.get(name) else float("inf")
        print("%-50s %15d %15d %8.1f" % (name[:50], s.get(name, 0), l[name], r))


if __name__ == "__main__":
    main()
