"""check_many and fix_many: worker processes, results in input order, and a
worker that dies or hangs costing its file only."""
import os
import signal
import threading

import pytest

import quarvel
from conftest import quarvel_workers, wait_for, workers_in_open


def _outcome(call, *args):
    """What a call gives: its result, or the exception it raised, as a value
    that compares (type, errno, filename, message)."""
    try:
        return call(*args)
    except Exception as e:
        return _shown(e)


def _shown(r):
    if isinstance(r, OSError):
        return (type(r), r.errno, r.filename, str(r))
    if isinstance(r, Exception):
        return (type(r), str(r))
    return r


def test_check_many_gives_input_order(corpus, examples, tmp_path):
    missing = str(tmp_path / "missing.pdf")
    folder = tmp_path / "folder.pdf"
    folder.mkdir()
    files = examples + corpus[:120] + [missing, folder] + examples  # repeats on purpose
    want = [_outcome(quarvel.check, f) for f in files]
    got = list(quarvel.check_many(files, jobs=3))
    assert [_shown(r) for r in got] == want
    # In place of a report, the exception check() raises, naming the path
    # as it was given.
    lost = got[len(examples) + 120:len(examples) + 122]
    assert isinstance(lost[0], FileNotFoundError) and lost[0].filename == missing
    assert isinstance(lost[1], IsADirectoryError) and lost[1].filename is folder


def test_check_many_takes_a_generator_and_one_job(examples):
    got = list(quarvel.check_many((f for f in examples), jobs=1))
    assert got == [quarvel.check(f) for f in examples]


def test_fix_many_gives_input_order(examples, corpus, tmp_path):
    files = examples + corpus[:40]
    pairs = [(f, tmp_path / f"{i}.pdf") for i, f in enumerate(files)]
    got = list(quarvel.fix_many(pairs, jobs=3))
    assert len(got) == len(pairs)
    for (src, dst), r in zip(pairs, got):
        ref = tmp_path / "ref.pdf"
        try:
            quarvel.fix(src, ref)
        except quarvel.RepairError as e:
            assert isinstance(r, quarvel.RepairError) and str(r) == str(e)
            assert r.src == src and r.dst == dst
            continue
        assert r is None, (src, r)
        assert dst.read_bytes() == ref.read_bytes()


def test_fix_many_gives_os_errors_in_place(examples, tmp_path):
    missing = str(tmp_path / "missing.pdf")
    pairs = [(missing, tmp_path / "a.pdf"), (examples[0], tmp_path / "no" / "b.pdf"),
             (examples[0], tmp_path / "c.pdf")]
    got = list(quarvel.fix_many(pairs, jobs=2))
    assert isinstance(got[0], FileNotFoundError) and got[0].filename == missing
    assert isinstance(got[1], FileNotFoundError) and got[1].filename == pairs[1][1]
    assert got[2] is None
    assert [_shown(r) for r in got] == [_outcome(quarvel.fix, s, d) for s, d in pairs[:2]] + [None]


def test_fix_many_skip_valid_leaves_valid_files_alone(examples, tmp_path):
    valid = [e for e in examples if quarvel.check(e).valid]
    broken = [e for e in examples if not quarvel.check(e).valid]
    assert valid and broken
    files = valid + broken
    pairs = [(f, tmp_path / f"{i}.pdf") for i, f in enumerate(files)]
    got = list(quarvel.fix_many(pairs, jobs=2, skip_valid=True))
    for (src, dst), r in zip(pairs, got):
        if src in valid:
            assert r == quarvel.check(src) and r.valid
            assert not dst.exists()
        else:
            assert r is None and dst.exists()
    # Without it every file is rewritten.
    assert list(quarvel.fix_many(pairs[:1], jobs=1)) == [None]
    assert pairs[0][1].exists()


def test_fix_many_refuses_a_second_repair_into_one_file(examples, tmp_path):
    out = tmp_path / "one.pdf"
    got = list(quarvel.fix_many([(examples[0], out), (examples[1], str(out))], jobs=2))
    assert got[0] is None
    assert isinstance(got[1], quarvel.RepairError) and "already taken" in str(got[1])
    quarvel.fix(examples[0], tmp_path / "ref.pdf")
    assert out.read_bytes() == (tmp_path / "ref.pdf").read_bytes()


def test_jobs_must_be_positive(examples):
    for bad in (0, -2, 1.5, True):
        with pytest.raises(ValueError):
            list(quarvel.check_many(examples, jobs=bad))




def test_a_worker_killed_in_a_file_costs_that_file_only(examples, fifo):
    files = examples + [fifo] + examples

    def kill_the_stuck_worker():
        pid = wait_for(workers_in_open)[0]
        os.kill(pid, signal.SIGKILL)

    killer = threading.Thread(target=kill_the_stuck_worker)
    killer.start()
    got = list(quarvel.check_many(files, jobs=2))
    killer.join()
    lost = got[len(examples)]
    assert isinstance(lost, quarvel.CheckError)
    assert str(lost) == "worker process died (signal 9, Killed)"
    assert lost.path == fifo
    want = [quarvel.check(f) for f in examples]
    assert got[:len(examples)] == want and got[len(examples) + 1:] == want


def test_a_worker_that_hangs_is_stopped_at_the_time_limit(examples, fifo):
    got = list(quarvel.check_many([fifo] + examples, jobs=1, timeout=0.5))
    assert isinstance(got[0], quarvel.CheckError)
    assert str(got[0]) == "no answer within 0.5 s; the worker process was stopped"
    assert got[1:] == [quarvel.check(f) for f in examples]


def test_workers_end_with_the_loop(examples):
    it = quarvel.check_many(examples * 20, jobs=2)
    next(it)
    assert quarvel_workers()
    it.close()
    assert not quarvel_workers()
