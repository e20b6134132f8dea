#!/usr/bin/env python3
"""Write a few small damaged PDF files into this folder (Python 3, stdlib only).

Each one starts from the same sound one-page document and breaks one thing
(sound.pdf is that document as it is):

  broken-xref.pdf       every cross-reference offset points 7 bytes too far,
                        and startxref misses the table
  truncated-stream.pdf  the page's content stream stops short: no endstream,
                        no endobj, and its /Length promises more bytes
  garbage-dict.pdf      binary bytes inside the page dictionary
  misspelt-keys.pdf     /Typ3, /Par3nt, /MediaB0x, /Res0urces, /C0ntents: the
                        one-letter damage a flipped bit leaves

Run it again to recreate them byte for byte: python3 examples/make-examples.py
(or give a folder to write them to instead; it is created if need be).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CONTENT = b"BT /F1 24 Tf 72 720 Td (Hello from quarvel) Tj ET\n"

CATALOG = b"<< /Type /Catalog /Pages 2 0 R >>"
PAGES = b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"
PAGE = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]"
        b" /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>")
FONT = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"


def stream(payload, length=None):
    n = len(payload) if length is None else length
    return b"<< /Length %d >>\nstream\n" % n + payload + b"\nendstream"


def document(objects, xref_shift=0, startxref_shift=0, tail=True):
    """Header, the numbered objects in order, a classic xref table with their
    offsets (each moved by xref_shift), the trailer and startxref (moved by
    startxref_shift). An object body of None is left out; one given as
    ("raw", bytes) is written as it is, without "N 0 obj" framing."""
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for num, body in objects:
        if isinstance(body, tuple):
            offsets[num] = len(out)
            out += body[1]
            continue
        offsets[num] = len(out)
        out += b"%d 0 obj\n" % num + body + b"\nendobj\n"
    if not tail:
        return bytes(out)
    size = max(offsets) + 1
    xref_at = len(out)
    out += b"xref\n0 %d\n" % size
    out += b"0000000000 65535 f \n"
    for n in range(1, size):
        if n in offsets:
            out += b"%010d 00000 n \n" % (offsets[n] + xref_shift)
        else:
            out += b"0000000000 00000 f \n"
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\n" % size
    out += b"startxref\n%d\n%%%%EOF\n" % (xref_at + startxref_shift)
    return bytes(out)


def sound():
    return [(1, CATALOG), (2, PAGES), (3, PAGE), (4, stream(CONTENT)), (5, FONT)]


def broken_xref():
    return document(sound(), xref_shift=7, startxref_shift=-5)


def truncated_stream():
    # The content stream is cut after 20 bytes of its data, with neither
    # endstream nor endobj, and the font object follows directly.
    objs = sound()
    cut = (b"4 0 obj\n<< /Length %d >>\nstream\n" % len(CONTENT)) + CONTENT[:20] + b"\n"
    objs[3] = (4, ("raw", cut))
    return document(objs)


def garbage_dict():
    objs = sound()
    objs[2] = (3, b"<< /Type /Page /Parent 2 0 R \x01\x02\xff\xfe\x00\x1b"
                  b" /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >>"
                  b" \x01\xff /Contents 4 0 R >>")
    return document(objs)


def misspelt_keys():
    objs = sound()
    objs[2] = (3, b"<< /Typ3 /Page /Par3nt 2 0 R /MediaB0x [0 0 612 792]"
                  b" /Res0urces << /Font << /F1 5 0 R >> >> /C0ntents 4 0 R >>")
    return document(objs)


def sound_document():
    return document(sound())


EXAMPLES = {
    "sound.pdf": sound_document,
    "broken-xref.pdf": broken_xref,
    "truncated-stream.pdf": truncated_stream,
    "garbage-dict.pdf": garbage_dict,
    "misspelt-keys.pdf": misspelt_keys,
}


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else HERE
    os.makedirs(out_dir, exist_ok=True)
    for name, make in EXAMPLES.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(make())
        print(os.path.join(out_dir, name))


if __name__ == "__main__":
    main()
