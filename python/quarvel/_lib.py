"""Finding and loading libquarvel.

The library keeps its report and its error text per thread: a report stays
valid until the next call in the same thread, and quarvel_init sets up the
calling thread only. ctypes releases the interpreter lock during a foreign
call, so Python threads run library calls in parallel; each wrapper in
quarvel._api reads the report and the error text in the thread that made
the call, right after it, and calls quarvel_init there before a repair.

Where the library comes from, in this order: a copy (or link) next to this
package, as ``cmake --install`` leaves it; the file named by the environment
variable QUARVEL_LIBRARY; the system's search (``ctypes.util.find_library``,
that is the ld.so cache and the usual directories).
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os

LIBRARY_ENV = "QUARVEL_LIBRARY"
# The names the library goes by: its SONAME first, then the link to it.
_NAMES = ("libquarvel.so.0", "libquarvel.so")
_HERE = os.path.dirname(os.path.abspath(__file__))


def _beside_package() -> str | None:
    for name in _NAMES:
        path = os.path.join(_HERE, name)
        if os.path.exists(path):
            return path
    return None


def _open(path: str, how: str) -> ctypes.CDLL:
    # use_errno: ctypes keeps errno as each call left it (ctypes.get_errno),
    # the system's reason for a failed write.
    try:
        return ctypes.CDLL(path, use_errno=True)
    except OSError as e:
        raise ImportError(f"quarvel: cannot load the library {path} ({how}): {e}") from e


def find() -> tuple[ctypes.CDLL, str]:
    """The loaded library and the path it was loaded from."""
    path = _beside_package()
    if path:
        return _open(path, "next to the package"), path
    path = os.environ.get(LIBRARY_ENV)
    if path:
        return _open(path, LIBRARY_ENV), path
    name = ctypes.util.find_library("quarvel")
    if name:
        lib = _open(name, "system search")
        return lib, _loaded_path(name)
    raise ImportError(
        "quarvel: libquarvel.so not found. Looked next to the package "
        f"({_HERE}), in the environment variable {LIBRARY_ENV} (not set), and "
        "through the system's library search (ctypes.util.find_library). "
        "Build the library (cmake) and install it, or set "
        f"{LIBRARY_ENV}=/path/to/libquarvel.so.0.")


def _loaded_path(name: str) -> str:
    """The file the dynamic loader took for name, as /proc/self/maps shows it."""
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            for line in maps:
                fields = line.split(None, 5)
                if len(fields) == 6 and os.path.basename(fields[5].strip()).startswith("libquarvel.so"):
                    return fields[5].strip()
    except OSError:
        pass
    return name


def _declare(lib: ctypes.CDLL) -> None:
    c = ctypes
    u8p = c.POINTER(c.c_ubyte)
    protos = {
        "quarvel_init": (c.c_int, []),
        "quarvel_cleanup": (None, []),
        "quarvel_last_error": (c.c_char_p, []),
        "quarvel_fix": (c.c_int, [c.c_char_p, c.c_char_p]),
        "quarvel_rebuild_xref": (c.c_int, [c.c_char_p, c.c_char_p]),
        "quarvel_check": (c.c_char_p, [c.c_char_p]),
        "inflate_decompress": (c.c_int, [c.c_char_p, c.c_uint64, u8p, c.c_uint64,
                                         c.POINTER(c.c_uint64)]),
        "inflate_png_unfilter": (c.c_int, [u8p, c.c_uint64, c.c_int]),
    }
    for name, (restype, argtypes) in protos.items():
        try:
            fn = getattr(lib, name)
        except AttributeError as e:
            raise ImportError(f"quarvel: the library lacks {name}: {e}") from e
        fn.restype = restype
        fn.argtypes = argtypes


lib, path = find()
_declare(lib)
