"""The worker process: library calls away from the caller's process.

A worker is a fresh interpreter started by quarvel._pool with two pipes. It
reads one task at a time (a frame: 8-byte length, then a pickled
(name, args)), runs it, and answers with a frame of ("ok", value) or
("raise", exception). A file that crashes or hangs the library takes this
process down, never the caller. It ends when the request pipe closes, and
(on Linux) when the process that started it dies.
"""
from __future__ import annotations

import ctypes
import os
import pickle
import signal
import struct
import time

_HEAD = struct.Struct("<Q")
_PR_SET_PDEATHSIG = 1


def write_frame(fd: int, payload: bytes) -> None:
    data = memoryview(_HEAD.pack(len(payload)) + payload)
    while data:
        n = os.write(fd, data)
        data = data[n:]


def read_exact(fd: int, n: int) -> bytes | None:
    """n bytes, or None when the stream ends before them."""
    parts = []
    while n > 0:
        chunk = os.read(fd, min(n, 1 << 20))
        if not chunk:
            return None
        parts.append(chunk)
        n -= len(chunk)
    return b"".join(parts)


def read_frame(fd: int) -> bytes | None:
    head = read_exact(fd, _HEAD.size)
    if head is None:
        return None
    return read_exact(fd, _HEAD.unpack(head)[0])


def batch_one(path: bytes, out: bytes | None, skip_valid: bool = True) -> dict:
    """Check one file and, when out is given and the file was read (and, with
    skip_valid, is not valid), write its repair to out: the pieces of a
    results line, failures worded as the program words them."""
    from . import _api, _explain
    start = time.perf_counter()
    problem, opened, spool = _explain.prepare_input(path)
    lib_in = path if spool < 0 else b"/dev/fd/%d" % spool
    report, error, repaired = "", None, None
    try:
        if not problem:  # a file that cannot be read has no report, only the reason
            report, lib_err = _api.check_raw(lib_in)
        r = _api.Report.from_json(report) if report else None
        if problem:
            error = _explain.say_problem(problem, opened)
        elif r is None or not r.was_read:
            error = _explain.explain_failure(lib_err, lib_in) or \
                ("empty file" if r is not None and r.issues == ("empty file",) else "could not be read")
        elif out is not None and not (r.valid and skip_valid):
            ok, raw, code = _api.repair_raw("quarvel_fix", lib_in, out)
            if ok:
                repaired = out
            else:
                error = _explain.explain_failure(_api._text(raw), lib_in, out, code) or "repair failed"
    finally:
        if spool >= 0:
            os.close(spool)
    return {"report": report or None, "repaired": repaired, "error": error,
            "seconds": time.perf_counter() - start}


def fix_unless_valid(src: bytes, dst: bytes):
    """The input's Report when it checks as valid (nothing written), else
    what fix() gives."""
    from . import _api
    report, _ = _api.check_raw(src)
    if report.startswith('{"valid":true,'):
        return _api.Report.from_json(report)
    _api.fix(src, dst)
    return None


def refuse(message: str) -> None:
    """A repair turned down before it started (its reason given)."""
    from . import _api
    raise _api.RepairError(message)


def _tasks() -> dict:
    from . import _api
    return {"check": _api.check, "fix": _api.fix, "rebuild_xref": _api.rebuild_xref,
            "fix_unless_valid": fix_unless_valid, "batch": batch_one, "refuse": refuse}


def _die_with_parent(parent: int) -> None:
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:  # the parent went before the request above
        os._exit(0)


def main(req_fd: int, ans_fd: int, parent: int) -> None:
    # Ctrl-C on a terminal reaches the whole process group; the caller
    # decides what happens to its workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _die_with_parent(parent)
    tasks = _tasks()
    while True:
        frame = read_frame(req_fd)
        if frame is None:
            os._exit(0)
        name, args = pickle.loads(frame)
        try:
            answer = ("ok", tasks[name](*args))
        except Exception as e:  # handed to the caller, who raises or records it
            answer = ("raise", e)
        try:
            payload = pickle.dumps(answer)
        except Exception as e:
            payload = pickle.dumps(("raise", RuntimeError(f"answer cannot be sent: {e!r}")))
        try:
            write_frame(ans_fd, payload)
        except BrokenPipeError:
            os._exit(0)
