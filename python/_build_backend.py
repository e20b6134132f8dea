"""The package's build backend: setuptools, run on a copy of this folder.

setuptools writes its build/ and quarvel.egg-info/ folders where it runs,
and pip runs a build in the folder it is given, so `pip install ./python`
would leave both in the source tree. Each hook here copies the folder (the
package and its metadata only) to a temporary place, runs setuptools' own
hook there and removes the copy, so that the tree stays as it was.
"""
import os
import shutil
import tempfile
from contextlib import contextmanager

from setuptools import build_meta as _setuptools

_LEFT_OUT = shutil.ignore_patterns("build", "dist", "*.egg-info", "__pycache__", "tests")


@contextmanager
def _in_a_copy():
    here = os.getcwd()
    top = tempfile.mkdtemp(prefix="quarvel-build-")
    try:
        copy = os.path.join(top, "src")
        shutil.copytree(here, copy, ignore=_LEFT_OUT)
        os.chdir(copy)
        yield
    finally:
        os.chdir(here)
        shutil.rmtree(top, ignore_errors=True)


def _abs(path):
    return None if path is None else os.path.abspath(path)


def get_requires_for_build_wheel(config_settings=None):
    with _in_a_copy():
        return _setuptools.get_requires_for_build_wheel(config_settings)


def get_requires_for_build_sdist(config_settings=None):
    with _in_a_copy():
        return _setuptools.get_requires_for_build_sdist(config_settings)


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    where = _abs(metadata_directory)
    with _in_a_copy():
        return _setuptools.prepare_metadata_for_build_wheel(where, config_settings)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    where, metadata = _abs(wheel_directory), _abs(metadata_directory)
    with _in_a_copy():
        return _setuptools.build_wheel(where, config_settings, metadata)


def build_sdist(sdist_directory, config_settings=None):
    where = _abs(sdist_directory)
    with _in_a_copy():
        return _setuptools.build_sdist(where, config_settings)
