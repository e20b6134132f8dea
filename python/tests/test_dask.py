"""quarvel.batch on a local Dask cluster of two single-thread worker
processes: the same lines as the local run, a resumed run, and workers
killed in the middle of a file."""
import json
import os
import signal
import subprocess
import sys
import threading

import pytest

distributed = pytest.importorskip("distributed", reason="Dask (Debian: python3-distributed) is not installed")

import quarvel.batch as qb  # noqa: E402
from conftest import HERE, parent_of, quarvel_workers, release, wait_for, workers_in_open  # noqa: E402
from test_batch import lines_by_file, relative_outputs  # noqa: E402


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0", silence_logs=40)
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()




@pytest.fixture(scope="module")
def local_lines(examples, corpus_slice, tmp_path_factory):
    d = tmp_path_factory.mktemp("local")
    qb.run(examples + corpus_slice, results=d / "r.jsonl", out_dir=d / "fixed", jobs=2, progress=False)
    return d


def test_the_cluster_gives_the_lines_of_the_local_run(client, examples, corpus_slice, local_lines, tmp_path):
    files = examples + corpus_slice
    s = qb.run(files, results=tmp_path / "r.jsonl", out_dir=tmp_path / "fixed", client=client,
               progress=False)
    assert (s.files, s.recorded) == (len(files), len(files))
    want = lines_by_file(local_lines / "r.jsonl")
    assert relative_outputs(lines_by_file(tmp_path / "r.jsonl"), tmp_path / "fixed") == \
        relative_outputs(want, local_lines / "fixed")
    for name in os.listdir(local_lines / "fixed"):
        assert (tmp_path / "fixed" / name).read_bytes() == (local_lines / "fixed" / name).read_bytes()


def test_worker_processes_that_went_while_idle_cost_no_file(client, examples, tmp_path):
    qb.run(examples, results=tmp_path / "a.jsonl", client=client, chunk=1, progress=False)
    idle = quarvel_workers()
    assert idle
    for pid in idle:
        os.kill(pid, signal.SIGKILL)
    s = qb.run(examples * 2, results=tmp_path / "b.jsonl", client=client, chunk=1, progress=False)
    assert s.recorded == len(examples)
    assert lines_by_file(tmp_path / "b.jsonl") == lines_by_file(tmp_path / "a.jsonl")


def test_a_resumed_run_on_the_cluster_from_the_shell(client, examples, corpus_slice, local_lines, tmp_path):
    files = examples + corpus_slice
    res = tmp_path / "r.jsonl"
    with open(local_lines / "r.jsonl", "rb") as f:
        head = f.readlines()[:len(files) // 3]
    res.write_bytes(b"".join(head) + b'{"file":"cut sh')
    (tmp_path / "list").write_text("".join(f + "\n" for f in files))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE))
    r = subprocess.run([sys.executable, "-m", "quarvel.batch", "--files-from", str(tmp_path / "list"),
                        "--results", str(res), "--out-dir", str(tmp_path / "fixed"),
                        "--scheduler", client.scheduler.address],
                       env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode in (0, 1), r.stderr
    assert f"{len(head)} already recorded, {len(files) - len(head)} recorded now" in r.stderr
    want = relative_outputs(lines_by_file(local_lines / "r.jsonl"), local_lines / "fixed")
    lines = lines_by_file(res)
    copied = {json.loads(line)["file"] for line in head}
    got = relative_outputs({k: v for k, v in lines.items() if k not in copied}, tmp_path / "fixed")
    got.update(relative_outputs({k: lines[k] for k in copied}, local_lines / "fixed"))
    assert got == want


def _run_in_thread(**kw):
    box = {}

    def go():
        box["summary"] = qb.run(progress=False, **kw)

    t = threading.Thread(target=go)
    t.start()
    return t, box


def test_a_dask_worker_killed_in_a_file_does_not_lose_the_batch(client, examples, fifo, tmp_path):
    files = examples + [fifo] + examples[::-1]
    t, box = _run_in_thread(files=files, results=tmp_path / "r.jsonl", client=client, chunk=1)
    stuck = wait_for(workers_in_open)[0]
    dask_worker = parent_of(stuck)
    os.kill(dask_worker, signal.SIGKILL)
    # The scheduler gives the file to a worker again; this time it is let through.
    wait_for(lambda: [p for p in workers_in_open() if parent_of(p) != dask_worker], timeout=60)
    release(fifo)
    t.join(120)
    assert not t.is_alive()
    lines = lines_by_file(tmp_path / "r.jsonl")
    assert set(lines) == set(files) and box["summary"].recorded == len(set(files))
    # Let through with nothing written to it: read once, it is an empty file.
    assert lines[fifo]["report"]["issues"] == ["empty file"] and lines[fifo]["error"] == "empty file"
    client.wait_for_workers(2, timeout=60)


def test_a_file_that_kills_its_process_on_a_dask_worker_is_recorded(client, examples, fifo, tmp_path):
    files = examples + [fifo]
    t, box = _run_in_thread(files=files, results=tmp_path / "r.jsonl", client=client, chunk=1)
    os.kill(wait_for(workers_in_open)[0], signal.SIGKILL)
    t.join(120)
    assert not t.is_alive()
    lines = lines_by_file(tmp_path / "r.jsonl")
    assert set(lines) == set(files)
    assert lines[fifo]["error"] == "worker process died (signal 9, Killed)"
    assert all(lines[e]["report"] is not None for e in examples)


def test_a_file_that_keeps_killing_dask_workers_is_recorded_alone(examples, fifo, tmp_path):
    # A scheduler that gives up on a task at its first dead worker: the
    # task's files are then tried one task each, and only the file to blame
    # is recorded as lost.
    import dask
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=":0", silence_logs=50)
    try:
        with distributed.Client(cluster) as c:
            files = examples + [fifo]
            t, box = _run_in_thread(files=files, results=tmp_path / "r.jsonl", client=c,
                                    chunk=len(files))
            for _ in range(2):  # the task of all the files, then the FIFO's own
                stuck = wait_for(workers_in_open, timeout=60)[0]
                os.kill(parent_of(stuck), signal.SIGKILL)
                wait_for(lambda: stuck not in workers_in_open(), timeout=60)
            t.join(120)
            assert not t.is_alive()
    finally:
        cluster.close()
    lines = lines_by_file(tmp_path / "r.jsonl")
    assert set(lines) == set(files)
    assert lines[fifo]["report"] is None
    assert lines[fifo]["error"].startswith("the Dask task of this file failed: KilledWorker")
    assert all(lines[e]["report"] is not None and lines[e]["error"] is None for e in examples)
