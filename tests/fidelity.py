#!/usr/bin/env python3
"""A valid document comes back as the same document, and checks valid.

For every PDF under the corpus folder that `qpdf --check` finds clean (and
that is not encrypted), repair it with `quarvel fix` and compare input and
output as documents: qpdf's JSON dump of each (--json=2, stream data inline
and decoded as far as qpdf decodes it), walked in parallel from the
trailer's /Root and /Info. References are followed in both files at once,
so renumbering does not matter. Strings compare as qpdf gives them (text or
bytes), numbers by value, names and booleans exactly, stream data as the
decoded bytes. A dictionary entry whose value is null is the same as a
missing entry, and so is a reference to an object that does not exist.

Differences that are the repair's job are allowed, each with its reason:
  - /Length of a stream (the repair measures the data);
  - /Count of a page-tree node whose input /Count disagrees with its /Kids;
  - a /MediaBox added to a page where neither the page nor an ancestor
    had one (the repair gives such pages a default).

Second part: `quarvel check` reports valid on every such file, except the
files in CHECK_EXCEPTIONS with their reason; and even those may report
only the kinds of issue a valid file can have: "dangling ref" to an
object the file lacks, an object-stream member beyond the member limit,
and "no pages found" on a document without pages.

Third part: every other corpus file that `quarvel check` reports valid is
repaired into the same document too, and qpdf finds no error in its
structure (errors inside stream data, which the checker does not decode,
aside); the files in VALID_EXCEPTIONS are known not to be yet, each with
its cause, and must keep failing so that a mend is noticed.

  tests/fidelity.py --tool build/tools/quarvel [--corpus DIR] [--jobs N]
                    [--only SUBSTR] [--verbose]

Exit 0 when every file (outside FIDELITY_EXCEPTIONS) comes back the same
and checks valid; 1 otherwise; 77 when qpdf or the corpus is missing.
"""
import argparse
import base64
import concurrent.futures
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

# Files whose repair may differ from the input, with the reason.
FIDELITY_EXCEPTIONS = {
    "qpdf/gen1.pdf": "an update frees object 8 and reuses it at generation 1 while a page still names "
                     "8 0 R; one cross-reference table holds one generation per number, so the stale "
                     "reference reads as null (qpdf still shows the freed array)",
}

# Files that `quarvel check` may report as not valid, with the reason.
CHECK_EXCEPTIONS = {
    "pdfium/named_dests_old_style.pdf": "names object 999, which the file does not have",
    "pdfium/unsupported_feature.pdf": "its font dictionary names object 15, which the file does not have",
    "qpdf/many-nulls.pdf": "object 4, two megabytes of nulls in its object stream, is longer than a member may "
                           "be (1 MiB): it is not read, and the references to it dangle",
    "qpdf/c-empty.pdf": "a document without pages",
    "qpdf/empty.pdf": "a document without pages",
}
# The only issues a valid file may have: a reference to an object it lacks
# or that cannot be read, an object-stream member that cannot be read, and
# no page in a document that has none.
ALLOWED_ON_VALID = ("dangling ref ", "object stream obj ", "no pages found")

# Files outside the qpdf-clean set that `quarvel check` reports valid while
# the repair changes them, or qpdf finds errors in them, with the cause.
VALID_EXCEPTIONS = {
}

MAX_DIFFS = 8          # differences kept per file for the report
MAX_DEPTH = 400        # nesting followed before giving up on a branch


def run(cmd, timeout=120):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def qpdf_clean(path):
    """True when qpdf --check finds nothing to say about the file."""
    try:
        rc, out, _ = run(["qpdf", "--check", path], timeout=60)
    except subprocess.TimeoutExpired:
        return False
    if rc != 0:
        return False
    return b"File is not encrypted" in out


def qpdf_json(path):
    rc, out, err = run(["qpdf", "--json=2", "--json-stream-data=inline",
                        "--decode-level=generalized", path], timeout=300)
    if rc not in (0, 3):
        raise RuntimeError("qpdf --json failed on %s: %s"
                           % (path, err.decode("utf-8", "replace")[:200]))
    return json.loads(out)


class Doc:
    """The objects of one qpdf JSON dump, by reference text."""

    def __init__(self, dump):
        objs = dump["qpdf"][1]
        self.trailer = objs.get("trailer", {}).get("value", {})
        self.objs = {}
        for k, v in objs.items():
            if k.startswith("obj:"):
                self.objs[k[4:]] = v

    def resolve(self, ref):
        """The object a reference names: ('value', v), ('stream', s) or None."""
        o = self.objs.get(ref)
        if o is None:
            return None
        if "stream" in o:
            return ("stream", o["stream"])
        return ("value", o.get("value"))


def is_ref(v):
    if not isinstance(v, str) or not v.endswith(" R"):
        return False
    parts = v.split(" ")
    return len(parts) == 3 and parts[0].isdigit() and parts[1].isdigit()


def same_number(a, b):
    if a == b:
        return True
    return math.isclose(float(a), float(b), rel_tol=1e-9, abs_tol=1e-9)


class Walk:
    """Compares two documents from their roots; collects differences."""

    def __init__(self, a, b):
        self.a, self.b = a, b
        self.seen = set()
        self.diffs = []
        self.count_ok = set()    # input refs whose /Count disagrees with /Kids
        self.pages_without_box = set()

    def diff(self, path, what):
        if len(self.diffs) < MAX_DIFFS:
            self.diffs.append("%s: %s" % (path, what))
        else:
            self.diffs.append(None)

    def deref(self, doc, v):
        """A direct value for v: references resolved (None when missing)."""
        if is_ref(v):
            r = doc.resolve(v)
            if r is None:
                return ("value", None)
            return r
        return ("value", v)

    def compare(self, va, vb, path, depth=0):
        if depth > MAX_DEPTH:
            return
        if is_ref(va) or is_ref(vb):
            key = (va if is_ref(va) else None, vb if is_ref(vb) else None,
                   None if is_ref(va) else json.dumps(va, sort_keys=True),
                   None if is_ref(vb) else json.dumps(vb, sort_keys=True))
            if key in self.seen:
                return
            self.seen.add(key)
        ka, xa = self.deref(self.a, va)
        kb, xb = self.deref(self.b, vb)
        if ka != kb:
            self.diff(path, "%s in the input, %s in the output" % (ka, kb))
            return
        if ka == "stream":
            self.compare_dict(xa.get("dict", {}), xb.get("dict", {}), path,
                              depth, stream=True, ref=va)
            da, db = xa.get("data"), xb.get("data")
            if da != db:
                la = len(base64.b64decode(da)) if da else 0
                lb = len(base64.b64decode(db)) if db else 0
                self.diff(path, "stream data differs (%d bytes in, %d out)"
                          % (la, lb))
            return
        self.compare_value(xa, xb, path, depth, ref=va)

    def compare_value(self, xa, xb, path, depth, ref=None):
        if isinstance(xa, dict) and isinstance(xb, dict):
            self.compare_dict(xa, xb, path, depth, ref=ref)
        elif isinstance(xa, list) and isinstance(xb, list):
            if len(xa) != len(xb):
                self.diff(path, "array of %d in the input, %d in the output"
                          % (len(xa), len(xb)))
                return
            for i, (ea, eb) in enumerate(zip(xa, xb)):
                self.compare(ea, eb, "%s[%d]" % (path, i), depth + 1)
        elif isinstance(xa, bool) or isinstance(xb, bool):
            if xa is not xb:
                self.diff(path, "%r in the input, %r in the output" % (xa, xb))
        elif isinstance(xa, (int, float)) and isinstance(xb, (int, float)):
            if not same_number(xa, xb):
                self.diff(path, "%r in the input, %r in the output" % (xa, xb))
        elif xa != xb:
            self.diff(path, "%s in the input, %s in the output"
                      % (short(xa), short(xb)))

    def compare_dict(self, da, db, path, depth, stream=False, ref=None):
        keys = set(k for k, v in da.items() if not self.is_null(self.a, v))
        keys |= set(k for k, v in db.items() if not self.is_null(self.b, v))
        for k in sorted(keys):
            if stream and k == "/Length":
                continue
            if k == "/Count" and self.count_disagrees(da):
                continue
            if k == "/MediaBox" and k not in da and self.no_box(da):
                continue
            self.compare(da.get(k), db.get(k), path + k, depth + 1)

    def is_null(self, doc, v):
        if v is None:
            return True
        if is_ref(v):
            r = doc.resolve(v)
            return r is None or (r[0] == "value" and r[1] is None)
        return False

    def leaves(self, node, seen):
        """Page count under a page-tree node of the input, by its /Kids."""
        kids = self.deref(self.a, node.get("/Kids"))[1]
        if not isinstance(kids, list):
            return 0
        n = 0
        for k in kids:
            if is_ref(k):
                if k in seen:
                    continue
                seen.add(k)
            kind, kv = self.deref(self.a, k)
            if not isinstance(kv, dict):
                continue
            if kv.get("/Type") == "/Pages" or "/Kids" in kv:
                n += self.leaves(kv, seen)
            else:
                n += 1
        return n

    def count_disagrees(self, node):
        if "/Kids" not in node:
            return False
        count = self.deref(self.a, node.get("/Count"))[1]
        return count != self.leaves(node, set())

    def no_box(self, node):
        """True when neither the page nor an ancestor has a /MediaBox."""
        seen = 0
        while isinstance(node, dict) and seen < 64:
            if "/MediaBox" in node and not self.is_null(self.a,
                                                        node["/MediaBox"]):
                return False
            node = self.deref(self.a, node.get("/Parent"))[1]
            seen += 1
        return True


def short(v):
    s = json.dumps(v)
    return s if len(s) <= 80 else s[:77] + "..."


def compare_docs(a, b):
    w = Walk(a, b)
    for key in ("/Root", "/Info"):
        w.compare(a.trailer.get(key), b.trailer.get(key), key)
    diffs = [d for d in w.diffs if d is not None]
    more = len(w.diffs) - len(diffs)
    if more:
        diffs.append("... %d more" % more)
    return diffs


def one_file(tool, corpus, rel, tmp):
    """(rel, clean, fix_error, diffs, check_report) for one corpus file."""
    path = os.path.join(corpus, rel)
    if not qpdf_clean(path):
        return valid_file(tool, path, rel, tmp)
    try:
        before = Doc(qpdf_json(path))
    except (RuntimeError, ValueError, subprocess.TimeoutExpired):
        return rel, False, None, None, None   # qpdf cannot dump it either
    out = os.path.join(tmp, rel.replace("/", "_"))
    rc, _, err = run([tool, "fix", path, out], timeout=300)
    if rc != 0:
        return rel, True, err.decode("utf-8", "replace").strip(), None, None
    try:
        diffs = compare_docs(before, Doc(qpdf_json(out)))
    except (RuntimeError, ValueError, subprocess.TimeoutExpired) as e:
        diffs = ["cannot compare: %s" % e]
    rc, rep, _ = run([tool, "check", path], timeout=300)
    try:
        report = json.loads(rep)
    except ValueError:
        report = {"valid": False, "issues": ["no report"]}
    os.unlink(out)
    return rel, True, None, diffs, report


def qpdf_structure_errors(path):
    """qpdf's errors about the file's structure: its ERROR lines and a
    message that it cannot open the file, not errors inside stream data."""
    try:
        _, out, err = run(["qpdf", "--check", path], timeout=60)
    except subprocess.TimeoutExpired:
        return ["qpdf --check timed out"]
    errors = []
    for line in (out + err).decode("utf-8", "replace").splitlines():
        if "decoding content stream" in line or "decoding stream data" in line:
            continue
        if line.startswith("ERROR"):
            errors.append(line)
        elif line.startswith("qpdf: ") and not line.endswith(("operation succeeded with warnings",
                                                              "errors detected")):
            errors.append(line)
    return errors


def valid_file(tool, path, rel, tmp):
    """For a file outside the clean set: (rel, "valid", fix_error, diffs,
    report) when quarvel checks it valid, else (rel, False, ...)."""
    rc, rep, _ = run([tool, "check", path], timeout=300)
    try:
        report = json.loads(rep)
    except ValueError:
        return rel, False, None, None, None
    if not report.get("valid"):
        return rel, False, None, None, None
    out = os.path.join(tmp, rel.replace("/", "_"))
    rc, _, err = run([tool, "fix", path, out], timeout=300)
    if rc != 0:
        return rel, "valid", err.decode("utf-8", "replace").strip(), None, report
    diffs = ["qpdf: " + e for e in qpdf_structure_errors(path)]
    try:
        diffs += compare_docs(Doc(qpdf_json(path)), Doc(qpdf_json(out)))
    except (RuntimeError, ValueError, subprocess.TimeoutExpired) as e:
        diffs.append("cannot compare: %s" % str(e)[:300])
    os.unlink(out)
    return rel, "valid", None, diffs, report


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--tool", required=True)
    ap.add_argument("--corpus",
                    default=os.path.join(here, "..", "..", "shared", "corpus"))
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--only", default="")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    if shutil.which("qpdf") is None:
        print("fidelity: qpdf is not installed; skipped")
        return 77
    if not os.path.isdir(args.corpus):
        print("fidelity: no corpus at %s; skipped" % args.corpus)
        return 77
    files = []
    for d, _, names in os.walk(args.corpus):
        for n in names:
            if n.endswith(".pdf"):
                rel = os.path.relpath(os.path.join(d, n), args.corpus)
                if args.only in rel:
                    files.append(rel)
    files.sort()

    results = []
    with tempfile.TemporaryDirectory() as tmp, \
            concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futs = [pool.submit(one_file, args.tool, args.corpus, f, tmp)
                for f in files]
        for f in futs:
            results.append(f.result())

    clean = same = valid = 0
    others = others_same = 0
    failures = []
    for rel, is_clean, fix_err, diffs, report in results:
        if is_clean == "valid":
            others += 1
            bad = ("repair refused: " + fix_err) if fix_err is not None else \
                "\n    ".join(diffs) if diffs else None
            if rel in VALID_EXCEPTIONS:
                if bad is None:
                    failures.append("%s: checks valid and comes back the same now: take it off "
                                    "VALID_EXCEPTIONS (%s)" % (rel, VALID_EXCEPTIONS[rel]))
                elif args.verbose:
                    print("%s: differs (listed: %s)" % (rel, VALID_EXCEPTIONS[rel]))
            elif bad is not None:
                failures.append("%s: checks valid, but not the same document after repair\n    %s"
                                % (rel, bad))
            if bad is None:
                others_same += 1
            continue
        if not is_clean:
            continue
        clean += 1
        if fix_err is not None:
            what = "repair refused: " + fix_err
            if rel not in FIDELITY_EXCEPTIONS:
                failures.append("%s: %s" % (rel, what))
            continue
        if not diffs:
            same += 1
        elif rel not in FIDELITY_EXCEPTIONS:
            failures.append("%s: not the same document\n    %s"
                            % (rel, "\n    ".join(diffs)))
        elif args.verbose:
            print("%s: differs (listed: %s)" % (rel, FIDELITY_EXCEPTIONS[rel]))
        issues = report.get("issues", [])
        if report.get("valid"):
            valid += 1
            if rel in CHECK_EXCEPTIONS and not args.only:
                failures.append("%s: checks valid now: take it off CHECK_EXCEPTIONS" % rel)
        elif rel not in CHECK_EXCEPTIONS:
            failures.append("%s: checked not valid: %s" % (rel, ", ".join(issues)))
        else:
            other = [i for i in issues if not i.startswith(ALLOWED_ON_VALID)]
            if other:
                failures.append("%s: checked not valid with issues beyond its reason (%s): %s"
                                % (rel, CHECK_EXCEPTIONS[rel], ", ".join(other)))
    for f in failures:
        print(f)
    for rel in FIDELITY_EXCEPTIONS:
        if not any(r[0] == rel and r[1] for r in results) and not args.only:
            print("%s: listed as an exception but not a clean corpus file"
                  % rel)
    for rel in VALID_EXCEPTIONS:
        if not any(r[0] == rel and r[1] == "valid" for r in results) and not args.only:
            failures.append("%s: listed in VALID_EXCEPTIONS but does not check valid: take it off" % rel)
            print(failures[-1])
    print("fidelity: %d of %d clean files come back the same; "
          "%d check valid; %d of %d other files that check valid come back the same"
          % (same, clean, valid, others_same, others))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
