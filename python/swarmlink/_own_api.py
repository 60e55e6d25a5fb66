"""help() on the package shows what the package adds: its value tuples, its enumeration and its
exceptions would otherwise bring every member of tuple, int and Exception along (a thousand
lines of help for a dozen of the package's own). dir() of these classes, which help() lists,
holds their own members and the tuples' named fields; every inherited member still works."""

from __future__ import annotations

import enum
from typing import Any

_KEPT = frozenset({"__doc__", "__init__"})
# What a tuple of named fields offers beyond a plain tuple, and worth a line of help.
_TUPLE_API = frozenset({"_asdict", "_replace", "_fields"})


def _own(cls: Any) -> list[str]:
    names: set[str] = set()
    for klass in cls.__mro__:
        if klass.__module__.partition(".")[0] != "swarmlink":
            continue
        for name in vars(klass):
            if not name.startswith("_") or name in _KEPT or name in _TUPLE_API:
                names.add(name)
    return sorted(names)


class OwnMembers(type):
    """Metaclass of the package's tuples and exceptions: dir() lists their own members."""

    def __dir__(cls) -> list[str]:
        return _own(cls)


class OwnEnumMembers(enum.EnumMeta):
    """Metaclass of the package's enumerations: dir() lists their members and own methods."""

    def __dir__(cls) -> list[str]:
        return sorted(set(_own(cls)) | set(cls._member_names_))
