"""The Dask side of quarvel.batch: tasks of a few files each.

A task runs on a Dask worker and hands its files, one at a time, to a worker
process of its own thread (quarvel._pool.call_here), so a file that crashes
the library, or hangs past the time limit, costs that process and that
file, never the Dask worker. Should the Dask worker itself die in a task
(the machine's memory runs out, say), the scheduler gives the task to
another worker; a task that keeps killing workers ends as KilledWorker, and
its files are then tried one task each, so that only the file to blame is
recorded as lost.

The functions here are shipped to the workers by name, so the workers need
this package (and the library) installed too.
"""
from __future__ import annotations

import uuid
from typing import Iterator

from . import _lib, _pool

# A Dask task costs a millisecond or two of scheduling, as much as checking
# a few small files: chunks are cut so that each worker gets about
# TASKS_PER_WORKER tasks (the load stays even), of at most MAX_CHUNK files
# (what a worker that dies takes back to the scheduler).
TASKS_PER_WORKER = 8
MAX_CHUNK = 64


def probe() -> str:
    """Run on a worker before the batch: fails there when quarvel cannot be
    imported or the library not loaded."""
    return _lib.path


def run_chunk(items: list, timeout: float | None, skip_valid: bool = True) -> list:
    """(kind, value, seconds) for each (path, out) of items, as the pool gives them."""
    return [_pool.call_here("batch", (path, out, skip_valid), timeout) for path, out in items]


def chunk_size(n_files: int, n_workers: int) -> int:
    return max(1, min(MAX_CHUNK, n_files // (TASKS_PER_WORKER * max(1, n_workers))))


def run(client, items: list, timeout: float | None, chunk: int | None,
        progress: bool, skip_valid: bool = True) -> Iterator[tuple]:
    """Yield (item, kind, value, seconds) for each of items (a list of
    (tag, path, out)) as the cluster finishes them."""
    from distributed import as_completed

    try:
        client.submit(probe, pure=False).result()
    except Exception as e:
        raise RuntimeError(f"the Dask workers cannot run quarvel: {e!r}") from e
    n_workers = len(client.scheduler_info().get("workers", {}))
    size = chunk or chunk_size(len(items), n_workers)
    token = uuid.uuid4().hex[:12]
    chunks = {}
    count = [0]

    def submit(part: list):
        key = f"quarvel-batch-{token}-{count[0]}"
        count[0] += 1
        fut = client.submit(run_chunk, [(path, out) for _, path, out in part], timeout, skip_valid,
                            key=key, pure=False)
        chunks[fut.key] = (fut, part)  # until its answers are handed on
        return fut

    futures = [submit(items[i:i + size]) for i in range(0, len(items), size)]
    bar = _start_bar(client, futures) if progress and futures else None
    pending = as_completed(futures)
    try:
        for fut in pending:
            _, part = chunks.pop(fut.key)
            try:
                answers = fut.result()
            except Exception as e:  # KilledWorker, or the task itself failed
                fut.release()
                if len(part) > 1:
                    for item in part:
                        pending.add(submit([item]))
                    continue
                answers = [(_pool.LOST, f"the Dask task of this file failed: {_describe(e)}", 0.0)]
            fut.release()
            for item, (kind, value, seconds) in zip(part, answers):
                yield item[0], kind, value, seconds
    finally:
        if chunks:  # stopped early: the cluster need not go on with the rest
            client.cancel([f for f, _ in chunks.values()])
        if bar is not None:
            bar.join(timeout=1)


def _describe(e: BaseException) -> str:
    return f"{type(e).__name__}: {e}"


def _start_bar(client, futures):
    """Dask's own text progress bar, drawn by a thread of its own."""
    import threading
    try:
        from distributed.diagnostics.progressbar import TextProgressBar
    except ImportError:
        return None
    address = client.scheduler.address

    def draw() -> None:
        try:
            TextProgressBar(futures, scheduler=address, complete=True)
        except Exception:
            pass  # the bar is a courtesy: the batch goes on without it

    t = threading.Thread(target=draw, name="quarvel-progress", daemon=True)
    t.start()
    return t
