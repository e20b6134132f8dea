#!/usr/bin/env python3
"""Damage sweep: mutate real PDF files with a fixed seed, repair each with
`quarvel fix` and hold the result against qpdf, pdfinfo and mutool.

    bench/damage_sweep.py [-n 2000] [--seed 1] [-j 6] [--quarvel build/tools/quarvel]
                          [--corpus ../shared/corpus] [--kinds garbage,flip,...]
                          [--max-size 4000000] [--timeout 30]
                          [--out sweep.jsonl] [--keep DIR]
    bench/damage_sweep.py --make ID [--seed 1] ... -o FILE.pdf   # write one mutated file
    bench/damage_sweep.py --summary sweep.jsonl                 # summarize an earlier run

Sources are the corpus files (INDEX.tsv rows whose qpdf page count is a
number above zero, not encrypted) and examples/*.pdf. Mutated file ID is made
from the source and kind chosen by random.Random((seed, ID)), so any one file
can be made again with --make ID.

Kinds of damage:
  garbage    1-3 runs of 1-8 random bytes put between the entries of page
             dictionaries (before a key or before the closing >>)
  flip       1-8 bytes anywhere replaced by random bytes
  truncate   the file cut at a random point after the header
  endobj     one to three "endobj" keywords deleted
  endstream  one to three "endstream" keywords deleted
  xref       offsets in the cross-reference table (or the startxref number)
             replaced by wrong ones
  trailer    the trailer dictionary, the startxref line, or both removed

Per file it records: fix refused or written, time, output size; the output's
page count by pdfinfo and by qpdf (the pages of --json, as its tree walk
finds them), whether `qpdf --check` reads
it without errors, whether `quarvel check` calls it valid, whether a repair of
the output gives the same bytes; the mutated input's page count as qpdf
(--json pages) and mutool (`mutool pages`, after `mutool clean` when that
fails) recover it, and for the garbage kind
the pages and check of qpdf's own rewrite of the mutated input. The summary
lists the fault counts (zero-page repairs reported as success, outputs with
fewer pages than the peers, non-fixed-points, slow files, large outputs) with
the IDs of the files, so that each can be made again and reduced.
"""
import argparse
import collections
import concurrent.futures
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
KINDS = ["garbage", "flip", "truncate", "endobj", "endstream", "xref", "trailer"]
SLOW_S = 2.0
BIG_RATIO = 4.0  # "a few times the input size"
BIG_MIN = 65536  # small inputs may grow by a fixed amount (xref, trailer)


# ---------------------------------------------------------------- sources

def load_sources(corpus, max_size):
    srcs = []
    index = os.path.join(corpus, "INDEX.tsv")
    if os.path.exists(index):
        with open(index, encoding="utf-8") as f:
            head = f.readline().rstrip("\n").split("\t")
            for line in f:
                row = dict(zip(head, line.rstrip("\n").split("\t")))
                if "encrypted" in row.get("traits", ""):
                    continue
                if not row.get("pages", "").isdigit() or int(row["pages"]) == 0:
                    continue
                if int(row["size"]) > max_size:
                    continue
                clean = row.get("qpdf_check", "").startswith("exit 0")
                srcs.append((os.path.join(corpus, row["path"]), int(row["pages"]), clean))
    exdir = os.path.join(ROOT, "examples")
    for name in sorted(os.listdir(exdir)):
        if name.endswith(".pdf"):
            path = os.path.join(exdir, name)
            srcs.append((path, qpdf_npages(path), qpdf_check(path) == 0))
    return [s for s in srcs if s[1] and s[1] > 0]


# ---------------------------------------------------------------- mutations

WS = b" \t\r\n\f\0"
DELIM = b"()<>[]{}/%"


def skip_string(d, i):
    """i at "(": index after the matching ")" (nesting and escapes)."""
    depth, i, n = 0, i, len(d)
    while i < n:
        c = d[i]
        if c == 0x5C:
            i += 2
            continue
        if c == 0x28:
            depth += 1
        elif c == 0x29:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return n


def skip_value(d, i, depth=0):
    """One PDF value (or token) at i: index after it; None at ">>"/end."""
    n = len(d)
    while i < n and d[i] in WS:
        i += 1
    if i >= n or depth > 200:
        return None
    if d.startswith(b">>", i):
        return None
    c = d[i]
    if c == 0x28:
        return skip_string(d, i)
    if d.startswith(b"<<", i):
        return skip_dict(d, i + 2, depth + 1)
    if c == 0x3C:
        j = d.find(b">", i)
        return n if j < 0 else j + 1
    if c == 0x5B:
        i += 1
        while True:
            while i < n and d[i] in WS:
                i += 1
            if i >= n:
                return n
            if d[i] == 0x5D:
                return i + 1
            j = skip_value(d, i, depth + 1)
            if j is None:
                return i
            i = max(j, i + 1)
    if c == 0x2F:
        i += 1
    elif c in DELIM:
        return i + 1
    while i < n and d[i] not in WS and d[i] not in DELIM:
        i += 1
    return i


def skip_dict(d, i, depth=0):
    """i just after "<<": index after the matching ">>"."""
    n = len(d)
    while i < n:
        j = skip_value(d, i, depth)
        if j is None:
            while i < n and d[i] in WS:
                i += 1
            return min(n, i + 2)
        i = max(j, i + 1)
    return n


def dict_entry_starts(d, i):
    """i just after "<<": offsets where an entry starts and the ">>"."""
    out, n = [], len(d)
    while i < n:
        while i < n and d[i] in WS:
            i += 1
        out.append(i)
        if i >= n or d.startswith(b">>", i) or d[i] != 0x2F:
            break
        k = skip_value(d, i)  # key
        v = skip_value(d, k)  # value
        if v is None:
            break
        # "N G R" is one value
        m = re.match(rb"\s+\d+\s+R(?![^\s()<>\[\]{}/%])", d[v:v + 24])
        if m and re.fullmatch(rb"\s*\d+", d[k:v]):
            v += m.end()
        i = v
    return out


PAGE_RE = re.compile(rb"/Type\s*/Page(?![A-Za-z0-9])")
OBJ_RE = re.compile(rb"\d+\s+\d+\s+obj")


def page_dict_points(d):
    """Entry boundaries of every top-level page dictionary of the file."""
    points = []
    for m in PAGE_RE.finditer(d):
        head = None
        for h in OBJ_RE.finditer(d, max(0, m.start() - 4096), m.start()):
            head = h
        if head is None:
            continue
        o = d.find(b"<<", head.end(), m.start())
        if o < 0:
            continue
        starts = dict_entry_starts(d, o + 2)
        if len(starts) > 1:
            points.extend(starts[1:])
    return sorted(set(points))


def rand_bytes(rng, n):
    return bytes(rng.randrange(256) for _ in range(n))


def mut_garbage(d, rng):
    pts = page_dict_points(d)
    if not pts:
        return None
    chosen = sorted(rng.sample(pts, min(len(pts), rng.randint(1, 3))), reverse=True)
    for p in chosen:
        d = d[:p] + rand_bytes(rng, rng.randint(1, 8)) + b" " + d[p:]
    return d


def mut_flip(d, rng):
    d = bytearray(d)
    for _ in range(rng.randint(1, 8)):
        d[rng.randrange(len(d))] = rng.randrange(256)
    return bytes(d)


def mut_truncate(d, rng):
    if len(d) < 32:
        return None
    return d[:rng.randrange(16, len(d))]


def delete_keyword(word):
    def mut(d, rng):
        spots = [m.start() for m in re.finditer(word, d)]
        if not spots:
            return None
        for p in sorted(rng.sample(spots, min(len(spots), rng.randint(1, 3))), reverse=True):
            d = d[:p] + d[p + len(word):]
        return d
    return mut


XREF_ENTRY = re.compile(rb"(?<=[\r\n])(\d{10}) (\d{5}) n")


def mut_xref(d, rng):
    entries = list(XREF_ENTRY.finditer(d))
    if entries and rng.random() < 0.8:
        d = bytearray(d)
        for m in rng.sample(entries, min(len(entries), rng.randint(1, 5))):
            wrong = rng.choice([rng.randrange(len(d)), rng.randrange(10 ** 10),
                                int(m.group(1)) + rng.randint(-20, 20)])
            d[m.start(1):m.end(1)] = b"%010d" % max(0, wrong)
        return bytes(d)
    sx = list(re.finditer(rb"startxref\s+(\d+)", d))
    if not sx:
        return None
    m = sx[-1]
    wrong = rng.choice([0, rng.randrange(len(d)), len(d) + rng.randint(1, 10 ** 6),
                        int(m.group(1)) + rng.randint(-40, 40)])
    return d[:m.start(1)] + str(max(0, wrong)).encode() + d[m.end(1):]


def mut_trailer(d, rng):
    what = rng.choice(["trailer", "startxref", "both"])
    if what in ("trailer", "both"):
        ts = [m.start() for m in re.finditer(rb"trailer", d)]
        if ts:
            t = ts[-1]
            o = d.find(b"<<", t)
            end = skip_dict(d, o + 2) if 0 <= o < t + 64 else t + 7
            d = d[:t] + d[end:]
        elif what == "trailer":
            return None
    if what in ("startxref", "both"):
        sx = list(re.finditer(rb"startxref\s+\d+\s*", d))
        if sx:
            d = d[:sx[-1].start()] + d[sx[-1].end():]
        elif what == "startxref":
            return None
    return d


MUTATORS = {
    "garbage": mut_garbage,
    "flip": mut_flip,
    "truncate": mut_truncate,
    "endobj": delete_keyword(b"endobj"),
    "endstream": delete_keyword(b"endstream"),
    "xref": mut_xref,
    "trailer": mut_trailer,
}


def make_case(sources, kinds, seed, ident, cache):
    """(source path, source pages, kind, mutated bytes) of file ident."""
    rng = random.Random("%d/%d" % (seed, ident))
    kind = kinds[ident % len(kinds)]
    # Garbage goes into files that qpdf reads clean, so that "kept whole"
    # (all pages, qpdf --check clean) measures the damage and nothing else.
    pool = [s for s in sources if s[2]] if kind == "garbage" else sources
    for _ in range(50):
        path, pages, _ = rng.choice(pool)
        if path not in cache:
            with open(path, "rb") as f:
                cache[path] = f.read()
        out = MUTATORS[kind](cache[path], rng)
        if out is not None and out != cache[path]:
            return path, pages, kind, out
    return None


# ---------------------------------------------------------------- tools

def run(cmd, timeout):
    t = time.monotonic()
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return p.returncode, p.stdout, p.stderr, time.monotonic() - t
    except subprocess.TimeoutExpired:
        return "timeout", b"", b"", time.monotonic() - t


def qpdf_npages(path, timeout=30):
    """Pages qpdf finds walking the tree (--show-npages only prints the
    root's /Count, which a damaged file may get wrong)."""
    rc, out, _, _ = run(["qpdf", "--json=2", "--json-key=pages", path], timeout)
    try:
        return len(json.loads(out)["pages"])
    except (ValueError, KeyError, TypeError):
        return None


def pdfinfo_pages(path, timeout=30):
    rc, out, _, _ = run(["pdfinfo", path], timeout)
    m = re.search(rb"^Pages:\s+(\d+)", out, re.M)
    return int(m.group(1)) if rc == 0 and m else None


def mutool_pages(path, timeout=30):
    if not shutil.which("mutool"):
        return None
    n = mutool_walk(path, timeout)
    if n is not None:
        return n
    # pages gives up on some files that clean still rebuilds
    clean = path + ".mutool.pdf"
    rc, _, _, _ = run(["mutool", "clean", path, clean], timeout)
    if rc != 0 or not os.path.exists(clean):
        return None
    n = mutool_walk(clean, timeout)
    os.unlink(clean)
    return n


def mutool_walk(path, timeout):
    """Pages that `mutool pages` can load (its page count is the /Count)."""
    rc, out, _, _ = run(["mutool", "pages", path], timeout)
    if rc == "timeout" or b"<page " not in out:
        return None
    return out.count(b"<page pagenum=") - out.count(b"Failed to gather")


def qpdf_check(path, timeout=60):
    """0 no errors or warnings, 3 warnings, 2 errors."""
    rc, _, _, _ = run(["qpdf", "--check", path], timeout)
    return rc


# ---------------------------------------------------------------- one case

def measure(args, sources, kinds, cache, ident):
    case = make_case(sources, kinds, args.seed, ident, cache)
    if case is None:
        return None
    src, src_pages, kind, data = case
    tmp = tempfile.mkdtemp(prefix="sweep%d-" % ident)
    try:
        inp = os.path.join(tmp, "in.pdf")
        out = os.path.join(tmp, "out.pdf")
        out2 = os.path.join(tmp, "out2.pdf")
        with open(inp, "wb") as f:
            f.write(data)
        r = {"id": ident, "kind": kind, "src": os.path.relpath(src, args.corpus)
             if src.startswith(args.corpus) else os.path.relpath(src, ROOT),
             "src_pages": src_pages, "in_size": len(data)}
        r["in_qpdf"] = qpdf_npages(inp, args.timeout)
        r["in_mutool"] = mutool_pages(inp, args.timeout)
        rc, _, _, dt = run([args.quarvel, "check", inp], args.timeout)
        r["check_in_s"] = round(dt, 3)
        r["check_in_rc"] = rc
        rc, _, err, dt = run([args.quarvel, "fix", "-j", "1", inp, out], args.timeout)
        r["fix_rc"], r["fix_s"] = rc, round(dt, 3)
        r["written"] = rc == 0 and os.path.exists(out)
        if rc != 0:
            r["fix_err"] = err.decode("utf-8", "replace").replace(inp, "IN")[-300:]
        r["in_page_dicts"] = len(PAGE_RE.findall(data))
        if r["written"]:
            r["out_size"] = os.path.getsize(out)
            r["out_qpdf"] = qpdf_npages(out, args.timeout)
            r["out_pdfinfo"] = pdfinfo_pages(out, args.timeout)
            r["out_qpdf_check"] = qpdf_check(out, args.timeout)
            rc, rep, _, _ = run([args.quarvel, "check", "--json", out], args.timeout)
            try:
                rep = json.loads(rep.decode("utf-8", "replace").splitlines()[0])
                rep = rep.get("report", rep)
                r["out_valid"] = bool(rep.get("valid"))
                if not r["out_valid"]:
                    r["out_issues"] = rep.get("issues", [])[:5]
            except (ValueError, IndexError, AttributeError):
                r["out_valid"] = None
            rc, _, _, _ = run([args.quarvel, "fix", "-j", "1", out, out2], args.timeout)
            if rc != 0 or not os.path.exists(out2):
                r["fixed_point"] = "refused"
            else:
                with open(out, "rb") as a, open(out2, "rb") as b:
                    r["fixed_point"] = a.read() == b.read()
        if kind == "garbage":
            qout = os.path.join(tmp, "qpdf.pdf")
            rc, _, _, _ = run(["qpdf", inp, qout], args.timeout)
            if rc in (0, 3) and os.path.exists(qout):
                r["qpdf_rw_pages"] = qpdf_npages(qout, args.timeout)
                r["qpdf_rw_check"] = qpdf_check(qout, args.timeout)
            else:
                r["qpdf_rw_pages"] = None
        classify(r)
        if args.keep and r["faults"]:
            os.makedirs(args.keep, exist_ok=True)
            shutil.copy(inp, os.path.join(args.keep, "%05d-%s.pdf" % (ident, kind)))
        return r
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def out_pages(r):
    """Pages of the repaired output as qpdf reads it (0 when unreadable)."""
    if not r.get("written"):
        return None
    return r.get("out_qpdf") or 0


def classify(r):
    f = []
    peers = max(r.get("in_qpdf") or 0, r.get("in_mutool") or 0)
    op = out_pages(r)
    if r.get("written"):
        # no page kept, written as a success: peers find pages in the input,
        # or at least page dictionaries are still there to be kept
        if op == 0 and peers > 0:
            f.append("zero_page_success")
        elif op == 0 and r.get("in_page_dicts"):
            f.append("zero_page_success_dicts")
        if r.get("out_pdfinfo") and not r.get("out_qpdf"):
            f.append("pdfinfo_pages_qpdf_none")
        if r.get("in_qpdf") and op < r["in_qpdf"]:
            f.append("fewer_than_qpdf")
        if r.get("in_mutool") and op < r["in_mutool"]:
            f.append("fewer_than_mutool")
        if r.get("out_qpdf_check") not in (0, 3):
            f.append("qpdf_errors")
        if r.get("out_valid") is False:
            f.append("check_not_valid")
        if r.get("fixed_point") is not True:
            f.append("not_fixed_point")
        if r.get("out_size", 0) > max(BIG_RATIO * r["in_size"], BIG_MIN):
            f.append("big_output")
        if op and r["src_pages"] and op > r["src_pages"] and op > peers:
            f.append("more_pages")
    elif peers > 0:
        f.append("refused_peers_read")
    if r.get("fix_rc") == "timeout" or r.get("fix_s", 0) > SLOW_S or \
            r.get("check_in_rc") == "timeout" or r.get("check_in_s", 0) > SLOW_S:
        f.append("slow")
    if r.get("fix_rc") not in (0, 1):
        f.append("fix_crash")
    r["faults"] = f
    if r["kind"] == "garbage":
        r["whole"] = bool(r.get("written") and op == r["src_pages"]
                          and r.get("out_qpdf_check") == 0)
        r["qpdf_whole"] = bool(r.get("qpdf_rw_pages") == r["src_pages"]
                               and r.get("qpdf_rw_check") == 0)


# ---------------------------------------------------------------- summary

def summarize(recs, out=sys.stdout):
    p = lambda *a: print(*a, file=out)
    n = len(recs)
    written = sum(1 for r in recs if r.get("written"))
    p("files: %d, written: %d, refused: %d" % (n, written, n - written))
    byk = collections.defaultdict(list)
    for r in recs:
        byk[r["kind"]].append(r)
    p("\nper kind: files / written / refused / fewer pages than qpdf / than mutool / "
      "not fixed point / quarvel check not valid / qpdf errors on output")
    for k in KINDS:
        rs = byk.get(k)
        if not rs:
            continue
        c = lambda name: sum(1 for r in rs if name in r["faults"])
        p("  %-10s %5d %5d %5d %5d %5d %5d %5d %5d" % (
            k, len(rs), sum(1 for r in rs if r.get("written")),
            sum(1 for r in rs if not r.get("written")), c("fewer_than_qpdf"),
            c("fewer_than_mutool"), c("not_fixed_point"), c("check_not_valid"),
            c("qpdf_errors")))
    p("\nfaults (count: first IDs):")
    names = ["zero_page_success", "zero_page_success_dicts", "pdfinfo_pages_qpdf_none", "fewer_than_qpdf", "fewer_than_mutool", "refused_peers_read",
             "qpdf_errors", "check_not_valid", "not_fixed_point", "slow", "big_output",
             "more_pages", "fix_crash"]
    for name in names:
        ids = [r["id"] for r in recs if name in r["faults"]]
        p("  %-20s %5d  %s" % (name, len(ids), " ".join(map(str, ids[:12]))))
    fp = [r for r in recs if r.get("written")]
    lost_q = sum(max(0, (r.get("in_qpdf") or 0) - out_pages(r)) for r in fp)
    lost_m = sum(max(0, (r.get("in_mutool") or 0) - out_pages(r)) for r in fp)
    p("\npages short of qpdf's reading of the input, over written outputs: %d; of mutool's: %d" % (
        lost_q, lost_m))
    p("fixed points: %d of %d written (%d refused on the second repair)" % (
        sum(1 for r in fp if r.get("fixed_point") is True), len(fp),
        sum(1 for r in fp if r.get("fixed_point") == "refused")))
    p("quarvel check valid on output: %d of %d" % (sum(1 for r in fp if r.get("out_valid")), len(fp)))
    ts = sorted(r.get("fix_s", 0) for r in recs)
    if ts:
        p("fix time: median %.3f s, max %.3f s" % (ts[len(ts) // 2], ts[-1]))
    g = byk.get("garbage", [])
    if g:
        w = sum(1 for r in g if r["whole"])
        qw = sum(1 for r in g if r["qpdf_whole"])
        ap = sum(1 for r in g if r.get("written") and out_pages(r) == r["src_pages"])
        qap = sum(1 for r in g if r.get("qpdf_rw_pages") == r["src_pages"])
        p("\ngarbage in page dictionaries: all pages kept: quarvel %d, qpdf rewrite %d of %d" % (
            ap, qap, len(g)))
        p("garbage in page dictionaries: kept whole (all pages, qpdf --check clean): "
          "quarvel %d of %d (%.1f %%), qpdf rewrite %d of %d (%.1f %%)" % (
              w, len(g), 100.0 * w / len(g), qw, len(g), 100.0 * qw / len(g)))
    errs = collections.Counter()
    for r in recs:
        if not r.get("written") and r.get("fix_err"):
            errs[re.sub(r"\d+", "N", r["fix_err"].strip().splitlines()[-1])[:100]] += 1
    if errs:
        p("\nrefusal messages:")
        for m, c in errs.most_common(12):
            p("  %5d  %s" % (c, m))
    issues = collections.Counter()
    for r in fp:
        for i in r.get("out_issues", []):
            issues[re.sub(r"\d+", "N", i)] += 1
    if issues:
        p("\nquarvel check issues on outputs:")
        for m, c in issues.most_common(12):
            p("  %5d  %s" % (c, m))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("-n", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("-j", type=int, default=6)
    ap.add_argument("--quarvel", default=os.path.join(ROOT, "build", "tools", "quarvel"))
    ap.add_argument("--corpus", default=os.path.normpath(os.path.join(ROOT, "..", "shared", "corpus")))
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--max-size", type=int, default=4000000)
    ap.add_argument("--timeout", type=float, default=30)
    ap.add_argument("--out", help="write one JSON line per file here")
    ap.add_argument("--keep", help="copy mutated inputs with a fault into this folder")
    ap.add_argument("--make", type=int, metavar="ID", help="write mutated file ID to -o and stop")
    ap.add_argument("-o", help="output file of --make")
    ap.add_argument("--summary", metavar="JSONL", help="summarize an earlier run and stop")
    args = ap.parse_args()
    args.corpus = os.path.abspath(args.corpus)
    if args.summary:
        with open(args.summary) as f:
            summarize([json.loads(l) for l in f if l.strip()])
        return
    kinds = [k for k in args.kinds.split(",") if k]
    for k in kinds:
        if k not in MUTATORS:
            sys.exit("unknown kind %s" % k)
    sources = load_sources(args.corpus, args.max_size)
    cache = {}
    if args.make is not None:
        case = make_case(sources, kinds, args.seed, args.make, cache)
        if case is None or not args.o:
            sys.exit("no case or no -o")
        with open(args.o, "wb") as f:
            f.write(case[3])
        print("%s from %s (%d pages)" % (case[2], case[0], case[1]))
        return
    print("%d sources, %d files, seed %d, kinds %s" % (len(sources), args.n, args.seed, ",".join(kinds)),
          file=sys.stderr)
    t0 = time.monotonic()
    recs = []
    outf = open(args.out, "w") if args.out else None
    with concurrent.futures.ThreadPoolExecutor(args.j) as pool:
        futs = []
        futs = [pool.submit(measure, args, sources, kinds, cache, ident) for ident in range(args.n)]
        for i, fu in enumerate(concurrent.futures.as_completed(futs)):
            r = fu.result()
            if r is None:
                continue
            recs.append(r)
            if outf:
                outf.write(json.dumps(r) + "\n")
            if (i + 1) % 200 == 0:
                print("  %d done, %.0f s" % (i + 1, time.monotonic() - t0), file=sys.stderr)
    if outf:
        outf.close()
    recs.sort(key=lambda r: r["id"])
    summarize(recs)
    print("\n%.0f s" % (time.monotonic() - t0))


if __name__ == "__main__":
    main()
