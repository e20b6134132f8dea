"""Shared fixtures: the package from this source tree, the program to compare
with, the examples and the corpus (read in place; tests that need it are
skipped without it), the lines of a batch's results file, and a way to find
a worker process or a thread stuck opening a FIFO.

ctest sets QUARVEL_LIBRARY, QUARVEL_TOOL, QUARVEL_EXAMPLES and
QUARVEL_CORPUS; run by hand, the defaults are the source tree's and build/.
"""
import json
import os
import subprocess
import sys
import threading

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
os.environ.setdefault("QUARVEL_LIBRARY", os.path.join(SOURCE, "build", "libquarvel.so.0"))

CORPUS_SLICE = 4  # the batch tests take every 4th corpus file


def _env_path(name, default):
    return os.environ.get(name) or default


@pytest.fixture(scope="session")
def tool():
    path = _env_path("QUARVEL_TOOL", os.path.join(SOURCE, "build", "tools", "quarvel"))
    if not os.access(path, os.X_OK):
        pytest.skip(f"the quarvel program is not built ({path})")
    return path


@pytest.fixture(scope="session")
def examples():
    d = _env_path("QUARVEL_EXAMPLES", os.path.join(SOURCE, "examples"))
    return sorted(os.path.join(d, f) for f in os.listdir(d) if f.endswith(".pdf"))


@pytest.fixture(scope="session")
def corpus():
    d = _env_path("QUARVEL_CORPUS", os.path.join(SOURCE, "..", "shared", "corpus"))
    if not os.path.isdir(d):
        pytest.skip(f"no corpus at {d}")
    files = []
    for sub in sorted(os.listdir(d)):
        p = os.path.join(d, sub)
        if os.path.isdir(p):
            files += sorted(os.path.join(p, f) for f in os.listdir(p) if f.endswith(".pdf"))
    if not files:
        pytest.skip(f"no PDF files in {d}")
    return files


@pytest.fixture(scope="session")
def corpus_slice(corpus):
    return corpus[::CORPUS_SLICE]


def run_tool(tool, *args, stdin=None):
    return subprocess.run([tool, *args], input=stdin, capture_output=True)


def program_reports(tool, paths):
    """{name: report text} from the program's JSON lines for paths."""
    r = run_tool(tool, "check", "--json", "--files-from", "-", stdin=b"".join(os.fsencode(p) + b"\n" for p in paths))
    out = {}
    for line in r.stdout.splitlines():
        name = json.loads(line)["file"]
        # The report as the program wrote it: the text after "report":.
        text = line.decode("utf-8", "surrogateescape")
        out[name] = text[text.index(',"report":') + 10:-1]
    return out


# ---- results files of quarvel.batch ---------------------------------------

KEYS = ["file", "report", "repaired", "error", "seconds"]


def lines_by_file(path):
    """{file: line without seconds} of a results file; every file once."""
    out = {}
    with open(path, "rb") as f:
        for raw in f:
            d = json.loads(raw)
            assert list(d) == KEYS
            assert d["file"] not in out, f"{d['file']} recorded twice"
            d.pop("seconds")
            out[d["file"]] = d
    return out


def relative_outputs(lines, out_dir):
    """The lines with each repaired name taken relative to out_dir."""
    return {k: dict(v, repaired=v["repaired"] and os.path.relpath(v["repaired"], out_dir))
            for k, v in lines.items()}


# ---- workers stuck on a FIFO ---------------------------------------------

_OPEN_SYSCALLS = {"2", "257"}  # open, openat (x86-64)


def _children(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            kids.append(int(entry))
    return kids


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        kids = _children(todo.pop())
        out += kids
        todo += kids
    return out


def _waits_for_fifo_partner(pid, proc=None):
    """In open() of a FIFO that has no writer: the kernel names the wait
    wait_for_partner; where it hides wait channels, an open() at all.
    proc: the /proc folder to look in (a thread's), else the process's."""
    proc = proc or f"/proc/{pid}"
    with open(f"{proc}/wchan") as f:
        wchan = f.read().strip()
    if wchan not in ("", "0"):
        return wchan == "wait_for_partner"
    with open(f"{proc}/syscall") as f:
        call = f.read().split()
    return bool(call) and call[0] in _OPEN_SYSCALLS


def thread_in_open(thread):
    """The threading.Thread thread of this process is held in the open() of
    a FIFO without a writer."""
    return _waits_for_fifo_partner(None, f"/proc/self/task/{thread.native_id}")


def quarvel_workers(root=None):
    """quarvel worker processes under root (default: this process)."""
    found = []
    for pid in descendants(root or os.getpid()):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"quarvel._worker" in f.read():
                    found.append(pid)
        except OSError:
            continue
    return found


def workers_in_open(root=None):
    """quarvel worker processes under root (default: this process) held in
    the open() of a FIFO without a writer."""
    found = []
    for pid in descendants(root or os.getpid()):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read()
            if b"quarvel._worker" in cmd and _waits_for_fifo_partner(pid):
                found.append(pid)
        except OSError:
            continue
    return found


def wait_for(predicate, timeout=30.0, step=0.02):
    import time
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("timed out waiting")


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


# ---- a file that holds its reader ------------------------------------------

_pollers = []


@pytest.fixture
def fifo(tmp_path):
    """A file name that holds whoever opens it for reading until a writer
    comes (see release)."""
    path = tmp_path / "stalls.pdf"
    os.mkfifo(path)
    yield str(path)
    while _pollers:
        _pollers.pop().set()
    _let_readers_go(str(path))


def _let_readers_go(path):
    """Open path for writing and close it at once, if a reader waits: the
    reader goes on, and reads nothing. False when none waits."""
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        return True
    except OSError:
        return False


def release(path):
    """From now on until the test ends, let every reader of the FIFO go
    (a reader killed in open() may still be going away: polling lets the
    next one go too)."""
    import time
    stop = threading.Event()
    _pollers.append(stop)

    def poll():
        while not stop.is_set():
            _let_readers_go(path)
            time.sleep(0.01)

    threading.Thread(target=poll, daemon=True).start()
