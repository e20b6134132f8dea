"""quarvel.batch on local worker processes: the results lines against the
program, resuming after a kill, and files that kill or hang a worker."""
import json
import os
import re
import signal
import subprocess
import sys
import threading

import pytest

import quarvel
import quarvel.batch as qb
from conftest import (HERE, lines_by_file, program_reports, relative_outputs, release, run_tool,
                      wait_for, workers_in_open)


def test_lines_match_the_program(tool, examples, corpus_slice, tmp_path):
    files = examples + corpus_slice
    out_dir = tmp_path / "fixed"
    s = qb.run(files, results=tmp_path / "r.jsonl", out_dir=out_dir, jobs=2, progress=False)
    assert (s.files, s.skipped, s.recorded) == (len(files), 0, len(files))
    lines = lines_by_file(tmp_path / "r.jsonl")
    reports = program_reports(tool, files)
    by_program = tmp_path / "program"
    by_program.mkdir()
    for f in files:
        d = lines[f]
        assert d["report"] == json.loads(reports[f]), f
        r = quarvel.Report.from_json(reports[f])
        if r.valid:
            assert d["repaired"] is None and d["error"] is None, f
            continue
        prog = run_tool(tool, "fix", f, str(by_program / "out.pdf"))
        if prog.returncode == 0:
            assert d["error"] is None and d["repaired"] == str(out_dir / os.path.basename(f)), f
            with open(d["repaired"], "rb") as a:
                assert a.read() == (by_program / "out.pdf").read_bytes(), f
        else:
            assert d["repaired"] is None
            assert prog.stderr.decode() == f"{f}: {d['error']}\n"
    assert s.errors == sum(1 for d in lines.values() if d["error"] is not None)


def test_report_text_is_kept_as_the_library_wrote_it(examples, tmp_path):
    qb.run(examples, results=tmp_path / "r.jsonl", jobs=1, progress=False)
    with open(tmp_path / "r.jsonl", "rb") as f:
        text = f.read().decode()
    for e in examples:
        assert ',"report":' + quarvel.check(e).json + ',' in text


def test_a_file_without_a_report_has_the_program_error(tool, tmp_path):
    d = tmp_path / "folder.pdf"
    d.mkdir()
    qb.run([d], results=tmp_path / "r.jsonl", jobs=1, progress=False)
    line = lines_by_file(tmp_path / "r.jsonl")[str(d)]
    program = json.loads(run_tool(tool, "check", "--json", str(d)).stdout)
    assert line["report"] == program["report"]
    assert line["error"] == program.get("error", line["error"])
    assert line["error"]


def test_a_second_run_skips_what_is_recorded(examples, corpus_slice, tmp_path):
    files = examples + corpus_slice[:20]
    res = tmp_path / "r.jsonl"
    qb.run(files[:10], results=res, jobs=2, progress=False)
    s = qb.run(files + files[:3], results=res, jobs=2, progress=False)  # repeats are one file
    assert (s.files, s.skipped, s.recorded) == (len(files), 10, len(files) - 10)
    assert set(lines_by_file(res)) == set(files)


def test_killed_half_way_and_started_again_records_every_file_once(examples, corpus_slice, tmp_path, fifo):
    files = examples + corpus_slice
    half = len(files) // 2
    listed = files[:half] + [fifo] + files[half:]
    (tmp_path / "list").write_text("".join(f + "\n" for f in listed))
    res = tmp_path / "r.jsonl"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE))
    cmd = [sys.executable, "-m", "quarvel.batch", "--files-from", str(tmp_path / "list"),
           "--results", str(res), "--out-dir", str(tmp_path / "fixed")]
    # One worker: the files before the FIFO are done when it holds the run.
    first = subprocess.Popen(cmd + ["--jobs", "1"], env=env, stderr=subprocess.PIPE)
    wait_for(lambda: workers_in_open(first.pid))
    first.kill()
    first.wait()
    before = lines_by_file(res)
    assert set(before) == set(files[:half])
    with open(res, "ab") as f:  # what a kill in the middle of a write leaves
        f.write(b'{"file":' + json.dumps(files[half]).encode() + b',"report":{"val')

    release(fifo)
    second = subprocess.run(cmd + ["--jobs", "2"], env=env, capture_output=True, timeout=120)
    assert second.returncode in (0, 1), second.stderr
    assert b"already recorded" in second.stderr
    after = lines_by_file(res)
    assert set(after) == set(listed)
    for f in files[:half]:
        assert after[f] == before[f]

    clean = tmp_path / "clean.jsonl"
    qb.run(files, results=clean, out_dir=tmp_path / "fixed2", jobs=2, progress=False)
    want = relative_outputs(lines_by_file(clean), tmp_path / "fixed2")
    got = relative_outputs(after, tmp_path / "fixed")
    del got[fifo]
    assert got == want


def test_a_file_that_kills_its_worker_is_recorded_and_the_batch_goes_on(examples, tmp_path, fifo):
    files = examples + [fifo] + [os.path.join(os.path.dirname(examples[0]), ".", os.path.basename(e))
                                 for e in examples]

    def kill():
        os.kill(wait_for(workers_in_open)[0], signal.SIGKILL)

    t = threading.Thread(target=kill)
    t.start()
    s = qb.run(files, results=tmp_path / "r.jsonl", jobs=2, progress=False)
    t.join()
    lines = lines_by_file(tmp_path / "r.jsonl")
    assert s.recorded == len(files) and set(lines) == set(files)
    assert lines[fifo] == {"file": fifo, "report": None, "repaired": None,
                           "error": "worker process died (signal 9, Killed)"}
    for f in files:
        if f != fifo:
            assert lines[f]["report"] == json.loads(quarvel.check(f).json)


def test_a_file_that_hangs_is_recorded_at_the_time_limit(examples, tmp_path, fifo):
    s = qb.run([fifo] + examples, results=tmp_path / "r.jsonl", jobs=1, timeout=0.5, progress=False)
    lines = lines_by_file(tmp_path / "r.jsonl")
    assert s.errors == 1 + sum(1 for e in examples if lines[e]["error"])
    assert lines[fifo]["error"] == "no answer within 0.5 s; the worker process was stopped"
    assert lines[fifo]["report"] is None
    assert all(lines[e]["report"] is not None for e in examples)


def test_names_that_are_not_utf8_are_written_as_the_program_writes_them(tool, examples, tmp_path):
    d = os.fsencode(str(tmp_path))
    name = d + b'/\xff "odd"\\name\x7f.pdf'
    with open(examples[0], "rb") as f, open(name, "wb") as g:
        g.write(f.read())
    qb.run([name], results=tmp_path / "r.jsonl", jobs=1, progress=False)
    with open(tmp_path / "r.jsonl", "rb") as f:
        ours = f.read()
    program = run_tool(tool, "check", "--json", name).stdout
    assert program.startswith(b'{"file":')
    field = program[:program.index(b',"report":')]
    assert ours.startswith(field + b',"report":')
    assert os.fsencode(json.loads(ours)["file"]) == name


def test_outputs_with_one_base_name(examples, tmp_path):
    other = tmp_path / "elsewhere"
    other.mkdir()
    broken = next(e for e in examples if not quarvel.check(e).valid)
    copy = other / os.path.basename(broken)
    copy.write_bytes(open(broken, "rb").read())
    out_dir = tmp_path / "fixed"
    qb.run([broken, str(copy)], results=tmp_path / "r.jsonl", out_dir=out_dir, jobs=2, progress=False)
    lines = lines_by_file(tmp_path / "r.jsonl")
    assert lines[broken]["repaired"] == str(out_dir / os.path.basename(broken))
    assert lines[str(copy)]["repaired"] is None
    assert lines[str(copy)]["error"] == "output name already taken by an earlier input"
    assert lines[str(copy)]["report"] == lines[broken]["report"]


def test_one_run_at_a_time_on_a_results_file(examples, tmp_path):
    from quarvel._results import ResultsFile
    with ResultsFile(tmp_path / "r.jsonl"):
        with pytest.raises(RuntimeError, match="another batch"):
            qb.run(examples, results=tmp_path / "r.jsonl", jobs=1, progress=False)


def test_command_line_usage_errors(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE))
    r = subprocess.run([sys.executable, "-m", "quarvel.batch", "--results", str(tmp_path / "r")],
                       env=env, capture_output=True, text=True)
    assert r.returncode == 2 and "no files given" in r.stderr
    r = subprocess.run([sys.executable, "-m", "quarvel.batch", "--results", str(tmp_path / "r"),
                        "--files-from", str(tmp_path / "none")], env=env, capture_output=True, text=True)
    assert r.returncode == 2 and "none" in r.stderr


def test_an_output_that_would_be_an_input_is_refused(tool, examples, tmp_path):
    broken = next(e for e in examples if not quarvel.check(e).valid)
    data = open(broken, "rb").read()
    folder, elsewhere = tmp_path / "fixed", tmp_path / "elsewhere"
    folder.mkdir()
    elsewhere.mkdir()
    for p in (folder / "a.pdf", folder / "b.pdf", elsewhere / "b.pdf"):
        p.write_bytes(data)
    files = [str(folder / "a.pdf"), str(elsewhere / "b.pdf"), str(folder / "b.pdf")]
    qb.run(files, results=tmp_path / "r.jsonl", out_dir=folder, jobs=2, progress=False)
    lines = lines_by_file(tmp_path / "r.jsonl")
    itself = lines[files[0]]["error"]
    assert itself == "the output is the input file itself; nothing written"
    program = run_tool(tool, "fix", "-o", str(folder), files[0])
    assert program.stderr.decode().startswith(f"{files[0]}: {itself}")
    assert lines[files[1]]["error"] == f"the output {folder / 'b.pdf'} is another input file; nothing written"
    assert lines[files[2]]["error"] == "output name already taken by an earlier input"
    assert all(lines[f]["repaired"] is None and lines[f]["report"] for f in files)
    assert all(open(f, "rb").read() == data for f in files)


THREAD_REFUSALS = {
    "a time limit": ({"timeout": 5}, ["--timeout", "5"], "time limit|timeout"),
    "worker processes too": ({"jobs": 2}, ["--jobs", "2"], "jobs"),
    "a cluster too": ({"scheduler": "tcp://127.0.0.1:1"}, ["--scheduler", "tcp://127.0.0.1:1"],
                      "scheduler|cluster"),
}


@pytest.mark.parametrize("case", THREAD_REFUSALS)
def test_threads_refuse_what_only_processes_or_a_cluster_do(case, examples, tmp_path):
    kwargs, args, words = THREAD_REFUSALS[case]
    with pytest.raises(ValueError, match=words):
        qb.run(examples, results=tmp_path / "r.jsonl", threads=2, progress=False, **kwargs)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE))
    r = subprocess.run([sys.executable, "-m", "quarvel.batch", "--results", str(tmp_path / "r.jsonl"),
                        "--threads", "2", *args, *examples], env=env, capture_output=True, text=True)
    assert r.returncode == 2 and re.search(words, r.stderr), r.stderr
    assert not os.path.exists(tmp_path / "r.jsonl")


def _batch(tmp_path, *args):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE))
    return subprocess.run([sys.executable, "-m", "quarvel.batch", "--no-progress", *args], env=env,
                          capture_output=True, text=True)


def _table(stderr, prefix):
    """The summary table at the end of stderr, its first line's prefix cut."""
    lines = stderr.splitlines()
    start = next(i for i, l in enumerate(lines)
                 if l.startswith(prefix) and (" valid, " in l or " written, " in l))
    return [lines[start][len(prefix):]] + lines[start + 1:]


def test_exit_status_and_summary_are_the_programs(tool, examples, tmp_path):
    """Check-only and repair runs exit as `quarvel check` and `quarvel fix
    --skip-valid -o` do over the same files, and print the same table."""
    valid = [e for e in examples if quarvel.check(e).valid]
    broken = [e for e in examples if not quarvel.check(e).valid]
    text = tmp_path / "text.pdf"
    text.write_bytes(b"no objects here at all\n")
    missing = str(tmp_path / "missing.pdf")
    runs = {
        "all valid": valid,
        "some invalid": valid + broken,
        "some unreadable": valid + broken + [missing],
        "a refusal": broken + [str(text)],
    }
    for k, (name, files) in enumerate(runs.items()):
        prog = run_tool(tool, "check", "--summary", *files)
        r = _batch(tmp_path, "--results", str(tmp_path / f"c{k}.jsonl"), *files)
        assert r.returncode == prog.returncode, (name, r.stderr)
        assert _table(r.stderr, "quarvel.batch: ") == _table(prog.stderr.decode(), "quarvel: "), name
        out, ref = tmp_path / f"fixed{k}", tmp_path / f"ref{k}"
        ref.mkdir()
        prog = run_tool(tool, "fix", "--summary", "--skip-valid", "-o", str(ref), *files)
        r = _batch(tmp_path, "--results", str(tmp_path / f"f{k}.jsonl"), "--out-dir", str(out), *files)
        assert r.returncode == prog.returncode, (name, r.stderr)
        assert _table(r.stderr, "quarvel.batch: ") == _table(prog.stderr.decode(), "quarvel: "), name
        assert sorted(os.listdir(out)) == sorted(os.listdir(ref)), name


def test_a_missing_file_has_no_report_only_the_reason(tool, tmp_path):
    missing = str(tmp_path / "missing.pdf")
    qb.run([missing], results=tmp_path / "r.jsonl", jobs=1, progress=False)
    line = lines_by_file(tmp_path / "r.jsonl")[missing]
    program = json.loads(run_tool(tool, "check", "--json", missing).stdout)
    assert program == {"file": missing, "report": None, "error": "cannot open: No such file or directory"}
    assert (line["report"], line["error"]) == (program["report"], program["error"])


def test_skip_valid_is_the_default_and_can_be_turned_off(examples, tmp_path):
    valid = [e for e in examples if quarvel.check(e).valid]
    assert valid
    s = qb.run(valid, results=tmp_path / "a.jsonl", out_dir=tmp_path / "a", jobs=1, progress=False)
    assert os.listdir(tmp_path / "a") == [] and s.status == 0
    assert "skipped as valid" in s.table and f"{len(valid)} skipped as valid" in s.table
    s = qb.run(valid, results=tmp_path / "b.jsonl", out_dir=tmp_path / "b", jobs=1, progress=False,
               skip_valid=False)
    assert sorted(os.listdir(tmp_path / "b")) == sorted(os.path.basename(v) for v in valid)
    lines = lines_by_file(tmp_path / "b.jsonl")
    assert all(lines[v]["repaired"] == str(tmp_path / "b" / os.path.basename(v)) for v in valid)
    r = _batch(tmp_path, "--results", str(tmp_path / "c.jsonl"), "--out-dir", str(tmp_path / "c"),
               "--no-skip-valid", *valid)
    assert r.returncode == 0, r.stderr
    assert len(os.listdir(tmp_path / "c")) == len(valid)


def test_the_summary_covers_the_files_recorded_before(examples, tmp_path):
    broken = [e for e in examples if not quarvel.check(e).valid]
    res = tmp_path / "r.jsonl"
    qb.run(broken[:1], results=res, jobs=1, progress=False)
    s = qb.run(broken, results=res, jobs=1, progress=False)
    assert s.skipped == 1 and s.status == 1
    assert s.table.startswith(f"{len(broken)} files: 0 valid, {len(broken)} invalid, 0 unreadable\n")
