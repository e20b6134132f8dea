"""Worker processes for many files: a pool that hands out one task at a time.

Each worker is a fresh interpreter (quarvel._worker) on two pipes, started
with subprocess rather than multiprocessing: it needs no fork of a threaded
caller, no re-import of the caller's __main__, and may be started from a
daemonic process such as a Dask worker. A worker that dies, or gives no
answer within the time limit (it is then killed), costs its task only: the
task is reported lost with the reason, and a fresh worker takes the rest.
"""
from __future__ import annotations

import os
import pickle
import select
import selectors
import signal
import subprocess
import sys
import threading
import time
from typing import Any, Iterable, Iterator

from . import _lib
from ._worker import read_frame, write_frame

MAX_JOBS = 1024      # more workers than this buys nothing
AHEAD_PER_JOB = 64   # tasks handed out or held beyond the next to deliver

_PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_BOOT = ("import sys; sys.path.insert(0, sys.argv[1]); "
         "from quarvel._worker import main; main(*map(int, sys.argv[2:]))")

OK, RAISED, LOST = "ok", "raise", "lost"


def default_jobs() -> int:
    try:
        n = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        n = os.cpu_count() or 1
    return max(1, n)


def check_jobs(jobs: int | None, what: str = "jobs") -> int:
    if jobs is None:
        return default_jobs()
    if isinstance(jobs, bool) or not isinstance(jobs, int) or jobs < 1:
        raise ValueError(f"{what} must be a positive whole number, not {jobs!r}")
    return min(jobs, MAX_JOBS)


def _death(returncode: int | None) -> str:
    """The same words as the program's for a worker that went away."""
    if returncode is not None and returncode < 0:
        sig = -returncode
        name = signal.strsignal(sig) if hasattr(signal, "strsignal") else None
        return f"worker process died (signal {sig}, {name or 'unknown signal'})"
    if returncode is not None:
        return f"worker process ended without an answer (exit status {returncode})"
    return "worker process ended without an answer"


class Worker:
    """One worker process; one task at a time."""

    def __init__(self) -> None:
        req_r, req_w = os.pipe()
        ans_r, ans_w = os.pipe()
        env = dict(os.environ)
        env[_lib.LIBRARY_ENV] = _lib.path  # the very library this process loaded
        try:
            self.proc = subprocess.Popen(
                [sys.executable, "-c", _BOOT, _PACKAGE_PARENT, str(req_r), str(ans_w), str(os.getpid())],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, pass_fds=(req_r, ans_w), env=env)
        except BaseException:
            for fd in (req_r, req_w, ans_r, ans_w):
                os.close(fd)
            raise
        os.close(req_r)
        os.close(ans_w)
        self.req, self.ans = req_w, ans_r
        self.task: Any = None          # what the caller tagged the running task with
        self.deadline: float | None = None
        self.started = 0.0
        self._poll = None  # for call(): made on first use

    def alive(self) -> bool:
        return self.proc.poll() is None

    def send(self, name: str, args: tuple, tag: Any, timeout: float | None) -> bool:
        """Start a task; False when the worker is already gone."""
        self.task = tag
        self.started = time.monotonic()
        self.deadline = None if timeout is None else self.started + timeout
        try:
            write_frame(self.req, pickle.dumps((name, args)))
            return True
        except (BrokenPipeError, OSError):
            return False

    def receive(self) -> tuple[str, Any]:
        """The answer of the running task: (OK, value), (RAISED, exception) or
        (LOST, reason) when the worker died first."""
        frame = read_frame(self.ans)
        if frame is None:
            return LOST, self.stop()
        kind, value = pickle.loads(frame)
        self.task, self.deadline = None, None
        return kind, value

    def stop(self, kill: bool = False) -> str:
        """End the process; the reason it went, in the program's words."""
        for fd in (self.req, self.ans):
            try:
                os.close(fd)
            except OSError:
                pass
        self.req = self.ans = -1
        if kill:
            try:
                self.proc.kill()
            except OSError:
                pass
        try:
            rc = self.proc.wait(timeout=None if kill else 5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        return _death(rc)

    def call(self, name: str, args: tuple, timeout: float | None) -> tuple[str, Any, float]:
        """Run one task and wait for it: (kind, value, seconds) as run()
        gives them; the worker must be replaced after LOST."""
        if not self.send(name, args, None, timeout):
            return LOST, self.stop(), 0.0
        if timeout is not None:
            if self._poll is None:
                self._poll = select.poll()
                self._poll.register(self.ans, select.POLLIN)
            if not self._poll.poll(timeout * 1000):
                self.stop(kill=True)
                return LOST, timed_out(timeout), time.monotonic() - self.started
        kind, value = self.receive()
        return kind, value, time.monotonic() - self.started


def timed_out(timeout: float) -> str:
    return f"no answer within {timeout:g} s; the worker process was stopped"


def run(tasks: Iterable[tuple[str, tuple, Any]], jobs: int, timeout: float | None,
        ordered: bool) -> Iterator[tuple[Any, str, Any]]:
    """Run (name, args, tag) tasks on up to jobs workers; yield
    (tag, kind, value, seconds) in input order when ordered, else as they
    finish; seconds is the time from handing out the task to its answer."""
    source = iter(tasks)
    workers: list[Worker | None] = [None] * jobs
    regs = [-1] * jobs  # each worker's answer pipe, as registered
    done: dict[int, tuple] = {}
    next_in = next_out = 0
    exhausted = False
    sel = selectors.DefaultSelector()
    clean = False
    try:
        while True:
            if ordered:
                while next_out in done:
                    yield done.pop(next_out)
                    next_out += 1
            # Hand each idle worker the next task, no further ahead than the
            # window allows.
            for k in range(jobs):
                w = workers[k]
                if w is not None and w.task is not None:
                    continue
                if exhausted or next_in - next_out >= jobs * AHEAD_PER_JOB:
                    break
                try:
                    name, args, tag = next(source)
                except StopIteration:
                    exhausted = True
                    break
                if w is not None and not w.alive():
                    sel.unregister(regs[k])  # it went while idle: nothing of it is lost
                    w.stop()
                    w = workers[k] = None
                if w is None:
                    w = workers[k] = Worker()
                    regs[k] = w.ans
                    sel.register(w.ans, selectors.EVENT_READ, k)
                index = next_in
                next_in += 1
                if not w.send(name, args, (index, tag), timeout):
                    sel.unregister(w.ans)
                    result = (tag, LOST, w.stop(), 0.0)
                    workers[k] = None
                    if ordered:
                        done[index] = result
                    else:
                        next_out += 1
                        yield result
            busy = [w for w in workers if w is not None and w.task is not None]
            if not busy:
                if exhausted and not done:
                    break
                continue
            deadlines = [w.deadline for w in busy if w.deadline is not None]
            wait = None if not deadlines else max(0.0, min(deadlines) - time.monotonic())
            ready = sel.select(wait)
            finished = [(key.data, None) for key, _ in ready]
            now = time.monotonic()
            for k in range(jobs):
                w = workers[k]
                if w is not None and w.task is not None and w.deadline is not None \
                        and now >= w.deadline and all(k != f for f, _ in finished):
                    finished.append((k, timed_out(timeout)))
            for k, late in finished:
                w = workers[k]
                if w.task is None:  # an idle worker's pipe ends: it went
                    sel.unregister(regs[k])
                    w.stop()
                    workers[k] = None
                    continue
                index, tag = w.task
                if late is None:
                    kind, value = w.receive()
                else:
                    w.stop(kill=True)
                    kind, value = LOST, late
                if kind == LOST:
                    sel.unregister(regs[k])  # by number: the pipe is closed by now
                    workers[k] = None
                result = (tag, kind, value, now - w.started)
                if ordered:
                    done[index] = result
                else:
                    next_out += 1
                    yield result
        clean = True
    finally:
        for w in workers:
            if w is not None:
                w.stop(kill=not clean)
        sel.close()


_local = threading.local()


def call_here(name: str, args: tuple, timeout: float | None) -> tuple[str, Any, float]:
    """Run one task on this thread's own worker process (started on first
    use, replaced after one is lost); (kind, value, seconds)."""
    w = getattr(_local, "worker", None)
    if w is not None and not w.alive():  # it went while idle: start afresh
        w.stop()
        w = None
    if w is None:
        w = _local.worker = Worker()
    kind, value, seconds = w.call(name, args, timeout)
    if kind == LOST:
        _local.worker = None
    return kind, value, seconds
