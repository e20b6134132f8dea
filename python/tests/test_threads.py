"""Library calls from many threads at once: each thread gets the reports,
the repaired bytes and the error texts that one thread alone gets, a call
held in one thread does not hold the others, and quarvel.batch on threads
writes what it writes on worker processes.

Apart from the other tests: a library that is not safe in threads may
crash here, and takes only this file's tests with it."""
import os
import random
import threading

import pytest

import quarvel
import quarvel.batch
from quarvel import _api
from conftest import lines_by_file, relative_outputs, thread_in_open, wait_for

THREADS = 8


def in_threads(work, n=THREADS):
    """Run work(k) on n threads that start together; [work(0), ...]. A
    thread that raised raises here."""
    start = threading.Barrier(n)
    out = [None] * n

    def one(k):
        start.wait()
        try:
            out[k] = ("ok", work(k))
        except BaseException as e:  # handed to the test's thread
            out[k] = ("raised", e)

    threads = [threading.Thread(target=one, args=(k,)) for k in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for kind, value in out:
        if kind == "raised":
            raise value
    return [value for _, value in out]


def shuffled(items, seed):
    items = list(items)
    random.Random(seed).shuffle(items)
    return items


def assert_same(results, want):
    """Each thread's {input: result} is want; the message names the first
    few inputs that differ (whole dicts of PDF bytes make no message)."""
    for k, got in enumerate(results):
        bad = sorted(i for i in want if got.get(i) != want[i])
        assert not bad, (f"thread {k}: {len(bad)} of {len(want)} results differ from one thread's, "
                         f"first {bad[:3]}; {str(got.get(bad[0]))[:200]} for {str(want[bad[0]])[:200]}")


@pytest.fixture
def odd_inputs(tmp_path):
    """Inputs whose error texts name them: a missing file, a folder, and an
    empty file (which leaves the error text as quarvel_init cleared it)."""
    folder = tmp_path / "folder.pdf"
    folder.mkdir()
    empty = tmp_path / "empty.pdf"
    empty.write_bytes(b"")
    return [str(tmp_path / "missing.pdf"), str(folder), str(empty)]


def test_checks_from_eight_threads_match_one_thread(corpus, odd_inputs):
    files = corpus + odd_inputs
    want = {f: [_api.check_raw(f)] * 2 for f in files}  # (report text, error text), twice
    assert any(error for (_, error), _ in want.values())

    def work(k):
        got = {}
        for f in shuffled(files * 2, k):  # each file twice, in an order of this thread's own
            got.setdefault(f, []).append(_api.check_raw(f))
        return got

    assert_same(in_threads(work), want)


def test_repairs_from_eight_threads_match_one_thread(corpus, tmp_path):
    # A missing input, and an output in a folder that is not there: the
    # errors (OSErrors, each with its errno taken in its own thread) name
    # the input, and the output of their own thread.
    pairs = [(f, f"{i}.pdf") for i, f in enumerate(corpus)]
    pairs += [(str(tmp_path / "missing.pdf"), "missing.pdf"), (corpus[0], "no-such-folder/x.pdf")]

    def repair_all(folder, order):
        """{index: ("bytes", data) or ("error", text with the output as {out})}"""
        folder.mkdir()
        got = {}
        for i in order:
            src, name = pairs[i]
            dst = str(folder / name)
            try:
                quarvel.fix(src, dst)
            except (quarvel.RepairError, OSError) as e:
                got[i] = ("error", f"{type(e).__name__}: {e}".replace(dst, "{out}"))
                continue
            with open(dst, "rb") as f:
                got[i] = ("bytes", f.read())
            os.unlink(dst)
        return got

    want = repair_all(tmp_path / "one", range(len(pairs)))
    errors = [text for kind, text in want.values() if kind == "error"]
    assert "FileNotFoundError: [Errno 2] No such file or directory: '{out}'" in errors
    assert len(errors) < len(pairs) // 2
    results = in_threads(lambda k: repair_all(tmp_path / f"t{k}", shuffled(range(len(pairs)), k)))
    assert_same(results, want)


@pytest.mark.parametrize("call", ["check", "fix"])
def test_a_call_held_in_one_thread_does_not_hold_the_others(call, examples, fifo, tmp_path):
    """A call on a FIFO waits inside the library for a writer; meanwhile
    another thread's calls run and give their own results, and the held
    call then gives the report (or the repair) of the bytes written to it."""
    held, others = {}, {}
    if call == "check":
        run = lambda src, dst: quarvel.check(src)  # noqa: E731
    else:
        def run(src, dst):
            quarvel.fix(src, dst)
            with open(dst, "rb") as f:
                return f.read()
    want = [run(e, tmp_path / "before.pdf") for e in examples]
    t = threading.Thread(target=lambda: held.setdefault("got", run(fifo, tmp_path / "held.pdf")))
    t.start()
    wait_for(lambda: thread_in_open(t), timeout=10)
    m = threading.Thread(target=lambda: others.setdefault(
        "got", [run(e, tmp_path / "meanwhile.pdf") for e in examples]), daemon=True)
    m.start()
    m.join(timeout=10)
    assert not m.is_alive(), "the other thread's calls waited for the held one"
    assert t.is_alive() and thread_in_open(t)
    assert others["got"] == want
    with open(examples[0], "rb") as src, open(fifo, "wb") as w:
        w.write(src.read())
    t.join(timeout=30)
    assert not t.is_alive()
    assert held["got"] == want[0]


def test_threads_give_the_lines_and_repairs_of_worker_processes(examples, corpus, tmp_path):
    folder = tmp_path / "folder.pdf"
    folder.mkdir()
    files = examples + corpus + [str(tmp_path / "missing.pdf"), str(folder)]
    by_procs, by_threads = tmp_path / "procs", tmp_path / "threads"
    quarvel.batch.run(files, results=tmp_path / "p.jsonl", out_dir=by_procs, jobs=4, progress=False)
    want = relative_outputs(lines_by_file(tmp_path / "p.jsonl"), by_procs)
    # On threads in two runs: the second goes on where the first stopped.
    res, half = tmp_path / "t.jsonl", len(files) // 2
    quarvel.batch.run(files[:half], results=res, out_dir=by_threads, threads=8, progress=False)
    s = quarvel.batch.run(files, results=res, out_dir=by_threads, threads=8, progress=False)
    assert (s.files, s.skipped, s.recorded) == (len(files), half, len(files) - half)
    got = relative_outputs(lines_by_file(res), by_threads)
    assert set(got) == set(want)
    bad = [f for f in files if got[f] != want[f]]
    assert not bad, f"{len(bad)} of {len(files)} lines differ, first {bad[0]}: {got[bad[0]]} for {want[bad[0]]}"
    repaired = [d["repaired"] for d in want.values() if d["repaired"]]
    assert repaired and any(d["error"] for d in want.values())
    for name in repaired:
        assert (by_threads / name).read_bytes() == (by_procs / name).read_bytes(), name

