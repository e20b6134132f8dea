"""The Python calls against the program: the same reports, the same repaired
bytes, the library's messages; paths of every kind; the decoders."""
import os
import pathlib
import random
import subprocess
import sys
import zlib

import pytest

import quarvel
from conftest import SOURCE, program_reports, run_tool
from quarvel._explain import explain_failure


class BytesPath:
    """An os.PathLike that gives bytes."""

    def __init__(self, p):
        self.p = os.fsencode(p)

    def __fspath__(self):
        return self.p


def pdf(objects, trailer):
    """A small PDF file from readable pieces: its objects, an xref table
    with their offsets, and the trailer dictionary's text."""
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (i, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n%s\nstartxref\n%d\n%%%%EOF\n" % (trailer, xref)
    return bytes(out)


PAGE_OBJECTS = [b"<< /Type /Catalog /Pages 2 0 R >>",
                b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"]
ENCRYPTED = pdf(PAGE_OBJECTS + [b"<< /Filter /Standard /V 1 /R 2 /O <00> /U <00> /P -4 >>"],
                b"<< /Size 5 /Root 1 0 R /Encrypt 4 0 R >>")
VALID = pdf(PAGE_OBJECTS, b"<< /Size 4 /Root 1 0 R >>")


def test_reports_match_the_program(tool, examples, corpus):
    files = examples + corpus
    want = program_reports(tool, files)
    assert len(want) == len(files)
    for f in files:
        r = quarvel.check(f)
        assert r.json == want[f], f
        assert isinstance(r.issues, tuple)
        assert r == quarvel.Report.from_json(want[f])


def _unique_base_names(files):
    seen, out = set(), []
    for f in files:
        if os.path.basename(f) not in seen:
            seen.add(os.path.basename(f))
            out.append(f)
    return out


def _program_errors(stderr):
    """{name: message} from the program's "NAME: message" lines."""
    out = {}
    for line in stderr.decode("utf-8", "surrogateescape").splitlines():
        for sep in (".pdf: ",):
            if sep in line:
                name, msg = line.split(sep, 1)
                out[name + sep[:-2]] = msg
    return out


def test_repairs_match_the_program(tool, examples, corpus, tmp_path):
    files = _unique_base_names(examples + corpus)
    by_program, by_python = tmp_path / "program", tmp_path / "python"
    by_program.mkdir()
    by_python.mkdir()
    r = run_tool(tool, "fix", "-o", str(by_program), "--files-from", "-",
                 stdin="".join(f + "\n" for f in files).encode())
    errors = _program_errors(r.stderr)
    refused = 0
    for f in files:
        out = by_python / os.path.basename(f)
        try:
            quarvel.fix(f, out)
        except quarvel.RepairError as e:
            refused += 1
            assert f in errors, f
            # The library's text; the program words it to name the file once.
            assert explain_failure(str(e), os.fsencode(f), os.fsencode(str(out))) == errors[f]
            assert e.src == f and e.dst == out
            assert not (by_program / os.path.basename(f)).exists()
            continue
        assert f not in errors, f
        assert out.read_bytes() == (by_program / os.path.basename(f)).read_bytes(), f
    assert refused == len(errors)
    assert refused < len(files)


def test_rebuild_xref_is_fix(examples, tmp_path):
    for f in examples:
        quarvel.fix(f, tmp_path / "a.pdf")
        quarvel.rebuild_xref(f, tmp_path / "b.pdf")
        assert (tmp_path / "a.pdf").read_bytes() == (tmp_path / "b.pdf").read_bytes()


def test_refused_repair_raises_with_the_library_message(tool, tmp_path):
    src = tmp_path / "locked.pdf"
    src.write_bytes(ENCRYPTED)
    dst = tmp_path / "out.pdf"
    with pytest.raises(quarvel.RepairError) as info:
        quarvel.fix(src, dst)
    e = info.value
    assert isinstance(e, Exception)
    program = run_tool(tool, "fix", str(src), str(dst))
    assert program.returncode == 1
    assert program.stderr.decode() == f"{src}: encrypted PDFs are not supported\n"
    assert str(e) == f"encrypted PDFs are not supported: {src}"  # the library names the file
    assert e.src == src and e.dst == dst
    assert not dst.exists()


def test_an_empty_file_gives_the_program_report(tool, tmp_path):
    empty = tmp_path / "empty.pdf"
    empty.write_bytes(b"")
    r = quarvel.check(empty)
    assert r.json == program_reports(tool, [str(empty)])[str(empty)]
    assert not r.valid and not r.was_read and r.issues == ("empty file",)


def _unopenable(tmp_path):
    """name -> (path, the OSError subclass, errno) for inputs that cannot be
    opened as files."""
    import errno
    folder = tmp_path / "folder.pdf"
    folder.mkdir()
    (tmp_path / "plain").write_bytes(VALID)
    return {
        "missing": (str(tmp_path / "nothing-here.pdf"), FileNotFoundError, errno.ENOENT),
        "folder": (folder, IsADirectoryError, errno.EISDIR),
        "below a file": (os.fsencode(str(tmp_path / "plain" / "x.pdf")), NotADirectoryError, errno.ENOTDIR),
    }


def test_inputs_that_cannot_be_opened_raise_what_open_raises(tool, tmp_path):
    for name, (path, kind, code) in _unopenable(tmp_path).items():
        for call in (lambda: quarvel.check(path), lambda: quarvel.fix(path, tmp_path / "x.pdf"),
                     lambda: quarvel.rebuild_xref(path, tmp_path / "x.pdf")):
            with pytest.raises(kind) as info:
                call()
            e = info.value
            assert isinstance(e, OSError), name
            assert (e.errno, e.strerror, e.filename) == (code, os.strerror(code), path), name
            assert str(e) == str(kind(code, os.strerror(code), path)), name
        # The program gives the same reason.
        p = run_tool(tool, "check", os.fsencode(path) if not isinstance(path, bytes) else path)
        assert p.stderr.decode().endswith(f": cannot open: {os.strerror(code)}\n"), name
        assert p.returncode == 2 and p.stdout == b"", name
    assert not (tmp_path / "x.pdf").exists()


def test_write_failures_raise_os_errors_with_the_reason(tmp_path):
    import errno
    src = tmp_path / "in.pdf"
    src.write_bytes(VALID)
    (tmp_path / "folder").mkdir()
    cases = {
        "a full device": ("/dev/full", OSError, errno.ENOSPC),
        "a missing folder": (tmp_path / "no" / "out.pdf", FileNotFoundError, errno.ENOENT),
        "a folder": (str(tmp_path / "folder"), IsADirectoryError, errno.EISDIR),
    }
    for name, (dst, kind, code) in cases.items():
        with pytest.raises(kind) as info:
            quarvel.fix(src, dst)
        e = info.value
        assert not isinstance(e, quarvel.RepairError), name
        assert (e.errno, e.strerror, e.filename) == (code, os.strerror(code), dst), name


def test_unreadable_files_raise_permission_error(tmp_path):
    """As an ordinary user (root is refused nothing): an input that cannot
    be read, and a file to replace in a folder that is not writable."""
    import errno
    import tempfile
    if os.geteuid() != 0:
        pytest.skip("needs root to run a child as another user")
    top = tempfile.mkdtemp(prefix="quarvel-perm-")
    try:
        os.chmod(top, 0o755)
        secret = os.path.join(top, "secret.pdf")
        with open(secret, "wb") as f:
            f.write(VALID)
        os.chmod(secret, 0o600)
        ro = os.path.join(top, "ro")
        os.mkdir(ro)
        kept = os.path.join(ro, "kept.pdf")
        with open(kept, "wb") as f:
            f.write(VALID)
        os.chmod(kept, 0o666)
        os.chmod(ro, 0o555)
        probe = (
            "import sys, quarvel\n"
            "def show(f):\n"
            "    try:\n"
            "        f()\n"
            "    except OSError as e:\n"
            "        print(type(e).__name__, e.errno, e.filename, e.filename2)\n"
            "show(lambda: quarvel.check(sys.argv[1]))\n"
            "show(lambda: quarvel.fix(sys.argv[1], '/dev/null'))\n"
            "show(lambda: quarvel.fix(sys.argv[2], sys.argv[2]))\n")
        package = os.path.dirname(os.path.dirname(quarvel.__file__))
        r = subprocess.run([sys.executable, "-c", probe, secret, kept], user=65534, group=65534,
                           env=dict(os.environ, PYTHONPATH=package), capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines() == [
            f"PermissionError {errno.EACCES} {secret} None",
            f"PermissionError {errno.EACCES} {secret} None",
            f"PermissionError {errno.EACCES} {kept} {ro}",
        ]
    finally:
        os.chmod(os.path.join(top, "ro"), 0o755)
        import shutil
        shutil.rmtree(top)


@pytest.mark.parametrize("kind", [str, os.fsencode, pathlib.Path, BytesPath])
def test_path_kinds(kind, examples, tmp_path):
    src = examples[0]
    assert quarvel.check(kind(src)) == quarvel.check(src)
    out = tmp_path / "out.pdf"
    quarvel.fix(kind(src), kind(str(out)))
    quarvel.fix(src, tmp_path / "ref.pdf")
    assert out.read_bytes() == (tmp_path / "ref.pdf").read_bytes()


def test_a_file_name_that_is_not_utf8(tool, examples, tmp_path):
    d = os.fsencode(str(tmp_path))
    name = d + b"/caf\xe9-\xff\xfe.pdf"
    with open(examples[0], "rb") as f, open(name, "wb") as g:
        g.write(f.read())
    want = program_reports(tool, [name])[os.fsdecode(name)]
    assert quarvel.check(name).json == want
    assert quarvel.check(os.fsdecode(name)).json == want  # surrogateescape str
    out = d + b"/r\xe9par\xe9.pdf"
    quarvel.fix(name, out)
    r = run_tool(tool, "fix", name, d + b"/ref.pdf")
    assert r.returncode == 0
    with open(out, "rb") as a, open(d + b"/ref.pdf", "rb") as b:
        assert a.read() == b.read()


def test_nul_in_a_path_is_refused():
    with pytest.raises(ValueError):
        quarvel.check("a\0b.pdf")
    with pytest.raises(TypeError):
        quarvel.check(3)


# ---- the decoders ----------------------------------------------------------

def _noise(n, seed=1):
    rnd = random.Random(seed)
    return bytes(rnd.randrange(256) for _ in range(n))


INFLATE_CASES = {
    "empty": b"",
    "short text": b"hello, PDF",
    "repeats past the first buffer": b"0123456789" * 100_000,
    "noise": _noise(70_000),
}


@pytest.mark.parametrize("name", INFLATE_CASES)
def test_inflate_matches_zlib(name):
    data = INFLATE_CASES[name]
    for level in (0, 6, 9):
        assert quarvel.inflate(zlib.compress(data, level)) == data
    assert quarvel.inflate(bytearray(zlib.compress(data))) == data
    assert quarvel.inflate(memoryview(zlib.compress(data))) == data


INFLATE_ERRORS = {
    "no data": b"",
    "one byte": b"x",
    "not a zlib header": b"\x00\x00garbage",
    "cut short": zlib.compress(b"abc" * 1000)[:12],
}


@pytest.mark.parametrize("name", INFLATE_ERRORS)
def test_inflate_errors(name):
    with pytest.raises(quarvel.DecodeError):
        quarvel.inflate(INFLATE_ERRORS[name])


def test_inflate_limit():
    data = b"x" * 300_000
    z = zlib.compress(data)
    assert quarvel.inflate(z, limit=len(data)) == data
    with pytest.raises(quarvel.DecodeError, match="limit"):
        quarvel.inflate(z, limit=len(data) - 1)
    with pytest.raises(ValueError):
        quarvel.inflate(z, limit=(1 << 30) + 1)
    with pytest.raises(TypeError):
        quarvel.inflate(5)


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def png_reference(data, w):
    """PNG row filters undone the plain way, one-byte pixels."""
    out, prev = bytearray(), bytes(w)
    for i in range(len(data) // (w + 1)):
        t, row = data[i * (w + 1)], bytearray(data[i * (w + 1) + 1:(i + 1) * (w + 1)])
        for j in range(w):
            left = row[j - 1] if j else 0
            up, ul = prev[j], (prev[j - 1] if j else 0)
            pred = [0, left, up, (left + up) // 2, _paeth(left, up, ul)][t]
            row[j] = (row[j] + pred) & 0xFF
        out += row
        prev = bytes(row)
    return bytes(out)


PNG_CASES = {
    "each type once": (bytes([0, 5, 6, 7, 1, 1, 1, 1, 2, 9, 9, 9, 3, 4, 4, 4, 4, 200, 3, 3]), 3),
    "incomplete last row left out": (bytes([2, 1, 2, 3, 4, 2, 1, 1]), 4),
    "random rows": (bytes(b for i in range(50) for b in [i % 5] + list(_noise(17, i))), 17),
    "no data": (b"", 8),
}


@pytest.mark.parametrize("name", PNG_CASES)
def test_png_unfilter_matches_the_plain_reading(name):
    data, w = PNG_CASES[name]
    assert quarvel.png_unfilter(data, w) == png_reference(data, w)


def test_png_unfilter_errors():
    data = bytes([1, 1, 2, 3, 2, 1, 1, 1, 7, 0, 0, 0, 0, 1, 1, 1])
    with pytest.raises(quarvel.DecodeError, match="row 2") as info:
        quarvel.png_unfilter(data, 3)
    assert info.value.partial == png_reference(data[:8], 3)
    for bad in (0, -1):
        with pytest.raises(ValueError):
            quarvel.png_unfilter(data, bad)


# ---- finding the library ---------------------------------------------------

def _import_in_fresh_python(tmp_path, env_library):
    """Import a copy of the package that has no library beside it."""
    import shutil
    shutil.copytree(os.path.join(os.path.dirname(quarvel.__file__)), tmp_path / "quarvel",
                    ignore=shutil.ignore_patterns("__pycache__", "libquarvel.so*"), dirs_exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k not in ("QUARVEL_LIBRARY", "LD_LIBRARY_PATH")}
    if env_library is not None:
        env["QUARVEL_LIBRARY"] = env_library
    env["PYTHONPATH"] = str(tmp_path)
    return subprocess.run([sys.executable, "-c", "import quarvel; print(quarvel.library_path)"],
                          cwd=str(tmp_path), env=env, capture_output=True, text=True)


def test_library_found_through_the_environment(tmp_path):
    r = _import_in_fresh_python(tmp_path, os.environ["QUARVEL_LIBRARY"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == os.environ["QUARVEL_LIBRARY"]


def test_import_error_names_the_three_places(tmp_path):
    import ctypes.util
    if ctypes.util.find_library("quarvel"):
        pytest.skip("a libquarvel is installed system-wide here")
    r = _import_in_fresh_python(tmp_path, None)
    assert r.returncode != 0
    assert "ImportError" in r.stderr
    for place in ("next to the package", "QUARVEL_LIBRARY", "find_library"):
        assert place in r.stderr
    bad = tmp_path / "not-a-library.so"
    bad.write_text("no")
    r = _import_in_fresh_python(tmp_path, str(bad))
    assert r.returncode != 0 and "QUARVEL_LIBRARY" in r.stderr and str(bad) in r.stderr


def test_version_is_the_project_version():
    want = os.environ.get("QUARVEL_VERSION")
    if want:
        assert quarvel.__version__ == want
    with open(os.path.join(SOURCE, "python", "pyproject.toml")) as f:
        assert f'version = "{quarvel.__version__}"' in f.read()
