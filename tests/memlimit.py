#!/usr/bin/env python3
"""Under an address-space limit (ulimit -v) the program gives the answer it
gives without one, or "out of memory": never another report, another
output file or another refusal.

A few large files are made here: fifty thousand small objects behind one
cross-reference table; a document whose page was replaced by an
incremental update, padded with many objects (a repair that could not read
the chain would keep the old page); an object stream of many members. Each
is checked and repaired once without a limit, then under each of a series
of limits from a few megabytes (where nothing fits) to where everything
does. Every run must end (a run that does not end within RUN_GUARD seconds
is a failure: the fallbacks of a short memory must not turn quadratic).

  tests/memlimit.py --tool build/tools/quarvel

Exit 0 when every run gives the same answer or "out of memory", 1
otherwise.
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import zlib

# Limits in KiB, as ulimit -v takes them.
LIMITS_KIB = [6000, 8000, 10000, 12000, 16000, 20000, 24000, 32000, 48000, 64000, 96000]
RUN_GUARD = 60


class Builder:
    def __init__(self):
        self.parts = [b"%PDF-1.4\n"]
        self.pos = len(self.parts[0])
        self.offs = {}

    def obj(self, num, body):
        s = b"%d 0 obj\n%s\nendobj\n" % (num, body)
        self.offs[num] = self.pos
        self.parts.append(s)
        self.pos += len(s)

    def xref(self, trailer, first=0, last=None):
        x = self.pos
        last = max(self.offs) if last is None else last
        lines = [b"xref\n%d %d\n" % (first, last + 1 - first)]
        for n in range(first, last + 1):
            if n in self.offs:
                lines.append(b"%010d 00000 n \n" % self.offs[n])
            else:
                lines.append(b"0000000000 65535 f \n" if n == 0 else b"0000000000 00000 f \n")
        tail = b"".join(lines) + b"trailer\n<<%s>>\nstartxref\n%d\n%%%%EOF\n" % (trailer, x)
        self.parts.append(tail)
        self.pos += len(tail)
        return x

    def data(self):
        return b"".join(self.parts)


def page_tree(b, extra=b""):
    b.obj(1, b"<</Type /Catalog /Pages 2 0 R>>")
    b.obj(2, b"<</Type /Pages /Kids [3 0 R] /Count 1>>")
    b.obj(3, b"<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots 4 0 R" + extra + b">>")


def many_objects(n):
    b = Builder()
    page_tree(b)
    b.obj(4, b"[" + b" ".join(b"%d 0 R" % i for i in range(5, 5 + n)) + b"]")
    for i in range(5, 5 + n):
        b.obj(i, b"<</Type /Annot /Subtype /Text /Rect [0 0 10 10] /Contents (note %d)>>" % i)
    b.xref(b"/Size %d /Root 1 0 R" % (5 + n))
    return b.data()


def updated(n):
    b = Builder()
    page_tree(b, b" /Rotate 0")
    b.obj(4, b"[" + b" ".join(b"%d 0 R" % i for i in range(5, 5 + n)) + b"]")
    for i in range(5, 5 + n):
        b.obj(i, b"<</Type /Annot /Subtype /Text /Rect [0 0 10 10] /Contents (old %d)>>" % i)
    first = b.xref(b"/Size %d /Root 1 0 R" % (5 + n))
    b.offs = {}
    b.obj(3, b"<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots 4 0 R /Rotate 90>>")
    b.xref(b"/Size %d /Root 1 0 R /Prev %d" % (5 + n, first), first=3, last=3)
    return b.data()


def object_stream(n):
    index, members = [], []
    at = 0
    for i in range(n):
        num = 2 if i == 0 else 10 + i
        m = b"<</Type /Pages /Kids [3 0 R] /Count 1>>" if i == 0 else b"<</M %d>>" % i
        index.append(b"%d %d" % (num, at))
        members.append(m)
        at += len(m) + 1
    head = b" ".join(index) + b" "
    comp = zlib.compress(head + b" ".join(members) + b" ")
    b = Builder()
    b.obj(1, b"<</Type /Catalog /Pages 2 0 R>>")
    b.obj(3, b"<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>>")
    b.obj(7, b"<</Type /ObjStm /N %d /First %d /Filter /FlateDecode /Length %d>>\nstream\n" % (n, len(head), len(comp))
          + comp + b"\nendstream")
    b.xref(b"/Size 8 /Root 1 0 R")
    return b.data()


def run(cmd, limit_kib):
    def limit():
        if limit_kib:
            resource.setrlimit(resource.RLIMIT_AS, (limit_kib * 1024, limit_kib * 1024))
    try:
        p = subprocess.run(cmd, capture_output=True, preexec_fn=limit, timeout=RUN_GUARD)
    except subprocess.TimeoutExpired:
        return None
    return p.returncode, p.stdout, p.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    args = ap.parse_args()
    faults = []
    runs = 0
    with tempfile.TemporaryDirectory() as d:
        files = {
            "many-objects.pdf": many_objects(50000),
            "updated.pdf": updated(30000),
            "object-stream.pdf": object_stream(60000),
        }
        for name, data in files.items():
            src = os.path.join(d, name)
            with open(src, "wb") as f:
                f.write(data)
            out = os.path.join(d, "out.pdf")
            full_check = run([args.tool, "check", "-j", "1", src], 0)
            full_fix = run([args.tool, "fix", "-j", "1", src, out], 0)
            if full_check is None or full_fix is None or full_fix[0] != 0:
                faults.append(f"{name}: no answer without a limit")
                continue
            with open(out, "rb") as f:
                full_out = f.read()
            os.unlink(out)
            oom = 0
            for kib in LIMITS_KIB:
                runs += 2
                c = run([args.tool, "check", "-j", "1", src], kib)
                if c is None:
                    faults.append(f"{name}: check under {kib} KiB did not end")
                elif (c[0], c[1]) != (full_check[0], full_check[1]):
                    if c[0] == 2 and b"out of memory" in c[1] + c[2]:
                        oom += 1
                    else:
                        faults.append(f"{name}: check under {kib} KiB: {c[0]} {(c[1] + c[2])[:200]!r}")
                x = run([args.tool, "fix", "-j", "1", src, out], kib)
                if x is None:
                    faults.append(f"{name}: repair under {kib} KiB did not end")
                elif x[0] == 0:
                    with open(out, "rb") as f:
                        got = f.read()
                    if got != full_out:
                        faults.append(f"{name}: repair under {kib} KiB wrote another file")
                elif b"out of memory" in x[1] + x[2]:
                    oom += 1
                    if os.path.exists(out):
                        faults.append(f"{name}: repair under {kib} KiB failed and left a file")
                else:
                    faults.append(f"{name}: repair under {kib} KiB: {x[0]} {(x[1] + x[2])[:200]!r}")
                if os.path.exists(out):
                    os.unlink(out)
            if oom == 0:
                faults.append(f"{name}: no limit ran short of memory; the series tests nothing")
    for f in faults:
        print(f)
    print(f"{runs - len(faults)} passed, {len(faults)} failed")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
