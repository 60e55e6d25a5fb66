"""Finding and loading libswarmlink.so.1."""

from __future__ import annotations

import ctypes
import os
from pathlib import Path

LIBRARY_VARIABLE = "SWARMLINK_LIBRARY"
SONAME = "libswarmlink.so.1"


class LibraryNotFound(OSError):
    """libswarmlink.so.1 could not be loaded."""


def _installed_beside() -> Path | None:
    # `cmake --install` writes the library's path relative to this package, so that an install
    # under any prefix (also one the dynamic loader does not search) finds its own library.
    try:
        from ._location import LIBRARY_FROM_PACKAGE  # type: ignore
    except ImportError:
        return None
    # normpath, not resolve: load the library through its SONAME link, as the loader would.
    path = Path(os.path.normpath(Path(__file__).resolve().parent / LIBRARY_FROM_PACKAGE))
    return path if path.exists() else None


def load() -> ctypes.CDLL:
    """Loads the library: $SWARMLINK_LIBRARY when set, else the one installed with this package,
    else libswarmlink.so.1 wherever the dynamic loader finds it."""
    explicit = os.environ.get(LIBRARY_VARIABLE)
    if explicit:
        candidates = [explicit]
    else:
        beside = _installed_beside()
        candidates = ([str(beside)] if beside else []) + [SONAME]
    reasons = []
    for candidate in candidates:
        try:
            return ctypes.CDLL(candidate)
        except OSError as error:
            reasons.append(str(error))
    raise LibraryNotFound(
        f"cannot load {SONAME} ({'; '.join(reasons)}). Install swarmlink (the Debian package or "
        f"`cmake --install`), or set {LIBRARY_VARIABLE} to the library's path."
    )
