#!/usr/bin/env python3
"""Corpus files whose line ends a text-mode transfer converted (every LF
that does not follow a CR made CR LF) come back as the same pages: the
repair of the converted copy renders, page by page at a low resolution,
exactly as the repair of the original does. Files whose original the repair
refuses, or whose repair renders no page, are not counted. At least nine
files in ten must come back.

    crlf_pixels.py --tool QUARVEL --corpus DIR [--jobs N] [--share 0.9]
"""
import argparse
import concurrent.futures as cf
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

LONE_LF = re.compile(rb"(?<!\r)\n")


def pages(pdf, tmp, tag):
    """Digests of the first 20 page images; None when pdftoppm fails or
    takes more than 30 seconds."""
    try:
        r = subprocess.run(["pdftoppm", "-r", "10", "-gray", "-l", "20", pdf, os.path.join(tmp, tag)],
                           capture_output=True, timeout=30)
    except subprocess.TimeoutExpired:
        return None
    if r.returncode != 0:
        return None
    names = sorted(f for f in os.listdir(tmp) if f.startswith(tag))
    return [hashlib.sha256(open(os.path.join(tmp, f), "rb").read()).hexdigest() for f in names]


def one(tool, path):
    data = open(path, "rb").read()
    conv = LONE_LF.sub(b"\r\n", data)
    if conv == data:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.pdf")
        cin = os.path.join(tmp, "conv.pdf")
        ro = os.path.join(tmp, "fixed.pdf")
        rc = os.path.join(tmp, "convfixed.pdf")
        open(src, "wb").write(data)
        open(cin, "wb").write(conv)
        if subprocess.run([tool, "fix", src, ro], capture_output=True, timeout=120).returncode != 0:
            return None
        want = pages(ro, tmp, "want-")
        if not want:
            return None
        if subprocess.run([tool, "fix", cin, rc], capture_output=True, timeout=120).returncode != 0:
            return False
        return pages(rc, tmp, "got-") == want


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--share", type=float, default=0.9)
    a = ap.parse_args()
    if not shutil.which("pdftoppm") or not os.path.isdir(a.corpus):
        print("no pdftoppm or no corpus")
        return 77
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(a.corpus) for f in fs if f.endswith(".pdf"))
    with cf.ThreadPoolExecutor(a.jobs) as ex:
        results = list(ex.map(lambda p: one(a.tool, p), files))
    counted = [(f, r) for f, r in zip(files, results) if r is not None]
    same = sum(1 for _, r in counted if r)
    print("%d of %d converted files with pages render as the repair of the original" % (same, len(counted)))
    for f, r in counted:
        if not r:
            print("  differs: " + os.path.relpath(f, a.corpus))
    return 0 if counted and same >= a.share * len(counted) else 1


if __name__ == "__main__":
    sys.exit(main())
