"""Where the package finds libswarmlink, and what it says when it cannot."""

from __future__ import annotations

import os
import subprocess
import sys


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
