"""Where the package finds libswarmlink, and what it says when it cannot."""

from __future__ import annotations

import ast
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import swarmlink


def _import(environment: dict[str, str]) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-c", "import swarmlink; print(swarmlink.capi.library._name)"],
                          env={**os.environ, **environment}, capture_output=True, text=True)


def test_the_variable_names_the_library_to_load():
    library = os.environ["SWARMLINK_LIBRARY"]
    done = _import({})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == library


def test_a_library_that_is_not_there_is_named_with_the_way_out(tmp_path):
    missing = str(tmp_path / "libswarmlink.so.1")
    done = _import({"SWARMLINK_LIBRARY": missing})
    assert done.returncode != 0
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("swarmlink._loader.LibraryNotFound: cannot load libswarmlink.so.1")
    assert missing in last and "set SWARMLINK_LIBRARY to the library's path" in last


def test_a_library_without_the_calls_is_refused_by_name():
    done = _import({"SWARMLINK_LIBRARY": "libm.so.6"})
    assert done.returncode != 0
    assert "libm.so.6 has no startCommunication(): it is not libswarmlink, or one older" in done.stderr


def test_the_manual_reads_without_the_library_and_a_call_then_says_why(tmp_path):
    missing = str(tmp_path / "libswarmlink.so.1")
    program = textwrap.dedent("""
        import pydoc, swarmlink
        print(pydoc.render_doc(swarmlink, renderer=pydoc.plaintext))
        try:
            swarmlink.capi.getProximity(1001, 0)
        except swarmlink.capi.LibraryNotFound as error:
            print("call:", error)
    """)
    done = subprocess.run([sys.executable, "-c", program], env={**os.environ, "SWARMLINK_LIBRARY": missing},
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    manual, _, call = done.stdout.rpartition("call: ")
    for own in ("class Swarm", "class Robot", "heading_deg", "class CommunicationState", "NO_BASE_STATION",
                "class SwarmClosed", "set_speeds(self, left", "_asdict"):
        assert own in manual, own
    # What every tuple, int and exception has is not the package's to explain.
    for inherited in ("bit_length", "from_bytes", "with_traceback", "__add__", "count(self, value",
                      "Methods inherited from builtins"):
        assert inherited not in manual, inherited
    assert call.startswith("cannot load libswarmlink.so.1") and missing in call


def test_the_package_modules_import_one_another_without_a_circle():
    package = Path(swarmlink.__file__).parent
    imports: dict[str, set[str]] = {}
    for source in package.glob("*.py"):
        names = set()
        for node in ast.walk(ast.parse(source.read_text())):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                names |= {node.module} if node.module else {alias.name for alias in node.names}
        imports[source.stem] = names & {p.stem for p in package.glob("*.py")}

    def reaches(start: str, goal: str, seen: set[str]) -> bool:
        return any(m == goal or (m not in seen and reaches(m, goal, seen | {m})) for m in imports[start])

    circles = sorted(m for m in imports if m != "__init__" and reaches(m, m, {m}))
    assert not circles, f"modules that import themselves through others: {circles} ({imports})"
