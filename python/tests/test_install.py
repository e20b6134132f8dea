"""Both ways in: `cmake --install` into a prefix, and pip from ./python;
then `import quarvel` from there, in a fresh interpreter that is given no
hint but the path to the package."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import SOURCE

PROBE = ("import quarvel, sys; print(quarvel.library_path); "
         "print(quarvel.check(sys.argv[1]).json); print(quarvel.__file__)")


def _clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUARVEL_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    env.update(extra)
    return env


def test_cmake_install_gives_an_importable_package(examples, tmp_path):
    build = os.environ.get("QUARVEL_BUILD_DIR")
    cmake = os.environ.get("QUARVEL_CMAKE") or shutil.which("cmake")
    sitedir = os.environ.get("QUARVEL_PYTHON_SITEDIR")
    if not (build and cmake and sitedir):
        pytest.skip("run by ctest: needs the build directory and cmake")
    prefix = tmp_path / "prefix"
    r = subprocess.run([cmake, "--install", build, "--prefix", str(prefix)], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    site = prefix / sitedir
    link = [p for p in (site / "quarvel").iterdir() if p.name.startswith("libquarvel.so")]
    assert len(link) == 1 and link[0].is_symlink()
    assert not os.path.isabs(os.readlink(link[0]))
    # The prefix may move: the link is relative.
    moved = tmp_path / "moved"
    prefix.rename(moved)
    r = subprocess.run([sys.executable, "-c", PROBE, examples[0]], cwd=str(tmp_path),
                       env=_clean_env(PYTHONPATH=str(moved / sitedir)), capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    lib, report, pkg = r.stdout.splitlines()
    assert lib == str(moved / sitedir / "quarvel" / link[0].name)
    assert pkg.startswith(str(moved / sitedir))
    import quarvel
    assert report == quarvel.check(examples[0]).json


@pytest.mark.parametrize("into", ["target", "venv"])
def test_pip_install_without_build_isolation(into, examples, tmp_path):
    r = subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True)
    if r.returncode != 0:
        pytest.skip(f"pip is not installed for {sys.executable} (Debian: python3-pip)")
    for module, package in (("setuptools", "python3-setuptools"), ("wheel", "python3-wheel")):
        r = subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True)
        if r.returncode != 0:
            pytest.skip(f"a build without isolation needs {module} for {sys.executable} (Debian: {package})")
    # A copy of the package's folder as a fresh clone has it: the build must
    # leave it as it was (no build/, no egg-info).
    src = tmp_path / "src"
    shutil.copytree(os.path.join(SOURCE, "python"), src,
                    ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build"))
    before = sorted(str(p.relative_to(src)) for p in src.rglob("*"))
    python, where = sys.executable, ["--target", str(tmp_path / "target")]
    pythonpath = str(tmp_path / "target")
    if into == "venv":
        # Seeing the system's packages, the venv has Debian's setuptools and
        # wheel, which a build without isolation needs.
        venv = tmp_path / "venv"
        r = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            pytest.skip(f"no venv for {sys.executable} (Debian: python3-venv): {r.stderr.strip()}")
        python, where, pythonpath = str(venv / "bin" / "python"), [], None
    r = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                        "--no-deps", *where, str(src)],
                       capture_output=True, text=True, env=_clean_env(PIP_DISABLE_PIP_VERSION_CHECK="1"))
    assert r.returncode == 0, r.stdout + r.stderr
    assert sorted(str(p.relative_to(src)) for p in src.rglob("*")) == before, "the build left files behind"
    lib = os.environ["QUARVEL_LIBRARY"]
    env = _clean_env(QUARVEL_LIBRARY=lib)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    r = subprocess.run([python, "-c", PROBE, examples[0]], cwd=str(tmp_path), env=env,
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    got_lib, report, pkg = r.stdout.splitlines()
    assert got_lib == lib and pkg.startswith(str(tmp_path / into))
    import quarvel
    assert report == quarvel.check(examples[0]).json
