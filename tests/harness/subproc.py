"""Running a snippet in a new interpreter that imports the package under test,
and running the cases of all tables in one such interpreter.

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


def python(code: str, timeout: float = 120, stdin: str = "") -> subprocess.CompletedProcess:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (str(PACKAGE_HOME), str(TESTS), env.get("PYTHONPATH")) if p)
    # A neutral folder: `python -c` puts its working folder first on sys.path.
    with tempfile.TemporaryDirectory() as cwd:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                              input=stdin, capture_output=True, text=True, timeout=timeout)


# The child of the tables: reads [[code, cases], ...] from its standard
# input and, table by table, runs the table's code in a namespace of its
# own and then `run(case)` for every case in order, each on a package that
# no earlier case has imported. Each outcome is printed on a line of its
# own, marked with the table's and the case's index.
_DRIVER = """
import json, sys, traceback


def forget_package():
    # As in a new interpreter: no module of the package is loaded or bound.
    import qem_engine_bigquery
    for name in [n for n in sys.modules if n.startswith("qem_engine_bigquery.")]:
        del sys.modules[name]
        qem_engine_bigquery.__dict__.pop(name.rpartition(".")[2], None)


for table, (code, cases) in enumerate(json.loads(sys.stdin.read())):
    namespace = {"__name__": f"table_{table}"}
    try:
        exec(compile(code, f"<table {table}>", "exec"), namespace)
        run, made = namespace["run"], None
    except BaseException:
        made = traceback.format_exc()
    for index, case in enumerate(cases):
        forget_package()
        try:
            if made is not None:
                raise RuntimeError("the table's code failed:\\n" + made)
            outcome = {"value": run(case)}
        except BaseException:
            outcome = {"crash": traceback.format_exc()}
        print(MARK, table, index, json.dumps(outcome), flush=True)
"""
_MARK = "case outcome:"

# Tables made and not yet run, in the order they were made.
_waiting: list["Table"] = []


def _run_waiting() -> None:
    """Runs every waiting table in one child. A table whose cases the child
    did not all report (it died) keeps what was reported; the tables after
    it get a child of their own."""
    while _waiting:
        tables = list(_waiting)
        payload = json.dumps([[t._code, t._cases] for t in tables])
        done = python(f"MARK = {_MARK!r}\n{_DRIVER}", stdin=payload)
        for line in done.stdout.splitlines():
            if line.startswith(_MARK):
                table, index, outcome = line[len(_MARK):].split(" ", 3)[1:]
                tables[int(table)]._outcomes[int(index)] = json.loads(outcome)
        for table in tables:
            table._stderr = done.stderr
            _waiting.remove(table)
            if len(table._outcomes) < len(table._cases):
                break


class Table:
    """The cases of one table, run in a new interpreter on first use.

    `code` defines `run(case)`, which answers a JSON value for one case; it
    must undo what it changes outside the package. All tables made by then
    (every test module's, once collection is done) share that interpreter,
    since starting one costs far more than a case. Before each case the
    driver drops every module of the package, so each case imports it as a
    new interpreter would, and a case that fails is reported on its own.
    """

    def __init__(self, code: str, cases: list):
        self._code = textwrap.dedent(code)
        self._cases = list(cases)
        self._outcomes: dict[int, dict] = {}
        self._stderr = ""
        _waiting.append(self)

    def __getitem__(self, case):
        if self in _waiting:
            _run_waiting()
        index = self._cases.index(case)
        if index not in self._outcomes:
            raise AssertionError(f"the child ended before case {case!r}:\n{self._stderr}")
        outcome = self._outcomes[index]
        if "crash" in outcome:
            raise AssertionError(f"case {case!r} raised in the child:\n{outcome['crash']}")
        return outcome["value"]


class Snippet(Table):
    """A table of one case: `code` defines `run()`, whose value is
    `result`."""

    def __init__(self, code: str):
        super().__init__(textwrap.dedent(code) + "\n_once = run\nrun = lambda _: _once()\n",
                         [None])

    @property
    def result(self):
        return self[None]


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
