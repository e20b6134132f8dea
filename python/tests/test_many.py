"""check_many and fix_many: worker processes, results in input order, and a
worker that dies or hangs costing its file only."""
import os
import signal
import threading

import pytest

import quarvel
from conftest import quarvel_workers, wait_for, workers_in_open


def test_check_many_gives_input_order(corpus, examples, tmp_path):
    missing = str(tmp_path / "missing.pdf")
    files = examples + corpus[:120] + [missing] + examples  # repeats on purpose
    want = [quarvel.check(f) for f in files]
    got = list(quarvel.check_many(files, jobs=3))
    assert got == want
    assert got[len(examples) + 120].issues == ("cannot open file",)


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
