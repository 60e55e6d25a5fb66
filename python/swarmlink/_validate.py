"""Checks of the values that cross into the C calls.

ctypes cuts an int to the width of the C parameter without a word (a speed of 200 becomes -56),
so every value is checked here first, and a wrong one raises TypeError (not an integer) or
ValueError (out of range) naming what it is for.
"""

from __future__ import annotations

import operator
from typing import Any, Sequence

_np: Any
try:
    import numpy as _np
except ImportError:  # the whole-swarm calls then take and give sequences
    _np = None

numpy = _np
if _np is not None:
    _min, _max = _np.minimum.reduce, _np.maximum.reduce

MAX_ROBOTS = 100
ADDRESS_RANGE = (0, 0xFFFF)  # the radio carries two bytes of address
# The radio's speed byte is sign and magnitude, seven bits of it the magnitude: it carries -127..127.
# -128 fits the C calls' signed char, but the library sends it as 0x00, a stopped wheel.
SPEED_RANGE = (-127, 127)
NO_MAGNITUDE_SPEED = -128
NO_MAGNITUDE_NOTE = "-128 has no magnitude: the radio carries -127..127, and -128 would go out as 0, a stopped wheel"
COLOUR_RANGE = (0, 100)
TIMEOUT_MAX_S = 0xFFFFFFFF / 1e6  # waitForUpdate takes unsigned 32-bit microseconds


def integer(value: Any, what: str) -> int:
    """value as an int; TypeError for anything that is not an integer (also for bool and float)."""
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError(f"{what} must be an int, not {type(value).__name__} ({value!r})")
    return operator.index(value)


def in_range(value: Any, bounds: tuple[int, int], what: str) -> int:
    number = integer(value, what)
    low, high = bounds
    if not low <= number <= high:
        raise _refusal(f"{what} must be in {low}..{high}, not {number}", bounds, number)
    return number


def _refusal(text: str, bounds: tuple[int, int], number: int) -> ValueError:
    if bounds == SPEED_RANGE and number == NO_MAGNITUDE_SPEED:
        return ValueError(f"{text} ({NO_MAGNITUDE_NOTE})")
    return ValueError(text)


def address(value: Any) -> int:
    return in_range(value, ADDRESS_RANGE, "a robot address")


def addresses(values: Any) -> tuple[int, ...]:
    if isinstance(values, (str, bytes)) or not hasattr(values, "__iter__"):
        raise TypeError(f"the robot addresses must be a sequence of ints, not {type(values).__name__}")
    checked = tuple(address(v) for v in values)
    if len(checked) > MAX_ROBOTS:
        raise ValueError(f"at most {MAX_ROBOTS} robots, not {len(checked)}")
    seen: set[int] = set()
    for a in checked:
        if a in seen:
            # Per-robot calls would only ever reach the first of the two rows.
            raise ValueError(f"robot address {a} is given twice")
        seen.add(a)
    return checked


def timeout_us(seconds: Any) -> int:
    if isinstance(seconds, bool) or not hasattr(type(seconds), "__float__") or isinstance(seconds, (str, bytes)):
        raise TypeError(f"timeout must be a number of seconds, not {type(seconds).__name__}")
    value = float(seconds)
    if not 0 <= value <= TIMEOUT_MAX_S:  # also rejects NaN
        raise ValueError(f"timeout must be 0..{TIMEOUT_MAX_S:.0f} s, not {seconds!r}")
    return round(value * 1e6)


def per_robot(values: Any, count: int, bounds: tuple[int, int], what: str) -> Any:
    """values for `count` robots: a sequence (or numpy array) of `count` integers, or one integer
    for all of them, each within bounds. Returns a numpy array when numpy is there, else a list."""
    low, high = bounds
    if _np is not None:
        if isinstance(values, _np.ma.MaskedArray):
            # A masked entry has no value to send; the data under it is whatever was there.
            masked = _np.flatnonzero(_np.ma.getmaskarray(values))
            if masked.size:
                raise ValueError(f"{what}: entry {int(masked[0])} is masked; fill the array first (.filled())")
            values = _np.ma.getdata(values)
        array = values if isinstance(values, _np.ndarray) else _np.asarray(values)
        if array.dtype.kind == "O":  # Python ints beyond 64 bits, or mixed objects: check one by one
            array = _np.asarray(_checked_list(values, count, bounds, what))
        if array.dtype.kind not in "iu" and array.size:  # [] comes as float64: no values, no type
            raise TypeError(f"{what} must be integers, not {_describe(values, array.dtype)}")
        if array.ndim == 0:
            return _np.full(count, in_range(array.item(), bounds, what))
        if array.shape != (count,):
            raise ValueError(f"{what}: one value per robot is needed ({count}), not shape {array.shape}")
        if not count:
            return array
        # An array whose type cannot leave the bounds needs no look at its values.
        type_low, type_high = _type_bounds(array.dtype)
        if type_low < low and int(_min(array)) < low or type_high > high and int(_max(array)) > high:
            bad = int(_np.flatnonzero((array < low) | (array > high))[0])
            text = f"{what} must be in {low}..{high}; entry {bad} is {array[bad]}"
            raise _refusal(text, bounds, int(array[bad]))
        return array
    return _checked_list(values, count, bounds, what)


_bounds_of_type: dict[Any, tuple[int, int]] = {}


def _type_bounds(dtype: Any) -> tuple[int, int]:
    bounds = _bounds_of_type.get(dtype)
    if bounds is None:
        limits = _np.iinfo(dtype)
        bounds = _bounds_of_type[dtype] = (int(limits.min), int(limits.max))
    return bounds


def _checked_list(values: Any, count: int, bounds: tuple[int, int], what: str) -> list[int]:
    if not isinstance(values, (str, bytes)) and hasattr(values, "__len__"):
        items: Sequence[Any] = values
        if len(items) != count:
            raise ValueError(f"{what}: one value per robot is needed ({count}), not {len(items)}")
        return [in_range(v, bounds, f"{what} (entry {i})") for i, v in enumerate(items)]
    return [in_range(values, bounds, what)] * count


def _describe(values: Any, dtype: Any) -> str:
    return f"dtype {dtype}" if hasattr(values, "dtype") else f"{type(values).__name__} of dtype {dtype}"
