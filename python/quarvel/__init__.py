"""quarvel: examine damaged PDF files and write repaired copies.

    import quarvel
    r = quarvel.check("in.pdf")          # Report(valid=..., issues=(...), ...)
    if not r.valid:
        quarvel.fix("in.pdf", "out.pdf")  # raises quarvel.RepairError if refused

A thin layer over libquarvel (ctypes). Calls may come from any number of
threads at once and run in parallel (the library keeps its report and error
text per thread, and ctypes lets go of the interpreter lock during a call).
For many files, check_many() / fix_many() spread the work over worker
processes, so that a file that crashes or hangs the library costs that file
only; quarvel.batch makes resumable runs, on worker processes, threads or a
Dask cluster.
"""
from __future__ import annotations

import os
from typing import Iterable, Iterator, Union

from . import _lib, _pool
from ._api import (INFLATE_LIMIT, CheckError, DecodeError, Error, PathArg, RepairError, Report,
                   check, fix, fsbytes, inflate, png_unfilter, rebuild_xref)

__version__ = "0.1.0"  # as in pyproject.toml and the CMake project
__all__ = ["Report", "Error", "CheckError", "RepairError", "DecodeError", "check", "fix",
           "rebuild_xref", "inflate", "png_unfilter", "check_many", "fix_many", "library_path",
           "INFLATE_LIMIT"]

library_path = _lib.path  # the file the library was loaded from


def _as_given(e: Exception, *paths) -> Exception:
    """e with the path it names put back as the caller gave it (the worker
    had its bytes)."""
    if isinstance(e, OSError):
        for p in paths:
            if e.filename is not None and e.filename == fsbytes(p):
                e.filename = p
    return e


def check_many(paths: Iterable[PathArg], jobs: int | None = None,
               timeout: float | None = None) -> Iterator[Union[Report, OSError, CheckError]]:
    """Check many files on `jobs` worker processes (default: one per
    processor); yield one result per path, in input order.

    A result is the Report, or the exception that check() would raise (an
    OSError such as FileNotFoundError, or a CheckError), so that one
    unreadable file does not end the loop. A worker that dies on a file, or
    exceeds `timeout` seconds on it, gives a CheckError for that file and
    the rest go on."""
    tasks = (("check", (fsbytes(p),), p) for p in paths)
    for path, kind, value, _ in _pool.run(tasks, _pool.check_jobs(jobs), timeout, ordered=True):
        if kind == _pool.LOST:
            yield CheckError(value, path)
        elif kind == _pool.RAISED:
            if isinstance(value, CheckError):
                value.path = path
            yield _as_given(value, path)
        else:
            yield value


def fix_many(pairs: Iterable[tuple[PathArg, PathArg]], jobs: int | None = None,
             timeout: float | None = None,
             skip_valid: bool = False) -> Iterator[Union[None, Report, OSError, RepairError]]:
    """Repair many (src, dst) pairs on worker processes; yield, in input
    order, None for each repair written, and for each that failed the
    exception fix() would raise (an OSError such as FileNotFoundError, or a
    RepairError; a dead or timed-out worker gives a RepairError). A pair
    whose dst was the dst of an earlier pair is refused: two repairs writing
    one file at once would race.

    skip_valid: a src that checks as valid is neither repaired nor copied;
    its Report (valid True) is yielded for it. With dst = src this repairs
    the damaged files of a list in place and leaves the others alone."""
    taken: set = set()
    task = "fix_unless_valid" if skip_valid else "fix"

    def tasks():
        for src, dst in pairs:
            s, d = fsbytes(src), fsbytes(dst)
            tag = (src, dst)
            key = os.path.abspath(d)
            if key in taken:
                yield ("refuse", ("output name already taken by an earlier input",), tag)
                continue
            taken.add(key)
            yield (task, (s, d), tag)

    for (src, dst), kind, value, _ in _pool.run(tasks(), _pool.check_jobs(jobs), timeout, ordered=True):
        if kind == _pool.OK:
            yield value
        elif kind == _pool.RAISED and isinstance(value, RepairError):
            value.src, value.dst = src, dst
            yield value
        elif kind == _pool.RAISED and isinstance(value, OSError):
            yield _as_given(value, src, dst)
        else:
            yield RepairError(str(value), src, dst)
