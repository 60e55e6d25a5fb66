"""`pip install ./python` with Debian's setuptools and no download gives the same package."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

PYTHON_SOURCE = Path(__file__).parents[1]


def test_pip_installs_the_package_offline(tmp_path):
    # A copy: an in-tree build would leave build/ and *.egg-info in the source tree.
    source = tmp_path / "source"
    shutil.copytree(PYTHON_SOURCE, source, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
    target = tmp_path / "site"
    subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-deps",
                    "--no-index", "--target", str(target), str(source)], check=True, cwd=tmp_path)
    installed = {p.name for p in (target / "swarmlink").iterdir()}
    expected = {p.name for p in (PYTHON_SOURCE / "swarmlink").iterdir() if p.suffix in (".py", ".typed")}
    assert expected <= installed and "py.typed" in installed

    shown = subprocess.run(
        [sys.executable, "-c", "import pydoc, swarmlink; print(swarmlink.__file__); print(swarmlink.__version__); "
                               "print(pydoc.render_doc(swarmlink, renderer=pydoc.plaintext))"],
        env={**os.environ, "PYTHONPATH": str(target)}, cwd=tmp_path, check=True, capture_output=True, text=True,
    ).stdout.splitlines()
    assert shown[0] == str(target / "swarmlink" / "__init__.py")
    if "SWARMLINK_VERSION" in os.environ:
        assert shown[1] == os.environ["SWARMLINK_VERSION"], "the package's version differs from the project's"
    assert any("class Swarm" in line for line in shown)
