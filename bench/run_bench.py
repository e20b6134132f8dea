#!/usr/bin/env python3
"""Time quarvel check and fix as whole processes against the byte-scan floor
and the PDF tools people use today, on generated files.

    bench/run_bench.py [--sizes 10M,100M]
                       [--layouts classic,compact,classic-text,compact-text]
                       [--damage none,shift,cut,nostartxref] [--runs 3]
                       [--peers-1g] [--no-peers] [--verify] [--out FILE.md]

For every file (generated into bench/data/ when missing, by gen_pdf) it runs,
in one sitting so that the ratios compare like with like:
  floor-scan   byte_scan IN        read whole + memchr pass for "obj"
  floor-copy   byte_scan IN OUT    the same and one write of the buffer
  check        quarvel check IN    (build/tools/quarvel; bench's qv_run when absent)
  fix          quarvel fix IN OUT
  qpdf-check   qpdf --check IN
  qpdf         qpdf IN OUT
  mutool       mutool clean IN OUT
Layouts: classic (xref table) or compact (object streams and an xref
stream); the plain mix has an image on every fourth page (large streams,
about 24,000 objects per 100 MiB), the -text mix no images (about 340,000
small objects per 100 MiB), which is where the per-object costs of every
tool show. See pdfgen.h.

Each figure is the median wall time of --runs runs (the qpdf runs and every
run on files of 1 GiB and more are made once: they take minutes); peak
memory is the largest resident set of those runs (wait4's ru_maxrss, the
figure /usr/bin/time -v prints). Peers on files of 1 GiB and more run only
with --peers-1g.

Targets checked: fix at least 2x faster than mutool clean and 10x faster
than qpdf's rewrite; check at least 200x faster than qpdf --check; repair
peak memory at most 1.5x input + 64 MiB, check at most 1x + 64 MiB (the
peak resident set counts the mapped input); a 1 GiB file at most 11x the
time of the 100 MiB file of the same kind (1.1 times the size ratio,
rounded). The machine's core count and load average are printed with the
tables: the ratios are only as good as the quiet of the machine.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MiB = 1 << 20


def parse_size(s):
    mul = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(s[-1].upper(), 1)
    return int(float(s[:-1] if mul > 1 else s) * mul)


def find_build(arg):
    for d in ([arg] if arg else []) + [os.path.join(ROOT, n) for n in ("build-bench", "build")]:
        if d and os.path.exists(os.path.join(d, "bench", "gen_pdf")):
            return d
    sys.exit("run_bench: no build with bench/gen_pdf found; build with "
             "cmake -S . -B build-bench && cmake --build build-bench -j8")


def run_once(cmd, timeout):
    """Wall time, peak RSS (bytes) and exit status of one process."""
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    killed = []

    def kill():
        killed.append(1)
        try:
            p.send_signal(signal.SIGKILL)
        except OSError:
            pass

    timer = threading.Timer(timeout, kill)
    timer.start()
    # Read stderr in a thread so a chatty child never blocks on a full pipe.
    err = []
    reader = threading.Thread(target=lambda: err.append(p.stderr.read()))
    reader.start()
    _, status, ru = os.wait4(p.pid, 0)
    t = time.perf_counter() - t0
    timer.cancel()
    reader.join()
    p.returncode = os.waitstatus_to_exitcode(status)
    return {"t": t, "rss": ru.ru_maxrss * 1024, "rc": p.returncode,
            "timeout": bool(killed), "err": (err[0] if err else b"").decode("latin-1")[-400:]}


def measure(cmd, runs, timeout, out=None):
    """Median over runs; out, when given, is removed before each run, so
    that every tool writes a new file each time (replacing an existing
    file costs quarvel a flush to disk that a new file does not)."""
    res = []
    for _ in range(runs):
        if out and os.path.exists(out):
            os.unlink(out)
        res.append(run_once(cmd, timeout))
    if any(r["timeout"] for r in res):
        return {"t": None, "rss": max(r["rss"] for r in res), "rc": "timeout", "runs": runs,
                "err": ""}
    return {"t": statistics.median(r["t"] for r in res), "rss": max(r["rss"] for r in res),
            "rc": res[-1]["rc"], "runs": runs, "err": res[-1]["err"]}


def gen_file(build, data, layout, size, damage):
    name = "%s-%s-%s.pdf" % (layout, size, damage)
    path = os.path.join(data, name)
    if not os.path.exists(path):
        cmd = [os.path.join(build, "bench", "gen_pdf"), "doc", "--size", size, "--damage", damage, path]
        if layout.startswith("compact"):
            cmd.insert(2, "--compact")
        if layout.endswith("-text"):
            cmd[2:2] = ["--image-every", "0"]
        subprocess.run(cmd, check=True)
    return path


def load_avg():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "?"


def fmt_t(m):
    if m is None:
        return "-"
    if m["t"] is None:
        return "timeout"
    return "%.3f" % m["t"]


def ratio(a, b):
    """How many times a is slower than b."""
    if not a or not b or a["t"] is None or b["t"] is None or b["t"] <= 0:
        return None
    return a["t"] / b["t"]


def fmt_r(r, target=None):
    if r is None:
        return "-"
    s = "%.1fx" % r if r >= 10 else "%.2fx" % r
    if target is not None:
        s += " ok" if r >= target else " MISS"
    return s


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="10M,100M")
    ap.add_argument("--layouts", default="classic,compact,classic-text,compact-text")
    ap.add_argument("--damage", default="none,shift,cut,nostartxref")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--peers-1g", action="store_true", help="also run the peers on files of 1 GiB and more")
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--no-floor", action="store_true")
    ap.add_argument("--verify", action="store_true",
                    help="qpdf --check each repaired file and compare pdfinfo page counts (not timed)")
    ap.add_argument("--timeout", type=float, default=900)
    ap.add_argument("--build", default=None)
    ap.add_argument("--data", default=os.path.join(HERE, "data"))
    ap.add_argument("--out", default=None, help="also write the tables to this markdown file")
    ap.add_argument("--keep-outputs", action="store_true")
    a = ap.parse_args()

    build = find_build(a.build)
    os.makedirs(a.data, exist_ok=True)
    outdir = os.path.join(a.data, "out")
    os.makedirs(outdir, exist_ok=True)
    tool = os.path.join(build, "tools", "quarvel")
    if os.path.exists(tool):
        qv_check = lambda f: [tool, "check", "-j", "1", f]
        qv_fix = lambda f, o: [tool, "fix", "-j", "1", f, o]
        driver = "tools/quarvel"
    else:
        qv = os.path.join(build, "bench", "qv_run")
        qv_check = lambda f: [qv, "-q", "check", f]
        qv_fix = lambda f, o: [qv, "fix", f, o]
        driver = "bench/qv_run"
    scan = os.path.join(build, "bench", "byte_scan")
    have_qpdf = shutil.which("qpdf") and not a.no_peers
    have_mutool = shutil.which("mutool") and not a.no_peers

    lines = []

    def emit(s=""):
        print(s, flush=True)
        lines.append(s)

    emit("# quarvel benchmark, %s, driver %s, build %s" % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
                                                          driver, os.path.relpath(build, ROOT)))
    emit("")
    emit("Machine: %d cores, load average %s at the start." % (os.cpu_count() or 0, load_avg()))
    emit("")
    emit("Median wall seconds of whole processes (runs in brackets where not %d). "
         "Ratios: peer time / quarvel time." % a.runs)
    emit("")
    hdr = ("| file | MiB | floor-scan | floor-copy | check | fix | qpdf-check | qpdf | mutool "
           "| mutool/fix (>=2) | qpdf/fix (>=10) | qpdf-check/check (>=200) | check RSS MiB (limit) "
           "| fix RSS MiB (limit) | notes |")
    emit(hdr)
    emit("|" + "---|" * (hdr.count("|") - 1))
    results = {}
    for size in a.sizes.split(","):
        big = parse_size(size) >= (1 << 30)
        for layout in a.layouts.split(","):
            for damage in a.damage.split(","):
                path = gen_file(build, a.data, layout, size, damage)
                n = os.path.getsize(path)
                runs = 1 if big else a.runs
                slow_runs = 1 if (big or n >= 50 * MiB) else a.runs
                peers = not big or a.peers_1g
                outp = os.path.join(outdir, "out-" + os.path.basename(path))
                m = {}
                if not a.no_floor:
                    m["floor-scan"] = measure([scan, path], runs, a.timeout)
                    m["floor-copy"] = measure([scan, path, outp], runs, a.timeout, outp)
                m["check"] = measure(qv_check(path), runs, a.timeout)
                m["fix"] = measure(qv_fix(path, outp), runs, a.timeout, outp)
                notes = []
                if m["fix"]["rc"] not in (0,):
                    notes.append("fix rc=%s %s" % (m["fix"]["rc"], " ".join(m["fix"]["err"].split())[-120:]))
                if a.verify and big and not a.peers_1g:
                    notes.append("output not verified (1 GiB: minutes of qpdf; --peers-1g verifies)")
                elif a.verify and m["fix"]["rc"] == 0 and shutil.which("qpdf"):
                    v = subprocess.run(["qpdf", "--check", outp], capture_output=True)
                    warn = sum(1 for l in v.stderr.decode("latin-1").splitlines() if l.startswith("WARNING"))
                    notes.append("output: qpdf --check rc=%d, %d warnings" % (v.returncode, warn))
                    if shutil.which("pdfinfo"):
                        pages = []
                        for f in (path, outp):
                            try:
                                o = subprocess.run(["pdfinfo", f], capture_output=True, timeout=120).stdout
                                mm = re.search(rb"Pages:\s+(\d+)", o)
                                pages.append(mm.group(1).decode() if mm else "?")
                            except subprocess.TimeoutExpired:
                                pages.append("timeout")
                        notes.append("pages in/out %s/%s" % tuple(pages))
                if peers and have_qpdf:
                    m["qpdf-check"] = measure(["qpdf", "--check", path], slow_runs, a.timeout)
                    m["qpdf"] = measure(["qpdf", path, outp + ".qpdf"], slow_runs, a.timeout, outp + ".qpdf")
                if peers and have_mutool:
                    m["mutool"] = measure(["mutool", "clean", path, outp + ".mutool"], runs, a.timeout,
                                          outp + ".mutool")
                if not a.keep_outputs:
                    for o in (outp, outp + ".qpdf", outp + ".mutool"):
                        if os.path.exists(o):
                            os.unlink(o)
                results[(size, layout, damage)] = (n, m)

                def cell(k):
                    v = m.get(k)
                    s = fmt_t(v)
                    if v and v["runs"] != a.runs and v["t"] is not None:
                        s += " [%d]" % v["runs"]
                    return s

                def mem(k, mul):
                    v = m.get(k)
                    if not v:
                        return "-"
                    lim = mul * n + 64 * MiB
                    return "%.0f (%.0f) %s" % (v["rss"] / MiB, lim / MiB, "ok" if v["rss"] <= lim else "MISS")

                emit("| %s | %.0f | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    os.path.basename(path), n / MiB, cell("floor-scan"), cell("floor-copy"), cell("check"),
                    cell("fix"), cell("qpdf-check"), cell("qpdf"), cell("mutool"),
                    fmt_r(ratio(m.get("mutool"), m["fix"]), 2), fmt_r(ratio(m.get("qpdf"), m["fix"]), 10),
                    fmt_r(ratio(m.get("qpdf-check"), m["check"]), 200), mem("check", 1), mem("fix", 1.5),
                    "; ".join(notes)))

    # Growth from one size to the next of the same kind (target: 1 GiB within
    # 11x of 100 MiB: 1.1 times the size ratio, rounded).
    sizes = a.sizes.split(",")
    if len(sizes) > 1:
        emit("")
        emit("Growth between sizes (time ratio; size ratio in brackets; target <= 11x for 10x the bytes):")
        emit("")
        emit("| file kind | sizes | check | fix | floor-scan |")
        emit("|---|---|---|---|---|")
        for i in range(1, len(sizes)):
            s0, s1 = sizes[i - 1], sizes[i]
            for layout in a.layouts.split(","):
                for damage in a.damage.split(","):
                    r0, r1 = results.get((s0, layout, damage)), results.get((s1, layout, damage))
                    if not r0 or not r1:
                        continue
                    sr = r1[0] / r0[0]
                    cells = []
                    for k in ("check", "fix", "floor-scan"):
                        q = ratio(r1[1].get(k), r0[1].get(k))
                        cells.append("-" if q is None else "%.1fx%s" % (q, "" if q <= 1.1 * round(sr) else " MISS"))
                    emit("| %s-%s | %s->%s (%.1fx) | %s |" % (layout, damage, s0, s1, sr, " | ".join(cells)))
    emit("")
    emit("Load average %s at the end." % load_avg())
    if a.out:
        with open(a.out, "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
