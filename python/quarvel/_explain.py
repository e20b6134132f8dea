"""Why a file could not be checked or repaired: the system's reason, and the
program's words for the batch.

quarvel.check() and quarvel.fix() raise OSError with the reason found here
(input_problem, write_problem) for a file that cannot be opened, read or
written. A results line names its file already, so the batch words a
failure as the `quarvel` program does: the library's text is rewritten to
name each file once, with the reason the system gives ("cannot open: Is a
directory" rather than the library's "read error" for a folder, "encrypted
PDFs are not supported" without the path). A FIFO is read once into a
temporary file that the library reads by its /dev/fd name, as the program
does.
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


def input_problem(path) -> int:
    """Why path cannot be read as a file: an errno value (EISDIR for a
    folder), or 0 when it opens."""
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


def write_problem(path) -> tuple[int, str | None, str | None]:
    """Why path could not be written: (errno, the program's words, the
    folder to blame when path is a writable file in a folder that is not);
    (0, None, None) when the system gives no reason now."""
    try:
        st = os.stat(path)
    except OSError as e:
        if e.errno != errno.ENOENT:
            return e.errno, _strerror(e.errno), None
        if os.path.lexists(path):
            return errno.ENOENT, "it is a link to a missing file", None
        folder = os.path.dirname(path) or (b"." if isinstance(path, bytes) else ".")
        try:
            os.stat(folder)
        except OSError as f:
            return f.errno, _strerror(f.errno), None
        if not os.access(folder, os.W_OK | os.X_OK, effective_ids=True):
            return errno.EACCES, _strerror(errno.EACCES), None
        return 0, None, None
    if stat.S_ISDIR(st.st_mode):
        return errno.EISDIR, _strerror(errno.EISDIR), None
    if not os.access(path, os.W_OK, effective_ids=True):
        return errno.EACCES, _strerror(errno.EACCES), None
    if stat.S_ISREG(st.st_mode):
        folder = os.path.dirname(os.path.realpath(path)) or "/"
        if not os.access(folder, os.W_OK | os.X_OK, effective_ids=True):
            return errno.EACCES, "the folder is not writable", folder
    return 0, None, None


def explain_failure(lib_err: str, in_path: bytes, out_path: bytes | None = None,
                    lib_errno: int = 0) -> str:
    """The library's text lib_err as the program words it for a results
    line (which names the input already; the output is named). lib_errno is
    errno as the library's call left it (0: unknown), the reason where the
    file itself shows none."""
    src = os.fsdecode(in_path)
    out = None if out_path is None else os.fsdecode(out_path)
    if lib_err == "cannot open " + src:
        problem = input_problem(src) or lib_errno
        return f"cannot open: {_strerror(problem)}" if problem else "cannot open"
    if lib_err == "read error on " + src:
        problem = input_problem(src) or lib_errno
        return f"read error: {_strerror(problem)}" if problem else "read error"
    if lib_err == "encrypted PDFs are not supported: " + src:
        return "encrypted PDFs are not supported"
    if out is not None and lib_err == "cannot write " + out:
        _, why, folder = write_problem(out)
        why = why or (_strerror(lib_errno) if lib_errno else None)
        verb = "replace" if folder else "write"
        return f"cannot {verb} {out}: {why}" if why else f"cannot write {out}"
    if out is not None and lib_err == "write error on " + out:
        return f"write error on {out}: {_strerror(lib_errno)}" if lib_errno else f"write error on {out}"
    return lib_err
