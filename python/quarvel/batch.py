"""Batch runs over a list of files: locally on worker processes or threads, or on a Dask cluster.

    python3 -m quarvel.batch --files-from LIST --results R.jsonl [--out-dir DIR]
                             [--scheduler tcp://HOST:8786 | --jobs N | --threads N]
                             [--timeout S] [--no-skip-valid]

    quarvel.batch.run(files, results="R.jsonl", out_dir="fixed/")
    quarvel.batch.run(files, results="R.jsonl", threads=8)
    quarvel.batch.run(files, results="R.jsonl", scheduler="tcp://HOST:8786")

Every file is checked; with an output folder, each file that was read but is
not valid is repaired into it under its base name (the first of several
inputs with one base name gets it, the others are checked only, as the
program's `fix -o DIR` does); valid files are left out, as the program's
`--skip-valid` leaves them, unless skip_valid=False (--no-skip-valid) asks
for their rewritten copies too. One JSON line per file goes to the results
file as the file finishes (see quarvel._results for the line).

The exit status is the program's: without an output folder 0 when every
file of the list is valid, 1 when some file is not, 2 when some file could
not be read; with one 0 when every file was written or left as valid, 1
when some repair was refused or failed; 2 for wrong usage. At the end the
program's summary table goes to standard error: files by outcome, each
issue kind or failure message with its count.

Resumable: a run skips the files that its results file already records, so
a batch that was stopped goes on where it stopped. A file that crashes or
hangs a worker (a time limit per file, 60 s unless told) is recorded with
the reason as its error, and the batch goes on.

Threads instead of worker processes (threads=N, --threads N) make the
library's calls in this process: no interpreter to start per worker and no
pipe to cross per file, which counts most on many small files. They give up
what the processes are for: a file that crashes the library ends the whole
run (the files finished so far are recorded, so a rerun goes on, and a
rerun on processes records the culprit), and a file that hangs holds its
thread for ever: threads have no time limit. Worker processes stay the
default; take threads for files the library is known to get through.
"""
from __future__ import annotations

import argparse
import os
import sys
import time
from dataclasses import dataclass
from typing import Iterable

from . import _api, _pool, _results, _threads

TIMEOUT = 60.0
CLASH = "output name already taken by an earlier input"
NO_NAME = "no file name to give the output"
SELF = "the output is the input file itself; nothing written"


class _Default:
    """The timeout left unsaid: TIMEOUT on worker processes, none on threads."""

    def __repr__(self) -> str:
        return f"{TIMEOUT:g} s (none on threads)"


DEFAULT_TIMEOUT: object = _Default()


@dataclass(frozen=True)
class Summary:
    """What one run did: files in the list (each name once), files skipped as
    already recorded, lines written, and of those the lines with an error;
    over all the list's lines, earlier runs' included, the exit status the
    program would give and its summary table."""
    files: int
    skipped: int
    recorded: int
    errors: int
    seconds: float
    status: int = 0
    table: str = ""


def _base_name(name: str) -> str:
    """The last path component, trailing slashes ignored, as the program takes it."""
    stripped = name.rstrip("/") or name[:1]
    return stripped.rsplit("/", 1)[-1]


def _folder_id(folder: bytes, cache: dict):
    if folder not in cache:
        try:
            st = os.stat(folder)
            cache[folder] = (st.st_dev, st.st_ino)
        except OSError:
            cache[folder] = None
    return cache[folder]


def plan(files: Iterable, out_dir) -> list:
    """(name, path bytes, output bytes or None, why not repaired or None) for
    each distinct file, in list order. Output names are given over the whole
    list, so a resumed run names them as the first did. An output that would
    be an input (an input in the output folder under its own name, or under
    the name an earlier input takes) is refused, as the program refuses it;
    links to inputs from elsewhere are not looked for."""
    taken: set = set()
    seen: set = set()
    items = []
    out_b = None if out_dir is None else _api.fsbytes(out_dir)
    for f in files:
        path = _api.fsbytes(f)
        name = os.fsdecode(path)
        if name in seen:
            continue
        seen.add(name)
        items.append([name, path, None, None])
    if out_b is None:
        return [tuple(it) for it in items]
    folders: dict = {}
    out_id = _folder_id(out_b, folders)
    inside = {}  # base name -> the input that lives in the output folder under it
    if out_id is not None:
        for it in items:
            base = os.fsencode(_base_name(it[0]))
            if _folder_id(os.path.dirname(it[1].rstrip(b"/")) or b".", folders) == out_id:
                inside.setdefault(base, it[0])
    for it in items:
        base = _base_name(it[0])
        if base in ("", ".", "..", "/"):
            it[3] = NO_NAME
        elif base in taken:
            it[3] = CLASH
        else:
            taken.add(base)
            out = os.path.join(out_b, os.fsencode(base))
            owner = inside.get(os.fsencode(base))
            if owner == it[0]:
                it[3] = SELF
            elif owner is not None:
                it[3] = f"the output {os.fsdecode(out)} is another input file; nothing written"
            else:
                it[2] = out
    return [tuple(it) for it in items]


def _line(item: tuple, kind: str, value, seconds: float, skip_valid: bool) -> tuple[str, bool]:
    """The results line of one file, and whether it records an error."""
    name, _, _, why = item
    report = repaired = error = None
    if kind == _pool.OK:
        report, error = value["report"], value["error"]
        seconds = value["seconds"]
        if value["repaired"] is not None:
            repaired = os.fsdecode(value["repaired"])
        elif why is not None and error is None and report is not None:
            r = _api.Report.from_json(report)
            if r.was_read and not (r.valid and skip_valid):
                error = why
    elif kind == _pool.RAISED:
        error = f"{type(value).__name__}: {value}"
    else:
        error = str(value)
    return _results.line(name, report, repaired, error, seconds), error is not None


class _Progress:
    """The program's progress line on standard error: N of M files, seconds."""
    EVERY = 0.1

    def __init__(self, on: bool, total: int, done: int) -> None:
        self.on, self.total, self.done = on, total, done
        self.start = self.last = time.monotonic()
        self.shown = False

    def step(self) -> None:
        self.done += 1
        now = time.monotonic()
        if self.on and (not self.shown or now - self.last >= self.EVERY or self.done == self.total):
            self.last, self.shown = now, True
            sys.stderr.write(f"\r\033[Kquarvel: {self.done} of {self.total} files, {now - self.start:.1f} s")
            sys.stderr.flush()

    def clear(self) -> None:
        if self.on and self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def run(files: Iterable, results, out_dir=None, client=None, scheduler=None,
        jobs: int | None = None, timeout=DEFAULT_TIMEOUT,
        progress: bool | None = None, chunk: int | None = None,
        threads: int | None = None, skip_valid: bool = True) -> Summary:
    """Check (and with out_dir repair) every file, recording one line per file
    in results; files already recorded there are skipped.

    Locally on `jobs` worker processes (default: one per processor), or on
    `threads` threads of this process, or on a Dask cluster: `client` (a
    dask.distributed.Client) or `scheduler` (its address). `timeout` is the
    limit per file in seconds (None: no limit; unsaid: 60 s); threads have
    none and refuse one (see the module's text). `progress`: a progress bar
    on a terminal (None: when there is one); on a cluster it is Dask's own.
    `chunk`: files per Dask task (default: cut to give each worker a few
    tasks). `skip_valid`: with out_dir, valid files are not copied (False:
    they are rewritten too, as the program's fix -o does without
    --skip-valid)."""
    if client is not None and scheduler is not None:
        raise ValueError("give client or scheduler, not both")
    if threads is not None:
        if jobs is not None or client is not None or scheduler is not None:
            raise ValueError("threads run here, on their own: give threads or jobs or a cluster")
        if timeout is not DEFAULT_TIMEOUT and timeout is not None:
            raise ValueError("threads cannot stop a file at a time limit: give timeout=None, "
                             "or run on worker processes (jobs)")
        timeout = None
        threads = _pool.check_jobs(threads, "threads")
    elif timeout is DEFAULT_TIMEOUT:
        timeout = TIMEOUT
    if timeout is not None and timeout <= 0:
        raise ValueError(f"timeout must be positive, not {timeout!r}")
    jobs = _pool.check_jobs(jobs)
    started = time.monotonic()
    items = plan(files, out_dir)
    if out_dir is not None:
        os.makedirs(out_dir, exist_ok=True)
    recorded = errors = 0
    with _results.ResultsFile(results) as out:
        todo = [it for it in items if it[0] not in out.recorded]
        skipped = len(items) - len(todo)
        own_client = None
        try:
            if client is None and scheduler is None:
                on = sys.stderr.isatty() if progress is None else progress
                bar = _Progress(on, len(items), skipped)
                tasks = (("batch", (it[1], it[2], skip_valid), it) for it in todo)
                if threads is not None:
                    answers = _threads.run(tasks, threads)
                else:
                    answers = _pool.run(tasks, jobs, timeout, ordered=False)
            else:
                from . import _dask
                if client is None:
                    try:
                        from distributed import Client
                    except ImportError as e:
                        raise RuntimeError("a Dask scheduler needs Dask's distributed package "
                                           "(Debian: python3-distributed)") from e
                    client = own_client = Client(scheduler)
                on = sys.stdout.isatty() if progress is None else progress
                bar = _Progress(False, len(items), skipped)
                answers = _dask.run(client, [(it, it[1], it[2]) for it in todo], timeout, chunk, on,
                                    skip_valid)
            try:
                for it, kind, value, seconds in answers:
                    text, bad = _line(it, kind, value, seconds, skip_valid)
                    out.write(it[0], text)
                    recorded += 1
                    errors += bad
                    bar.step()
            finally:
                answers.close()
                bar.clear()
        finally:
            if own_client is not None:
                own_client.close()
        status, table = _results.outcomes((out.lines[it[0]] for it in items if it[0] in out.lines),
                                          out_dir is not None)
    return Summary(len(items), skipped, recorded, errors, time.monotonic() - started, status, table)


def main(argv: list | None = None) -> int:
    ap = argparse.ArgumentParser(
        prog="python3 -m quarvel.batch",
        description="Check PDF files, repair those that are not valid, and record one JSON "
                    "line per file; a rerun with the same results file skips the files "
                    "it records.")
    ap.add_argument("files", nargs="*", help="files to take (besides --files-from)")
    ap.add_argument("--files-from", action="append", default=[], metavar="LIST",
                    help="read file names from LIST, one a line (- for standard input)")
    ap.add_argument("-0", "--null", action="store_true", help="names in LIST end with NUL")
    ap.add_argument("--results", required=True, metavar="R.jsonl", help="the results file")
    ap.add_argument("--out-dir", "-o", metavar="DIR", help="write repaired copies into DIR")
    ap.add_argument("--scheduler", metavar="ADDR", help="run on the Dask scheduler at ADDR")
    ap.add_argument("--jobs", "-j", type=int, metavar="N",
                    help="local worker processes (default: the number of processors)")
    ap.add_argument("--threads", type=int, metavar="N",
                    help="run on N threads of this process instead of worker processes: "
                         "faster on small files, but no time limit, and a file that "
                         "crashes the library ends the run")
    ap.add_argument("--timeout", type=float, metavar="S",
                    help=f"give up on a file after S seconds (default {TIMEOUT:g}; 0: never; "
                         "worker processes only)")
    ap.add_argument("--chunk", type=int, metavar="N", help="files per Dask task")
    ap.add_argument("--no-progress", action="store_true", help="no progress bar")
    ap.add_argument("--skip-valid", action=argparse.BooleanOptionalAction, default=True,
                    help="with --out-dir, leave valid files out (the default); --no-skip-valid "
                         "writes their rewritten copies too")
    a = ap.parse_args(argv)
    if a.jobs is not None and a.jobs < 1:
        ap.error("--jobs needs a positive whole number")
    if a.threads is not None:
        if a.threads < 1:
            ap.error("--threads needs a positive whole number")
        if a.jobs is not None or a.scheduler is not None:
            ap.error("--threads runs here, on its own: not with --jobs or --scheduler")
        if a.timeout:
            ap.error("--timeout needs worker processes: a thread cannot be stopped part way "
                     "through a file")
    timeout = DEFAULT_TIMEOUT if a.timeout is None else (a.timeout or None)
    if a.chunk is not None and a.chunk < 1:
        ap.error("--chunk needs a positive whole number")
    names = [os.fsencode(f) for f in a.files]
    for lst in a.files_from:
        try:
            names += _read_list(lst, a.null)
        except OSError as e:
            print(f"quarvel.batch: {lst}: {e.strerror}", file=sys.stderr)
            return 2
    if not names:
        ap.error("no files given (--files-from LIST or FILE...)")
    try:
        s = run(names, a.results, out_dir=a.out_dir, scheduler=a.scheduler, jobs=a.jobs,
                timeout=timeout, progress=False if a.no_progress else None, chunk=a.chunk,
                threads=a.threads, skip_valid=a.skip_valid)
    except (OSError, RuntimeError, ValueError) as e:
        print(f"quarvel.batch: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("quarvel.batch: stopped; run again with the same results file to go on",
              file=sys.stderr)
        return 130
    print(f"quarvel.batch: {s.files} files: {s.skipped} already recorded, {s.recorded} recorded now "
          f"({s.errors} with an error), {s.seconds:.1f} s", file=sys.stderr)
    sys.stderr.write("".join("quarvel.batch: " + t + "\n" if i == 0 else t + "\n"
                             for i, t in enumerate(s.table.splitlines())))
    return s.status


def _read_list(lst: str, nul: bool) -> list:
    data = sys.stdin.buffer.read() if lst == "-" else open(lst, "rb").read()
    return [n for n in data.split(b"\0" if nul else b"\n") if n]


if __name__ == "__main__":
    sys.exit(main())
