"""The library's calls; any number of threads may make them at once.

The report and the error text are the calling thread's own, valid until
its next library call: each function here reads them in its own thread
right after the call it made (ctypes copies a c_char_p result to bytes as
the call returns), so no other call, in this thread or another, comes in
between.

Paths may be str, bytes or os.PathLike; they reach the library as the bytes
the operating system uses for them (os.fsencode), so a name that is not
valid UTF-8 works as it does for open().

Errors are what Python's own file calls raise: a file that cannot be opened
gives FileNotFoundError, PermissionError or IsADirectoryError (errno,
strerror and filename set, as open() sets them), another read or write
failure an OSError with the system's reason; RepairError is a refusal of
the repair itself, with the library's message.
"""
from __future__ import annotations

import ctypes
import errno
import json
import os
from dataclasses import dataclass, field
from typing import Union

from . import _lib
from ._explain import input_problem, write_problem

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

INFLATE_MAX = 1 << 30               # the decoder's largest output buffer
INFLATE_LIMIT = 256 << 20           # default cap on what inflate() returns
_INFLATE_FIRST_GUESS = 64 << 10     # first buffer, before the size is measured
_MEASURE_ONLY = ctypes.cast(ctypes.c_void_p(-1 & 0xFFFFFFFFFFFFFFFF), ctypes.POINTER(ctypes.c_ubyte))
_INT_MAX = 2**31 - 1

# The reports the checker gives for a file it could not read at all; an issue
# of a file that was read never has these words.
UNREAD_ISSUES = ("input_path is NULL", "cannot open file", "empty file")
UNOPENED_REPORT = '{"valid":false,"issues":["cannot open file"],"objects":0,"pages":0,"header":""}'


class Error(Exception):
    """Base of quarvel's exceptions."""


class CheckError(Error):
    """The file could not be examined, for no reason the system gives (an
    OSError is raised for those): the library gave no report, or the worker
    process that examined it was lost.

    str(e) is the message; e.path is the path as given."""

    def __init__(self, message: str, path=None):
        super().__init__(message)
        self.message = message
        self.path = path

    def __reduce__(self):
        return (type(self), (self.message, self.path))


class RepairError(Error):
    """The repair was refused (an encrypted file, nothing to save) or failed
    for no reason the system gives (an OSError is raised for those).

    str(e) and e.message are the library's message; e.src and e.dst are
    the paths as given."""

    def __init__(self, message: str, src=None, dst=None):
        super().__init__(message)
        self.message = message
        self.src = src
        self.dst = dst

    def __reduce__(self):
        return (type(self), (self.message, self.src, self.dst))


class DecodeError(Error, ValueError):
    """inflate() or png_unfilter() could not decode the data.

    e.partial holds what was decoded before the fault (may be empty)."""

    def __init__(self, message: str, partial: bytes = b""):
        super().__init__(message)
        self.message = message
        self.partial = partial

    def __reduce__(self):
        return (type(self), (self.message, self.partial))


@dataclass(frozen=True)
class Report:
    """The checker's report on one file; json is the library's text as given."""
    valid: bool
    issues: tuple
    objects: int
    pages: int
    header: str
    json: str = field(repr=False, compare=False)

    @classmethod
    def from_json(cls, text: str) -> "Report":
        d = json.loads(text)
        return cls(valid=bool(d["valid"]), issues=tuple(d["issues"]), objects=int(d["objects"]),
                   pages=int(d["pages"]), header=str(d["header"]), json=text)

    @property
    def was_read(self) -> bool:
        """False when the file could not be read at all (missing, empty)."""
        return not (not self.valid and len(self.issues) == 1 and self.objects == 0
                    and self.issues[0] in UNREAD_ISSUES)


def fsbytes(path: PathArg) -> bytes:
    """The operating system's bytes for path; ValueError on a NUL byte."""
    p = os.fsencode(os.fspath(path))
    if b"\0" in p:
        raise ValueError(f"embedded null byte in path {path!r}")
    return p


def _text(raw: bytes | None) -> str:
    return (raw or b"").decode("utf-8", "surrogateescape")


def check_raw(path: PathArg) -> tuple[str, str]:
    """The report text ("" when there is none) and the error text of a check."""
    p = fsbytes(path)
    _lib.lib.quarvel_init()  # clears this thread's error text: what follows is this file's
    report = _lib.lib.quarvel_check(p)
    error = _lib.lib.quarvel_last_error()
    return _text(report), _text(error)


def os_error(code: int, path, folder=None) -> OSError:
    """The OSError that open() would raise: OSError picks the subclass
    (FileNotFoundError, PermissionError, IsADirectoryError...) by code."""
    if folder is None:
        return OSError(code, os.strerror(code), path)
    return OSError(code, os.strerror(code), path, None, folder)


def check(path: PathArg) -> Report:
    """Examine the PDF file at path and return the library's report.

    A file that cannot be opened raises FileNotFoundError, PermissionError
    or IsADirectoryError, another read failure OSError; an empty file gives
    its report (valid False, issues ["empty file"]). CheckError when the
    library gives no report for any other reason."""
    report, error = check_raw(path)
    if report and report != UNOPENED_REPORT:
        return Report.from_json(report)
    code = input_problem(fsbytes(path))
    if code:
        raise os_error(code, path)
    if error.startswith("read error on "):
        raise os_error(errno.EIO, path)
    raise CheckError(error or "could not be read", path)


def repair_raw(fn_name: str, s: bytes, d: bytes) -> tuple[bool, bytes, int]:
    """Whether the repair was written, the library's error text, and errno
    as the call left it (ctypes keeps it: the reason of a failed write)."""
    _lib.lib.quarvel_init()  # each thread is set up on its own, so before every repair
    ctypes.set_errno(0)
    ok = getattr(_lib.lib, fn_name)(s, d)
    code = ctypes.get_errno()
    return bool(ok), _lib.lib.quarvel_last_error() or b"", code


def repair_error(raw: bytes, code: int, src, dst) -> Exception:
    """The exception for a failed repair: an OSError with the system's
    reason where a file could not be opened, read or written, else the
    RepairError of the library's message."""
    s, d = fsbytes(src), fsbytes(dst)
    if raw in (b"cannot open " + s, b"read error on " + s):
        return os_error(input_problem(s) or code or errno.EIO, src)
    if raw == b"cannot write " + d:
        why, _, folder = write_problem(d)
        return os_error(why or code or errno.EIO, dst, folder and os.fsdecode(folder))
    if raw == b"write error on " + d:
        return os_error(code or errno.EIO, dst)
    return RepairError(_text(raw) or "repair failed", src, dst)


def _repair(fn_name: str, src: PathArg, dst: PathArg) -> None:
    ok, raw, code = repair_raw(fn_name, fsbytes(src), fsbytes(dst))
    if not ok:
        raise repair_error(raw, code, src, dst)


def fix(src: PathArg, dst: PathArg) -> None:
    """Write a repaired PDF 1.4 copy of src to dst (may be the same file).

    Returns None. Raises FileNotFoundError, PermissionError or
    IsADirectoryError when src cannot be opened, OSError for another read
    or write failure (the system's reason: a full disk, a missing folder),
    and RepairError with the library's message when the repair is refused
    (an encrypted file, say)."""
    _repair("quarvel_fix", src, dst)


def rebuild_xref(src: PathArg, dst: PathArg) -> None:
    """Another name for fix(): the library does the same, step for step."""
    _repair("quarvel_rebuild_xref", src, dst)


def _out_buffer(n: int) -> tuple[bytearray, ctypes.Array]:
    buf = bytearray(max(n, 1))
    return buf, (ctypes.c_ubyte * len(buf)).from_buffer(buf)


def inflate(data, limit: int = INFLATE_LIMIT) -> bytes:
    """Decode a zlib stream (what a PDF stream's /FlateDecode holds).

    A stream damaged part way gives the bytes decoded before the damage, as
    the library reads it. DecodeError when the data is not a zlib stream
    (bad header), ends in the middle, or decodes to more than limit bytes
    (at most 1 GiB)."""
    if not 0 <= limit <= INFLATE_MAX:
        raise ValueError(f"limit must be between 0 and {INFLATE_MAX}, not {limit}")
    src = memoryview(data).tobytes()
    n = ctypes.c_uint64(0)
    # Most streams fit a first buffer of a few times their size; the exact
    # size is measured only when they do not.
    guess = min(limit, max(_INFLATE_FIRST_GUESS, 4 * len(src)))
    buf, cbuf = _out_buffer(guess)
    rc = _lib.lib.inflate_decompress(src, len(src), cbuf, guess, ctypes.byref(n))
    if rc == 0:
        return bytes(buf[:n.value])
    rc = _lib.lib.inflate_decompress(src, len(src), _MEASURE_ONLY, 0, ctypes.byref(n))
    if rc != 0:
        if len(src) < 2:
            raise DecodeError("not a zlib stream: fewer than 2 bytes")
        raise DecodeError("not a zlib stream, or the stream ends before its last block")
    size = n.value
    if size > limit:
        raise DecodeError(f"the stream decodes to {size} bytes, more than the limit of {limit}")
    buf, cbuf = _out_buffer(size)
    rc = _lib.lib.inflate_decompress(src, len(src), cbuf, size, ctypes.byref(n))
    if rc != 0:
        raise DecodeError("the stream could not be decoded")
    return bytes(buf[:n.value])


def png_unfilter(data, row_len: int) -> bytes:
    """Undo PNG row filters (/Predictor 10 to 15 of /FlateDecode).

    data holds rows of one filter type byte and row_len bytes; the result is
    the decoded rows, packed, complete rows only. ValueError when row_len is
    not positive; DecodeError when a row has a filter type above 4 (with
    e.partial the rows before it)."""
    if isinstance(row_len, bool) or not isinstance(row_len, int):
        raise TypeError(f"row_len must be an int, not {type(row_len).__name__}")
    if not 0 < row_len <= _INT_MAX:
        raise ValueError(f"row_len must be between 1 and {_INT_MAX}, not {row_len}")
    src = memoryview(data).tobytes()
    buf = bytearray(src)
    rows = len(buf) // (row_len + 1)
    cbuf = (ctypes.c_ubyte * len(buf)).from_buffer(buf) if buf else None
    rc = _lib.lib.inflate_png_unfilter(cbuf, len(buf), row_len)
    if rc == 0:
        return bytes(buf[:rows * row_len])
    k = next(i for i in range(rows) if src[i * (row_len + 1)] > 4)
    t = src[k * (row_len + 1)]
    raise DecodeError(f"row {k} has PNG filter type {t}; the types are 0 to 4",
                      bytes(buf[:k * row_len]))
