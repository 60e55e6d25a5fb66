"""swarmlink.capi against the public header: every declared function is bound, with the C types
of its declaration, and every constant has the header's value. The header is read here with a
parser of its own, so a call added to the header and not to the table, or bound with other
types, fails here."""

from __future__ import annotations

import ctypes
import os
import re
from ctypes import POINTER, c_byte, c_double, c_int, c_longlong, c_ubyte, c_uint, c_void_p
from pathlib import Path

import pytest

from swarmlink import capi

HEADER = Path(os.environ.get("SWARMLINK_HEADER", Path(__file__).parents[2] / "lib" / "swarmlink-lib.h"))

# C type as written in the header (const dropped, spaces normalised) -> ctypes type.
C_TYPES = {
    "void": None,
    "int": c_int,
    "unsigned int": c_uint,
    "signed char": c_byte,
    "unsigned char": c_ubyte,
    "double": c_double,
    "long long": c_longlong,
    "void *": c_void_p,
    "int *": POINTER(c_int),
    "signed char *": POINTER(c_byte),
    "unsigned char *": POINTER(c_ubyte),
    "int (*)[8]": POINTER(c_int * 8),
    "int (*)[4]": POINTER(c_int * 4),
}


def _normalise(c_type: str) -> str:
    c_type = re.sub(r"\bconst\b", " ", c_type)
    c_type = re.sub(r"\s*\*\s*", " *", c_type)
    c_type = re.sub(r"\s+", " ", c_type).strip()
    return c_type.replace("( *)", "(*)").replace("(*) [", "(*)[")


def _parameter_type(parameter: str) -> str:
    parameter = parameter.strip()
    pointer_to_array = re.fullmatch(r"(.+?)\(\s*\*\s*\w+\s*\)\s*(\[\d+\])", parameter)
    if pointer_to_array:
        return _normalise(f"{pointer_to_array.group(1)} (*){pointer_to_array.group(2)}")
    named = re.fullmatch(r"(.*?[\s*])(\w+)", parameter)
    if named and _normalise(named.group(1)) not in ("", "unsigned", "signed", "long"):
        return _normalise(named.group(1))
    return _normalise(parameter)


def parse_header(text: str) -> tuple[dict[str, tuple[str, list[str]]], dict[str, int]]:
    """{function: (result type, [parameter types])}, {constant: value}."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    constants = {
        m.group(1): int(m.group(2), 0)
        for m in re.finditer(r"^\s*#\s*define\s+(SWARMLINK_\w+)\s+\(?\s*(-?\s*(?:0x[0-9a-fA-F]+|\d+))[uUlL]*\s*\)?\s*$",
                             text, flags=re.M)
    }
    text = re.sub(r"^\s*#[^\n]*", " ", text, flags=re.M)
    functions = {}
    for m in re.finditer(r"\bSWARMLINK_API\s+([^;]+);", text):
        declaration = re.sub(r"\s+", " ", m.group(1)).strip()
        parts = re.fullmatch(r"(.+?[\s*])(\w+)\s*\((.*)\)", declaration)
        assert parts, f"cannot read the declaration '{declaration}'"
        parameters = parts.group(3).strip()
        types = [] if parameters in ("", "void") else [_parameter_type(p) for p in parameters.split(",")]
        functions[parts.group(2)] = (_normalise(parts.group(1)), types)
    return functions, constants


FUNCTIONS, CONSTANTS = parse_header(HEADER.read_text())


def test_the_parser_reads_the_header():
    assert FUNCTIONS["startCommunication"] == ("void", ["int *", "int"])
    assert FUNCTIONS["getAllProximityFromAll"] == ("void", ["int (*)[8]"])
    assert FUNCTIONS["CommThread"] == ("void *", ["void *"])
    assert FUNCTIONS["stopCommunication"] == ("void", [])
    assert len(FUNCTIONS) > 80


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_declared_function_is_bound_with_its_types(name):
    result, parameters = FUNCTIONS[name]
    for c_type in [result, *parameters]:
        assert c_type in C_TYPES, f"{name}: no ctypes type known for '{c_type}'; add it to C_TYPES"
    function = getattr(capi, name, None)
    assert function is not None, f"{name} is declared in {HEADER.name} but missing from swarmlink.capi"
    assert function.restype is C_TYPES[result], f"{name}: restype {function.restype}, header says {result}"
    assert list(function.argtypes) == [C_TYPES[p] for p in parameters], (
        f"{name}: argtypes {function.argtypes}, header says ({', '.join(parameters)})"
    )


def test_capi_binds_nothing_the_header_lacks():
    capi.library  # binds every call
    bound = {n for n, v in vars(capi).items() if isinstance(v, ctypes._CFuncPtr)}  # type: ignore[attr-defined]
    stale = bound - set(FUNCTIONS)
    assert not stale, f"swarmlink.capi binds calls that the header does not declare: {sorted(stale)}"


@pytest.mark.parametrize("name", sorted(CONSTANTS))
def test_header_constant_has_its_value_in_capi(name):
    assert getattr(capi, name, None) == CONSTANTS[name], f"{name} is {CONSTANTS[name]} in the header"


# Results that only come out right with the right restype: without it ctypes reads a double or
# a signed char as an int and returns garbage.
@pytest.mark.parametrize(
    "call, arguments, expected",
    [
        ("getRFQuality", (64999,), -1.0),
        ("messageIsSent", (64999,), -1),
        ("getProximity", (64999, 0), -1),
        ("robotIsCharging", (64999,), 0),
        ("speed", (20,), 0x94),
        ("speed", (-20,), 0x14),
        ("speed", (-128,), 0x00),
    ],
)
def test_results_come_back_in_their_c_types(call, arguments, expected):
    result = getattr(capi, call)(*arguments)
    assert result == expected and type(result) is type(expected)
