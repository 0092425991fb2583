"""Running a snippet in a new interpreter that imports the package under test,
and running all cases of a table in one such interpreter.

The package is found where this interpreter found it (the work tree in a
developer build, site-packages after an install); the checkout's root is
never put on the path, since its source folder holds no built modules and
would hide the installed ones.
"""

from __future__ import annotations

import json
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


# Appended to a table's snippet: runs `run(case)` for every case in order,
# each on a package that no earlier case has imported, and prints each
# outcome on a line of its own.
_TABLE_DRIVER = """
import json as _json, sys as _sys, traceback as _traceback


def _forget_package():
    # As in a new interpreter: no module of the package is loaded or bound.
    import qem_engine_bigquery
    for _name in [n for n in _sys.modules if n.startswith("qem_engine_bigquery.")]:
        del _sys.modules[_name]
        qem_engine_bigquery.__dict__.pop(_name.rpartition(".")[2], None)


for _case in _json.loads(_CASES):
    _forget_package()
    try:
        _outcome = {"value": run(_case)}
    except BaseException:
        _outcome = {"crash": _traceback.format_exc()}
    print(_MARK + _json.dumps(_outcome), flush=True)
"""
_MARK = "case outcome: "


class Table:
    """The cases of one table, run in one new interpreter on first use.

    `code` defines `run(case)`, which answers a JSON value for one case; it
    must undo what it changes outside the package. Before each case the
    driver drops every module of the package, so each case imports it as a
    new interpreter would, and a case that fails is reported on its own.
    """

    def __init__(self, code: str, cases: list):
        self._code = textwrap.dedent(code)
        self._cases = list(cases)
        self._outcomes: list | None = None
        self._stderr = ""

    def __getitem__(self, case):
        if self._outcomes is None:
            self._run()
        index = self._cases.index(case)
        if index >= len(self._outcomes):
            raise AssertionError(f"the child ended before case {case!r}:\n{self._stderr}")
        outcome = self._outcomes[index]
        if "crash" in outcome:
            raise AssertionError(f"case {case!r} raised in the child:\n{outcome['crash']}")
        return outcome["value"]

    def _run(self) -> None:
        cases = json.dumps(self._cases)
        done = python(f"_CASES = {cases!r}\n_MARK = {_MARK!r}\n{self._code}\n{_TABLE_DRIVER}")
        self._stderr = done.stderr
        self._outcomes = [json.loads(line[len(_MARK):]) for line in done.stdout.splitlines()
                          if line.startswith(_MARK)]


# The snippet of MissingNames: `case` is [source, name]. It takes `name`
# away from the module `source` (and, when `name` is a loaded submodule,
# puts None in sys.modules in its place, so the import cannot fall back on
# it), imports MODULE, mends the breakage and imports it again.
_MISSING_NAME = """
import importlib, sys

def run(case):
    source, name = case
    package, _, short = MODULE.rpartition(".")
    holder = importlib.import_module(source)
    value = holder.__dict__[name]
    submodule = f"{source}.{name}"
    loaded = sys.modules.get(submodule)
    delattr(holder, name)
    if loaded is not None:
        sys.modules[submodule] = None
    try:
        try:
            importlib.import_module(MODULE)
        except BaseException as exc:
            error = [type(exc).__name__, str(exc), exc.__cause__ is None]
        else:
            error = None
        first = {"error": error, "loaded": MODULE in sys.modules,
                 "bound": hasattr(sys.modules[package], short)}
    finally:
        setattr(holder, name, value)
        if loaded is not None:
            sys.modules[submodule] = loaded
    again = importlib.import_module(MODULE)
    return {"first": first, "source_file": getattr(holder, "__file__", None),
            "again": sorted(n for n in vars(again) if n.startswith("DocTo"))}
"""


class MissingNames(Table):
    """The start-up of `module` with one imported name missing per case,
    looked up by (source, name): what the failed import raised and left
    behind, and the classes of the import after the name is back."""

    def __init__(self, module: str, names: list):
        super().__init__(f"MODULE = {module!r}\n{_MISSING_NAME}", [list(n) for n in names])

    def __getitem__(self, case):
        return super().__getitem__(list(case))
