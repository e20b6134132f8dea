#!/usr/bin/python3
"""Time the Python package's library calls from 1 and from N threads at once.

    bench/py_threads.py [--corpus DIR] [--threads 1,8] [--call check|fix]
                        [--seconds S] [--runs R] [--batch]

Each run takes the corpus's PDF files (every folder under DIR, as the Python
tests take them), repeated so that the one-thread run lasts about S seconds
(2 unless told), and hands them out one at a time to the threads, which
start together. The figure per thread count is the median wall time of R
runs (3), as files per second and as a speedup over one thread. Every
result is compared with the one-thread reference taken first: a speedup
with results that differ is no speedup, and the mismatches are counted and
printed (a library that keeps its report or error text in one place for all
threads gives them).

--call fix repairs each file instead, into a temporary folder (one output
file per thread, written over and over).

--batch also times quarvel.batch over the list (each file once) on N worker
processes and on N threads, checking and repairing into a temporary folder,
the median of at least 5 runs: what threads save on process starts and
pipes. The threads' results lines are compared with the processes' (the
seconds left out), and those that differ counted.

Target: 8 threads at least 3 times as fast as 1 on a machine with 8 cores
or more. The machine's core count and load average are printed with the
figures: they are only as good as the quiet of the machine.

The library is QUARVEL_LIBRARY, else build/libquarvel.so.0 of this tree;
the corpus is QUARVEL_CORPUS, else ../shared/corpus beside the tree.
"""
import argparse
import itertools
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "python"))
os.environ.setdefault("QUARVEL_LIBRARY", os.path.join(SOURCE, "build", "libquarvel.so.0"))

import quarvel  # noqa: E402
import quarvel.batch  # noqa: E402
from quarvel import _api, _results  # noqa: E402


def corpus_files(d):
    files = []
    for sub in sorted(os.listdir(d)):
        p = os.path.join(d, sub)
        if os.path.isdir(p):
            files += sorted(os.path.join(p, f) for f in os.listdir(p) if f.endswith(".pdf"))
    return files


def make_call(kind, scratch):
    """call(path, k) -> a result to compare: the report and error texts, or
    the repaired bytes or the error text."""
    if kind == "check":
        return lambda path, k: _api.check_raw(path)

    def fix(path, k):
        out = os.path.join(scratch, f"{k}.pdf")
        try:
            quarvel.fix(path, out)
        except quarvel.RepairError as e:
            return ("error", str(e))
        with open(out, "rb") as f:
            return ("bytes", f.read())
    return fix


def timed_run(call, work, n, want):
    """Wall seconds for n threads to take every path of work; mismatches
    with want (path -> result)."""
    counter = itertools.count()  # next() of a count is atomic under the interpreter lock
    start = threading.Barrier(n + 1)
    bad = [0] * n

    def one(k):
        start.wait()
        wrong = 0
        while True:
            i = next(counter)
            if i >= len(work):
                break
            if call(work[i], k) != want[work[i]]:
                wrong += 1
        bad[k] = wrong

    threads = [threading.Thread(target=one, args=(k,)) for k in range(n)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - t0, sum(bad)


def bench_calls(a, files, scratch):
    call = make_call(a.call, scratch)
    want = {f: call(f, "ref") for f in files}
    t0 = time.perf_counter()
    for f in files:
        call(f, "ref")
    one_pass = time.perf_counter() - t0
    repeat = max(1, round(a.seconds / max(one_pass, 1e-6)))
    work = files * repeat
    print(f"{a.call}: {len(files)} files x {repeat} = {len(work)} calls per run, "
          f"median of {a.runs} runs")
    print(f"{'threads':>7} {'seconds':>8} {'files/s':>9} {'speedup':>7} {'wrong':>6}")
    base = None
    figures = {}
    for n in a.threads:
        times, wrong = [], 0
        for _ in range(a.runs):
            secs, bad = timed_run(call, work, n, want)
            times.append(secs)
            wrong += bad
        med = statistics.median(times)
        base = base or med
        figures[n] = (base / med, wrong)
        print(f"{n:>7} {med:>8.3f} {len(work) / med:>9.0f} {base / med:>6.2f}x {wrong:>6}")
    return figures


def batch_lines(d):
    """{file: line} of a batch run in d, without the seconds, the repaired
    copy as its bytes."""
    out = {}
    for line in _results.read(os.path.join(d, "r.jsonl")):
        line.pop("seconds")
        if line["repaired"]:
            with open(line["repaired"], "rb") as f:
                line["repaired"] = f.read()
        out[line["file"]] = line
    return out


def bench_batch(a, files, scratch):
    runs = max(a.runs, 5)
    print(f"quarvel.batch, check and repair: {len(files)} files, median of {runs} runs")
    print(f"{'mode':>12} {'seconds':>8} {'files/s':>9} {'differ':>6}")
    for n in a.threads:
        lines = {}
        for mode in ("jobs", "threads"):
            times, differ = [], 0
            for r in range(runs):
                d = os.path.join(scratch, f"batch-{mode}-{n}-{r}")
                os.mkdir(d)
                t0 = time.perf_counter()
                quarvel.batch.run(files, results=os.path.join(d, "r.jsonl"),
                                  out_dir=os.path.join(d, "out"), progress=False, **{mode: n})
                times.append(time.perf_counter() - t0)
                got = batch_lines(d)
                want = lines.setdefault("jobs", got)
                differ += sum(got[f] != want[f] for f in want)
                shutil.rmtree(d)
            med = statistics.median(times)
            print(f"{mode + ' ' + str(n):>12} {med:>8.3f} {len(files) / med:>9.0f} {differ:>6}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--corpus", default=os.environ.get("QUARVEL_CORPUS")
                    or os.path.join(SOURCE, "..", "shared", "corpus"))
    ap.add_argument("--threads", default="1,8",
                    type=lambda s: [int(x) for x in s.split(",")], help="thread counts (first: the base)")
    ap.add_argument("--call", choices=("check", "fix"), default="check")
    ap.add_argument("--seconds", type=float, default=2.0, help="length of a one-thread run")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--batch", action="store_true", help="time quarvel.batch too")
    a = ap.parse_args()
    files = corpus_files(a.corpus)
    if not files:
        sys.exit(f"no PDF files under {a.corpus}")
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        cores = os.cpu_count()
    print(f"library {quarvel.library_path}; {cores} cores; load average "
          + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    scratch = tempfile.mkdtemp(prefix="quarvel-bench-")
    try:
        figures = bench_calls(a, files, scratch)
        if 8 in figures and a.threads[0] == 1:
            speedup, wrong = figures[8]
            met = speedup >= 3 and wrong == 0
            print(f"target 8 threads >= 3x one thread, same results: {'met' if met else 'not met'} "
                  f"({speedup:.2f}x, {wrong} wrong results)"
                  + ("" if cores >= 8 else f"; this machine has {cores} cores, fewer than 8"))
        if a.batch:
            bench_batch(a, files, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
