#!/usr/bin/env python3
"""Show that no phase is superlinear: time check and fix on pathological
files at two sizes 10x apart and print the time ratio (target: at most 12x).

    bench/linearity.py [--kinds objs,streams,objstm,xref,nest,kids] [--runs 3]
                       [--timeout 300] [--no-phases] [--out FILE.md]

Kinds (made by gen_pdf patho into bench/data/ when missing):
  objs     a million "obj" headers and no "endobj"       (100k / 1M)
  streams  a million streams and no "endstream"           (100k / 1M)
  objstm   one object stream of 100,000 members           (10k / 100k)
  xref     8 million cross-reference entries              (800k / 8M)
  nest     "<<" nested a million deep, closed and open    (100k / 1M)
  heads    headers with closed dictionaries, one "endobj" at the end (50k / 500k)
  bare     bare headers, one "endobj" at the end          (16k / 160k)
  open     unclosed page dictionaries, one "endobj"       (20k / 200k)
  kids     a page-tree node naming itself in its /Kids    (40k / 400k)

Times are those of the library call inside the process (qv_run -t: the
median of at least --runs calls, more for small files so that about half a
second is measured; the file read included), so that process start-up does not
blur the small files. The floor is byte_scan (read whole, one memchr pass)
at both sizes: what the machine itself gives for 10x the bytes (the small
files fit in the 16 MiB L3 cache, the large ones do not). With phases on (the default), qv_phases times each
discovery phase at both sizes too and the ratios point at the phase that
grows too fast; the repair's share after discovery is fix minus discovery.
"""
import argparse
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Every large block a fresh mapping, as in a process that makes one call:
# without this, glibc's moving mmap threshold lets repeated calls on a small
# file reuse warm heap pages while the large file faults its pages in anew.
ENV = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.mmap_threshold=131072")

PAIRS = {
    "objs": (100000, 1000000),
    "streams": (100000, 1000000),
    "objstm": (10000, 100000),
    "xref": (800000, 8000000),
    "nest": (100000, 1000000),
    "heads": (50000, 500000),
    "bare": (16000, 160000),
    "open": (20000, 200000),
    "kids": (40000, 400000),
}

# Objects whose "endobj" is missing, made here: a catalog and a page tree
# node, then the headers, one "endobj" and a trailer.
OWN = {
    "heads": lambda k: b"%d 0 obj\n<</Type /Annot /P 3 0 R /K %d 0 R>>\n" % (k, k + 1),
    "bare": lambda k: b"%d 0 obj\n" % k,
    "open": lambda k: b"%d 0 obj\n<</Type /Page /Parent 2 0 R /Contents %d 0 R\n" % (k, k + 1),
}


def gen_own(path, kind, units):
    with open(path, "wb") as f:
        f.write(b"%PDF-1.4\n1 0 obj\n<</Type /Catalog /Pages 2 0 R>>\nendobj\n"
                b"2 0 obj\n<</Type /Pages /Kids [3 0 R] /Count 1>>\nendobj\n")
        make = OWN[kind]
        for k in range(3, units + 3):
            f.write(make(k))
        f.write(b"endobj\ntrailer\n<</Root 1 0 R>>\n%%EOF\n")


def find_build(arg):
    for d in ([arg] if arg else []) + [os.path.join(ROOT, n) for n in ("build-bench", "build")]:
        if d and os.path.exists(os.path.join(d, "bench", "qv_run")):
            return d
    sys.exit("linearity: no build with bench/qv_run found")


def gen(build, data, kind, units):
    path = os.path.join(data, "p-%s-%d.pdf" % (kind, units))
    if not os.path.exists(path) and kind in OWN:
        gen_own(path, kind, units)
    elif not os.path.exists(path):
        subprocess.run([os.path.join(build, "bench", "gen_pdf"), "patho", kind, str(units), path], check=True)
    return path


def timed(cmd, timeout):
    """(stdout, stderr, exit status or 'timeout')."""
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        return out.decode("latin-1"), err.decode("latin-1"), "timeout"
    return out.decode("latin-1"), err.decode("latin-1"), p.returncode


def reps_for(t, runs):
    """Enough calls for about half a second of measuring, at least runs."""
    if not t:
        return runs
    return max(runs, min(200, int(0.5 / t)))


def call_time(build, op, path, runs, timeout):
    out = os.path.join(HERE, "data", "out", "lin-" + os.path.basename(path))
    t = None
    for r in (1, None):
        n = 1 if r else reps_for(t, runs)
        cmd = [os.path.join(build, "bench", "qv_run"), "-t", "-r", str(n)]
        cmd += ["-q", "check", path] if op == "check" else ["fix", path, out]
        _, err, rc = timed(cmd, timeout)
        if rc == "timeout":
            return None, "timeout", 0
        m = re.search(r"median ([0-9.]+) s", err)
        t = float(m.group(1)) if m else None
        if t is not None and t * runs > 60:
            break
    m = re.search(r"failed: (.*)", err)
    note = "" if rc == 0 else "%s: %s" % (op, m.group(1).strip() if m else "rc=%s" % rc)
    if os.path.exists(out):
        os.unlink(out)
    return t, note, n


def floor_time(build, path, runs, timeout):
    t = None
    for r in (1, None):
        n = 1 if r else reps_for(t, runs)
        _, err, rc = timed([os.path.join(build, "bench", "byte_scan"), "-t", "-r", str(n), path], timeout)
        m = re.search(r"median ([0-9.]+) s", err)
        t = float(m.group(1)) if m else None
    return t


def phases(build, path, reps, timeout):
    out, _, rc = timed([os.path.join(build, "bench", "qv_phases"), "-r", str(reps), path], timeout)
    res = {}
    for line in out.splitlines():
        m = re.match(r"\s+(\S+)\s+([0-9.]+) s", line)
        if m:
            res[m.group(1)] = float(m.group(2))
    if "fix" in res and "discovery" in res:
        res["fix-after-discovery"] = res["fix"] - res["discovery"]
    if "check" in res and "discovery" in res:
        res["check-after-discovery"] = res["check"] - res["discovery"]
    return res, rc


def fmt_ratio(a, b, timeout):
    if a is None and b is None:
        return "-"
    if b is None:
        return "-"
    if a is None:
        return ">%.0fx (timeout)" % (timeout / b) if b > 0 else "timeout"
    if b <= 0:
        return "-"
    r = a / b
    return "%.1fx %s" % (r, "ok" if r <= 12 else "MISS")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kinds", default=",".join(PAIRS))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=300)
    ap.add_argument("--no-phases", action="store_true")
    ap.add_argument("--build", default=None)
    ap.add_argument("--out", default=None)
    a = ap.parse_args()
    build = find_build(a.build)
    data = os.path.join(HERE, "data")
    os.makedirs(os.path.join(data, "out"), exist_ok=True)

    lines = []

    def emit(s=""):
        print(s, flush=True)
        lines.append(s)

    emit("# linearity, %s (library call time, median of %d; target: 10x the units, at most 12x the time)"
         % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), a.runs))
    emit("")
    emit("| kind | units | MiB | floor s | floor ratio | check s | check ratio | fix s | fix ratio | notes |")
    emit("|---|---|---|---|---|---|---|---|---|---|")
    phase_rows = []
    for kind in a.kinds.split(","):
        small, large = PAIRS[kind]
        ps, pl = gen(build, data, kind, small), gen(build, data, kind, large)
        r = {}
        for op in ("check", "fix"):
            ts, ns, reps_s = call_time(build, op, ps, a.runs, a.timeout)
            tl, nl, _ = call_time(build, op, pl, a.runs, a.timeout)
            r[op] = (ts, tl, ns, nl)
            if op == "check":
                reps_small = reps_s
        fs, fl = floor_time(build, ps, a.runs, a.timeout), floor_time(build, pl, a.runs, a.timeout)
        f = lambda t: "timeout" if t is None else "%.4f" % t
        notes = "; ".join(sorted(set(n for op in ("check", "fix") for n in r[op][2:] if n)))
        emit("| %s | %d / %d | %.1f / %.1f | %s / %s | %s | %s / %s | %s | %s / %s | %s | %s |" % (
            kind, small, large, os.path.getsize(ps) / 2**20, os.path.getsize(pl) / 2**20,
            f(fs), f(fl), "-" if not fs or not fl else "%.1fx" % (fl / fs),
            f(r["check"][0]), f(r["check"][1]), fmt_ratio(r["check"][1], r["check"][0], a.timeout),
            f(r["fix"][0]), f(r["fix"][1]), fmt_ratio(r["fix"][1], r["fix"][0], a.timeout), notes))
        if not a.no_phases:
            phs, rcs = phases(build, ps, reps_small, a.timeout)
            phl, rcl = phases(build, pl, max(1, a.runs if (r["fix"][1] or 99) < 20 else 1), a.timeout)
            for k in phs:
                if phs[k] >= 0.002 or phl.get(k, 1) >= 0.02:
                    phase_rows.append((kind, k, phs[k], phl.get(k), rcl))
    if phase_rows:
        emit("")
        emit("Phases (qv_phases, medians; phases under 2 ms at the small size left out):")
        emit("")
        emit("| kind | phase | small s | large s | ratio |")
        emit("|---|---|---|---|---|")
        for kind, k, s, l, rc in phase_rows:
            emit("| %s | %s | %.4f | %s | %s |" % (kind, k, s, "timeout" if l is None else "%.4f" % l,
                                                  fmt_ratio(l, s, a.timeout) if l is not None or rc == "timeout"
                                                  else "-"))
    if a.out:
        with open(a.out, "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
