"""Threads for many files: the library's calls made in this process, in parallel.

The library keeps its report and its error text per thread, and ctypes lets
go of the interpreter lock during a call, so N threads work on N files at
once, with no interpreter to start and no pipe to cross per file. What they
cannot do that worker processes (quarvel._pool) do: stop a file that runs
past a time limit (a thread cannot be killed part way through a call), and
outlive a file that crashes the library (a crash takes the whole process
down). That is why quarvel.batch keeps worker processes as its default.

The tasks are those of a worker process (quarvel._worker), run here.
"""
from __future__ import annotations

import queue
import threading
import time
from typing import Any, Iterable, Iterator

from . import _worker
from ._pool import AHEAD_PER_JOB, OK, RAISED

_DONE = object()    # a thread has no more tasks
_FAILED = object()  # the task source raised: the caller gets it


def run(tasks: Iterable[tuple[str, tuple, Any]], threads: int) -> Iterator[tuple[Any, str, Any, float]]:
    """Run (name, args, tag) tasks on `threads` threads; yield
    (tag, kind, value, seconds) as they finish, kind OK or RAISED (a thread
    is never lost). At most threads * AHEAD_PER_JOB answers wait for the
    caller. Closed early (Ctrl-C, say), it returns at once: each thread
    finishes the task in hand and ends without taking another, and since a
    task on a FIFO without a writer may never end, the threads are daemons
    and are not waited for."""
    calls = _worker._tasks()
    source = iter(tasks)
    take = threading.Lock()   # a generator takes one caller at a time
    room = threading.Semaphore(threads * AHEAD_PER_JOB)
    answers: queue.SimpleQueue = queue.SimpleQueue()
    stop = threading.Event()

    def work() -> None:
        try:
            while True:
                room.acquire()
                if stop.is_set():
                    return
                with take:
                    try:
                        name, args, tag = next(source)
                    except StopIteration:
                        return
                    except BaseException as e:
                        stop.set()
                        answers.put((_FAILED, e))
                        return
                start = time.monotonic()
                try:
                    kind, value = OK, calls[name](*args)
                except Exception as e:  # recorded against its task, as a worker process does
                    kind, value = RAISED, e
                answers.put((tag, kind, value, time.monotonic() - start))
        finally:
            answers.put(_DONE)

    pool = [threading.Thread(target=work, name=f"quarvel-{k}", daemon=True) for k in range(threads)]
    started: list = []
    clean = False
    try:
        for t in pool:
            t.start()
            started.append(t)
        running = len(started)
        while running:
            answer = answers.get()
            if answer is _DONE:
                running -= 1
            elif answer[0] is _FAILED:
                raise answer[1]
            else:
                yield answer
                room.release()
        clean = True
    finally:
        stop.set()
        for _ in started:  # each thread takes at most one more turn, and sees stop
            room.release()
        if clean:  # every thread has said it is done: this is quick
            for t in started:
                t.join()
