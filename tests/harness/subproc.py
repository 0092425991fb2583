"""Running a snippet in a new interpreter that imports the package under test.

The package is found where this interpreter found it (the work tree in a
developer build, site-packages after an install); the checkout's root is
never put on the path, since its source folder holds no built modules and
would hide the installed ones.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import qem_engine_bigquery

PACKAGE_HOME = Path(qem_engine_bigquery.__file__).resolve().parents[1]
TESTS = Path(__file__).resolve().parents[1]


def python(code: str, timeout: float = 120) -> subprocess.CompletedProcess:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (str(PACKAGE_HOME), str(TESTS), env.get("PYTHONPATH")) if p)
    # A neutral folder: `python -c` puts its working folder first on sys.path.
    with tempfile.TemporaryDirectory() as cwd:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                              capture_output=True, text=True, timeout=timeout)
