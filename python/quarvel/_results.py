"""The results file of a batch: one JSON line per file, appended as files finish.

    {"file":NAME,"report":REPORT,"repaired":NAME,"error":TEXT,"seconds":S}

REPORT is the library's report text as it is (null when there is none);
repaired is the written copy or null; error the reason a file could not be
read or repaired, else null. Names are written as the program writes them:
valid UTF-8 as it is, '"' and '\\' escaped, control bytes and DEL as
\\u00XX, and each byte that is not valid UTF-8 as the lone surrogate \\uDCXX,
so json.loads gives the name as os.fsdecode() does and os.fsencode() gives
its bytes back.

A line is written with one write() on a file opened for appending, and a
run holds an exclusive lock on the file, so lines never mix. A run that was
killed may leave a last line cut short; the next run cuts it off before it
appends.
"""
from __future__ import annotations

import errno
import json
import os
import re
from typing import Iterable

try:
    import fcntl
except ImportError:  # not on POSIX: no lock, the rest works
    fcntl = None


def json_string(name: str) -> str:
    """name as a JSON string, by the program's rules (see above)."""
    out = ['"']
    for ch in name:
        c = ord(ch)
        if ch == '"' or ch == "\\":
            out.append("\\" + ch)
        elif c < 0x20 or c == 0x7F:
            out.append(f"\\u{c:04x}")
        elif 0xDC80 <= c <= 0xDCFF:  # an undecodable byte, as surrogateescape keeps it
            out.append(f"\\udc{c - 0xDC00:02x}")
        elif 0xD800 <= c <= 0xDFFF:  # no byte sequence gives these; keep the line valid UTF-8
            out.append(f"\\u{c:04x}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def _opt(name: str | None) -> str:
    return "null" if name is None else json_string(name)


def line(name: str, report: str | None, repaired: str | None, error: str | None,
         seconds: float) -> str:
    return (f'{{"file":{json_string(name)},"report":{report or "null"},'
            f'"repaired":{_opt(repaired)},"error":{_opt(error)},"seconds":{seconds:.3f}}}\n')


class ResultsFile:
    """The results file of one run, open for appending and locked."""

    def __init__(self, path) -> None:
        self.path = os.fspath(path)
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o666)
        try:
            if fcntl is not None:
                try:
                    fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError as e:
                    if e.errno in (errno.EWOULDBLOCK, errno.EACCES):
                        raise RuntimeError(f"{self.path}: another batch is writing to this results file") from e
                    raise
            self.lines = self._read_and_mend()
        except BaseException:
            os.close(self.fd)
            raise

    @property
    def recorded(self):
        return self.lines.keys()

    def _read_and_mend(self) -> dict:
        """The lines already recorded, decoded, by name; a last line without
        its newline (the write of a killed run) is cut off."""
        with open(self.path, "rb") as f:
            data = f.read()
        end = data.rfind(b"\n") + 1
        if end < len(data):
            os.ftruncate(self.fd, end)
        lines = {}
        for raw in data[:end].splitlines():
            try:
                d = json.loads(raw.decode("utf-8", "surrogateescape"))
                lines[d["file"]] = d
            except (ValueError, KeyError, TypeError):
                continue  # not one of ours; left as it is
        return lines

    def write(self, name: str, text: str) -> None:
        """Append the line text (made by line()) of the file name."""
        data = text.encode("utf-8")
        while data:
            n = os.write(self.fd, data)
            data = data[n:]
        self.lines[name] = json.loads(text)

    def close(self) -> None:
        if self.fd >= 0:
            try:
                os.fsync(self.fd)
            except OSError:
                pass
            os.close(self.fd)
            self.fd = -1

    def __enter__(self) -> "ResultsFile":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def read(path) -> list[dict]:
    """Every complete line of a results file, decoded."""
    with open(os.fspath(path), "rb") as f:
        return [json.loads(raw) for raw in f.read().splitlines() if raw.strip()]



# ---- what a run's lines add up to -------------------------------------------

_NUMBER = re.compile(r"(?<![0-9A-Za-z])[0-9]+(?![A-Za-z])")


def fold_numbers(text: str) -> str:
    """Each number that stands as a word of its own made N, as the program's
    summary does: "dangling ref 12" -> "dangling ref N"; "f3.pdf" stays."""
    return _NUMBER.sub("N", text)


def outcomes(lines: Iterable[dict], repair: bool) -> tuple[int, str]:
    """The exit status the program would give for these results lines, and
    its summary table: files by outcome, then each issue kind (files that
    have it) or failure message with its count, numbers folded.

    Without repair (a check): 0 all valid, 1 some file not valid, 2 some
    file not read. With repair: 0 every file written or left as valid, 1
    some refused or failed."""
    kinds: dict = {}
    valid = invalid = unread = written = skipped = refused = 0
    for d in lines:
        report = d.get("report")
        if repair:
            if d.get("repaired") is not None:
                written += 1
            elif d.get("error") is None and report is not None and report.get("valid"):
                skipped += 1
            else:
                refused += 1
                msg = fold_numbers(d.get("error") or "repair failed")
                kinds[msg] = kinds.get(msg, 0) + 1
        elif report is None or d.get("error") is not None:
            unread += 1
        elif report.get("valid"):
            valid += 1
        else:
            invalid += 1
            for kind in {fold_numbers(i) for i in report.get("issues", ())}:
                kinds[kind] = kinds.get(kind, 0) + 1
    if repair:
        files = written + skipped + refused
        status = 1 if refused else 0
        head = (f"{files} file{'' if files == 1 else 's'}: {written} written, {skipped} skipped as valid, "
                f"{refused} refused or failed")
        title = "files  message"
    else:
        files = valid + invalid + unread
        status = 2 if unread else 1 if invalid else 0
        head = f"{files} file{'' if files == 1 else 's'}: {valid} valid, {invalid} invalid, {unread} unreadable"
        title = "files  issue"
    table = [head]
    if kinds:
        table.append(title)
        for text, n in sorted(kinds.items(), key=lambda kv: (-kv[1], kv[0].encode("utf-8", "surrogateescape"))):
            table.append(f"{n:5d}  {text}")
    return status, "\n".join(table) + "\n"
