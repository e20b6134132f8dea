"""The program's words for a file it could not check or repair, for the batch.

quarvel.check() and quarvel.fix() give the library's own text. A results
line names its file already, so the batch words a failure as the `quarvel`
program does: the library's text is rewritten to name each file once, with
the reason the system gives ("cannot open: Is a directory" rather than the
library's "out of memory" for a folder, "encrypted PDFs are not supported"
without the path). A FIFO is read once into a temporary file that the
library reads by its /dev/fd name, as the program does.
"""
from __future__ import annotations

import errno
import os
import stat
import tempfile

_COPY_CHUNK = 1 << 20


def _strerror(code: int) -> str:
    return os.strerror(code)


def _spool(fd: int) -> int:
    """A temporary file holding what fd gives until its end."""
    t = tempfile.TemporaryFile()
    out = os.dup(t.fileno())
    t.close()
    while True:
        chunk = os.read(fd, _COPY_CHUNK)
        if not chunk:
            break
        view = memoryview(chunk)
        while view:
            view = view[os.write(out, view):]
    return out


def prepare_input(path: bytes) -> tuple[int, bool, int]:
    """(problem, opened, spool): problem is 0 when the library may read the
    file, else the errno why not (EISDIR for a folder); spool is a
    descriptor of the temporary copy of a FIFO, else -1."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError as e:
        return e.errno or errno.EIO, False, -1
    spool, problem = -1, 0
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            problem = errno.EISDIR
        elif stat.S_ISFIFO(st.st_mode):
            spool = _spool(fd)
    except OSError as e:
        problem = e.errno or errno.EIO
    finally:
        os.close(fd)
    return problem, True, spool


def say_problem(problem: int, opened: bool) -> str:
    """ "cannot open: Is a directory", "cannot read: No space left on device" """
    verb = "read" if opened and problem != errno.EISDIR else "open"
    return f"cannot {verb}: {_strerror(problem)}"


def _input_problem(path: str) -> int:
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        return e.errno or errno.EIO
    try:
        return errno.EISDIR if stat.S_ISDIR(os.fstat(fd).st_mode) else 0
    except OSError as e:
        return e.errno or errno.EIO
    finally:
        os.close(fd)


def _write_problem(path: str) -> tuple[str | None, bool]:
    """Why path could not be written (None when the system gives no reason
    now), and whether it is a writable file in a folder that is not."""
    try:
        st = os.stat(path)
    except OSError as e:
        if e.errno != errno.ENOENT:
            return _strerror(e.errno), False
        if os.path.lexists(path):
            return "it is a link to a missing file", False
        folder = os.path.dirname(path) or "."
        if not os.access(folder, os.W_OK | os.X_OK, effective_ids=True):
            return _strerror(errno.EACCES), False
        return None, False
    if stat.S_ISDIR(st.st_mode):
        return _strerror(errno.EISDIR), False
    if not os.access(path, os.W_OK, effective_ids=True):
        return _strerror(errno.EACCES), False
    if stat.S_ISREG(st.st_mode):
        folder = os.path.dirname(os.path.realpath(path)) or "/"
        if not os.access(folder, os.W_OK | os.X_OK, effective_ids=True):
            return "the folder is not writable", True
    return None, False


def explain_failure(lib_err: str, in_path: bytes, out_path: bytes | None = None) -> str:
    """The library's text lib_err as the program words it for a results
    line (which names the input already; the output is named)."""
    src = os.fsdecode(in_path)
    out = None if out_path is None else os.fsdecode(out_path)
    if lib_err == "cannot open " + src:
        problem = _input_problem(src)
        return f"cannot open: {_strerror(problem)}" if problem else "cannot open"
    if lib_err == "read error on " + src:
        problem = _input_problem(src)
        return f"read error: {_strerror(problem)}" if problem else "read error"
    if lib_err == "encrypted PDFs are not supported: " + src:
        return "encrypted PDFs are not supported"
    if out is not None and lib_err == "cannot write " + out:
        why, replace = _write_problem(out)
        verb = "replace" if replace else "write"
        return f"cannot {verb} {out}: {why}" if why else f"cannot write {out}"
    if out is not None and lib_err == "write error on " + out:
        return f"write error on {out}"
    return lib_err
