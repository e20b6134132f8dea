#!/usr/bin/env python3
"""Seed inputs for the fuzz targets: the sample files of examples/, small
PDF files of the shapes the tests build (sound, damaged xref, streams,
object streams, misspelt keys, garbage bytes), zlib streams, PNG rows, and
dictionary texts for the text repairs."""
import os
import sys
import zlib

out = sys.argv[1]
top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for d in ("pdf", "zlib", "png", "dict", "crlf"):
    os.makedirs(os.path.join(out, d), exist_ok=True)


def pdf(objs, trailer="/Root 1 0 R", version="1.4", xref=True, shift=0):
    data = b"%PDF-" + version.encode() + b"\n%\xe2\xe3\xcf\xd3\n"
    offs = {}
    for num, body in objs:
        offs[num] = len(data) + shift
        data += b"%d 0 obj\n" % num + body + b"\nendobj\n"
    if not xref:
        return data + b"trailer\n<<" + trailer.encode() + b">>\n%%EOF\n"
    x = len(data)
    n = max(offs) + 1
    data += b"xref\n0 %d\n" % n
    for i in range(n):
        data += (b"%010d 00000 n \n" % offs[i]) if i in offs else b"0000000000 65535 f \n"
    data += b"trailer\n<<" + trailer.encode() + b" /Size %d>>\nstartxref\n%d\n%%%%EOF\n" % (n, x)
    return data


def stream(d, payload):
    return b"<<" + d + b" /Length %d>>\nstream\n" % len(payload) + payload + b"\nendstream"


base = [(1, b"<</Type /Catalog /Pages 2 0 R>>"),
        (2, b"<</Type /Pages /Kids [3 0 R] /Count 1>>"),
        (3, b"<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R>>"),
        (4, stream(b"", b"BT /F1 12 Tf (hi) Tj ET"))]
seeds = {
    "sound.pdf": pdf(base),
    "shifted.pdf": pdf(base, shift=7),
    "noxref.pdf": pdf(base, xref=False),
    "badlen.pdf": pdf(base[:3] + [(4, b"<</Length 99>>\nstream\nabc\nendstream")]),
    "truncated.pdf": pdf(base)[:-60],
    "misspelt.pdf": pdf([(1, b"<</Typ3 /Catalog /Pages 2 0 R>>"),
                         (2, b"<</Type /Pag3s /Kid5 [3 0 R] /C0unt 1>>"),
                         (3, b"<</Type /Page /Parent 2 0 R>>")]),
    "garbage.pdf": pdf([(1, b"<</Type /Catalog /Pages 2 0 R>>"),
                        (2, b"<</Type /Pages /Kids [3 0 R] /Count 1>>"),
                        (3, b"\xc3<</Type \xd0Page /Parent 2 0 R \x01\xff>>")]),
    "dead.pdf": pdf([(1, b"<</Type /Catalog /Pages 2 0 R>>"),
                     (2, b"<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"),
                     (3, b"<</Type /Page /Parent 2 0 R /X <4G>>>"),
                     (4, b"<</Type /Page /Parent 2 0 R>>")]),
}
# Objects whose "endobj" is missing: headers with dictionaries (closed and
# left open), bare headers and streams without "endstream", one "endobj" at
# the end; and "endstream" right after the last data byte.
head = b"%PDF-1.4\n1 0 obj\n<</Type /Catalog /Pages 2 0 R>>\nendobj\n" \
       b"2 0 obj\n<</Type /Pages /Kids [3 0 R] /Count 1>>\nendobj\n"
for name, body in (("noendobj-dicts.pdf", b"<</Type /Page /Parent 2 0 R /K %d 0 R>>\n"),
                   ("noendobj-open.pdf", b"<</Type /Page /Parent 2 0 R /K %d 0 R\n"),
                   ("noendobj-bare.pdf", b"[%d 0 R]\n"),
                   ("noendstream.pdf", b"<</Length 16>>\nstream\n0123456789abc%d\n")):
    seeds[name] = head + b"".join(b"%d 0 obj\n" % k + (body % k if b"%d" in body else body) for k in range(3, 60)) \
        + b"endobj\ntrailer\n<</Root 1 0 R>>\n"
seeds["endstream-after-letter.pdf"] = pdf(base[:3] + [(4, b"<</Length 17>>\nstream\n0 0 m 190 190 l Sendstream")])
members = [b"<</Type /Catalog /Pages 2 0 R>>", b"<</Type /Pages /Kids [3 0 R] /Count 1>>",
           b"<</Type /Page /Parent 2 0 R>>"]
index, body = b"", b""
for i, m in enumerate(members):
    index += b"%d %d " % (i + 1, len(body))
    body += m + b" "
comp = zlib.compress(index + body)
seeds["objstm.pdf"] = pdf([(5, b"<</Type /ObjStm /N 3 /First %d /Filter /FlateDecode /Length %d>>\nstream\n"
                            % (len(index), len(comp)) + comp + b"\nendstream")], version="1.5")


def xref_stream(num, entries, extra=b"", predictor=True):
    """A cross-reference stream object: /W [1 4 2], PNG Up rows when
    predictor, entries (number, type, field 2, field 3) in number order."""
    rows = [bytes([t]) + a.to_bytes(4, "big") + b.to_bytes(2, "big") for _, t, a, b in entries]
    index = b" ".join(b"%d 1" % n for n, _, _, _ in entries)
    if predictor:
        raw, prev = b"", bytes(7)
        for r in rows:
            raw += b"\x02" + bytes((r[k] - prev[k]) & 255 for k in range(7))
            prev = r
        parms = b" /DecodeParms <</Predictor 12 /Columns 7>>"
    else:
        raw, parms = b"".join(rows), b""
    data = zlib.compress(raw)
    return (b"%d 0 obj\n<</Type /XRef /W [1 4 2] /Index [%s] /Size %d /Filter /FlateDecode%s %s /Length %d>>\n"
            b"stream\n" % (num, index, num + 1, parms, extra, len(data)) + data + b"\nendstream\nendobj\n")


def updated(hybrid):
    """A sound file, then an update: object 3 again in an object stream, the
    old outline freed, a cross-reference stream (or a hybrid table with one)
    whose /Prev names the first table."""
    data = pdf(base, trailer="/Root 1 0 R")
    first = int(data[data.rfind(b"startxref") + 10:].split()[0])
    member = b"<</Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R>>"
    comp = zlib.compress(b"3 0 " + member)
    at10 = len(data)
    data += b"10 0 obj\n<</Type /ObjStm /N 1 /First 4 /Filter /FlateDecode /Length %d>>\nstream\n" % len(comp)
    data += comp + b"\nendstream\nendobj\n"
    at11 = len(data)
    entries = [(3, 2, 10, 0), (5, 0, 0, 1), (10, 1, at10, 0), (11, 1, at11, 0)]
    if not hybrid:
        data += xref_stream(11, entries, b"/Root 1 0 R /Prev %d" % first)
        return data + b"startxref\n%d\n%%%%EOF\n" % at11
    data += xref_stream(11, entries, predictor=False)
    at = len(data)
    data += (b"xref\n3 1\n0000000000 00001 f \n10 2\n%010d 00000 n \n%010d 00000 n \n"
             b"trailer\n<</Size 12 /Root 1 0 R /Prev %d /XRefStm %d>>\n" % (at10, at11, first, at11))
    return data + b"startxref\n%d\n%%%%EOF\n" % at


seeds["xrefstm-update.pdf"] = updated(False)
seeds["hybrid-update.pdf"] = updated(True)
for name, data in seeds.items():
    open(os.path.join(out, "pdf", name), "wb").write(data)
ex = os.path.join(top, "examples")
if os.path.isdir(ex):
    for f in os.listdir(ex):
        if f.endswith(".pdf"):
            open(os.path.join(out, "pdf", f), "wb").write(open(os.path.join(ex, f), "rb").read())

for i, (level, strat) in enumerate([(0, 0), (1, 0), (6, 0), (9, 0), (6, 4), (6, 2), (6, 3)]):
    text = (b"the quick brown fox jumps over the lazy dog %d " % i) * (i * 40 + 1)
    c = zlib.compressobj(level, zlib.DEFLATED, 15, 8, strat)
    data = c.compress(text) + c.flush()
    open(os.path.join(out, "zlib", "z%d" % i), "wb").write(b"\x10\x00" + data)

# Payloads for the line-end undo: the first byte picks the direction and
# the compression level; the bytes hold LF, CR LF and noise.
for i in range(6):
    body = b"".join(bytes([(j * 37 + i) & 0xFF]) + (b"\r\n" if j % 97 == 0 else b"\n" if j % 13 == 0 else b"")
                    for j in range(400 * (i + 1)))
    open(os.path.join(out, "crlf", "c%d" % i), "wb").write(bytes([i * 3]) + body)

for t in range(5):
    row = bytes([t]) + bytes(range(7))
    open(os.path.join(out, "png", "p%d" % t), "wb").write(b"\x07" + row * 4)

dicts = {
    "kids": b"<</Type /Pages /Kids [1 0 R 2 0 R 3 0 R] /Count 3>>",
    "kids-open": b"<</Kids[1 0 R [2 0 R] 3 R 4R]/Count 9",
    "media-broken": b"<</Type /Page /MediaBox [0 0 a 792] /Parent 2 0 R>>",
    "media-missing": b"<</Type /Page>>",
    "keys": b"<</ColorSpac /Font1 /Typ3 /Pag3 /Kid5 /C0unt /Count1 /ViewerPreference>>",
    "suspect": b"\xc3<</Type \xd0Page /A <41 42> (x\\)y) \xff>> \x00\x0b",
    "dead": b"<</A <4G> (x\\)>> 1>",
}
for name, data in dicts.items():
    open(os.path.join(out, "dict", name), "wb").write(data)

# Row lengths from four bytes: a long row, and one near the int limit.
open(os.path.join(out, "png", "wide"), "wb").write(b"\xff" + (300).to_bytes(4, "little") + bytes([4]) + bytes(300) * 2)
open(os.path.join(out, "png", "huge"), "wb").write(b"\xff" + (2**31 - 1).to_bytes(4, "little") + bytes([1, 2, 3]))
