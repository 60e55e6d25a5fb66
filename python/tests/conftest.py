"""Running Python programs under swarmsim, the simulator that stands in for the base station and
the robots. $SWARMLINK_SWARMSIM names the simulator (the build tree's, under ctest); the tests
that need it are skipped without it."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional

import pytest

PROGRAMS = Path(__file__).parent / "programs"


@dataclass
class SimRun:
    status: int
    stdout: str
    stderr: str
    record: dict[str, Any]

    def robot(self, address: int) -> dict[str, Any]:
        return next(r for r in self.record["robots"] if r["address"] == address)


class Swarmsim:
    def __init__(self, executable: str, work: Path) -> None:
        self.executable = executable
        self.work = work

    def start(self, program: str, *args: str, options: tuple[str, ...] = ()) -> tuple[subprocess.Popen[str], Path]:
        record = self.work / f"record-{time.monotonic_ns()}.json"
        command = [self.executable, "--no-picture", "--quiet", "--record", str(record), *options, "--",
                   sys.executable, str(PROGRAMS / program), *args]  # an absolute path stays as it is
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return process, record

    def run(self, program: str, *args: str, options: tuple[str, ...] = (), timeout: float = 60) -> SimRun:
        process, record = self.start(program, *args, options=options)
        return self.finish(process, record, timeout)

    @staticmethod
    def finish(process: subprocess.Popen[str], record: Path, timeout: float = 60,
               stdout_so_far: str = "") -> SimRun:
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.send_signal(signal.SIGTERM)
            out, err = process.communicate(timeout=10)
            pytest.fail(f"swarmsim did not end within {timeout} s:\n{stdout_so_far}{out}\n{err}")
        text = record.read_text() if record.exists() else "{}"
        return SimRun(process.returncode, stdout_so_far + out, err, json.loads(text))


@pytest.fixture
def swarmsim(tmp_path: Path) -> Swarmsim:
    executable = os.environ.get("SWARMLINK_SWARMSIM")
    if not executable:
        pytest.skip("SWARMLINK_SWARMSIM does not name the simulator")
    return Swarmsim(executable, tmp_path)


def read_line_starting(process: subprocess.Popen[str], prefix: str, timeout: float = 30) -> tuple[str, str]:
    """Reads the program's output up to a line starting with prefix: (that line, all read)."""
    assert process.stdout is not None
    seen = ""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        seen += line
        if line.startswith(prefix):
            return line.strip(), seen
    process.kill()
    pytest.fail(f"no line starting with '{prefix}' came; output so far:\n{seen}")
    raise AssertionError  # not reached


def last_json_line(text: str) -> Optional[dict[str, Any]]:
    for line in reversed(text.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    return None
