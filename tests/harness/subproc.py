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


def _environment() -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (str(PACKAGE_HOME), str(TESTS), env.get("PYTHONPATH")) if p)
    return env


class Child:
    """A new interpreter running `code` with `stdin` as its standard input,
    started at once; its outcome is awaited with `done()`."""

    def __init__(self, code: str, stdin: str = "", timeout: float = 120):
        self._timeout = timeout
        # A neutral folder: `python -c` puts its working folder first on sys.path.
        self._cwd = tempfile.TemporaryDirectory()
        given = Path(self._cwd.name) / "stdin"
        given.write_text(stdin)
        with given.open() as source:
            self._process = subprocess.Popen(
                [sys.executable, "-c", textwrap.dedent(code)], cwd=self._cwd.name,
                env=_environment(), stdin=source, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True)

    def stop(self) -> None:
        self._process.kill()
        self._process.communicate()
        self._cwd.cleanup()

    def done(self) -> subprocess.CompletedProcess:
        try:
            stdout, stderr = self._process.communicate(timeout=self._timeout)
        finally:
            self._process.kill()
            self._cwd.cleanup()
        return subprocess.CompletedProcess(self._process.args, self._process.returncode,
                                           stdout, stderr)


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

# Tables made and not yet run, in the order they were made, and the child
# running some of them.
_waiting: list["Table"] = []
_running: tuple[list["Table"], Child] | None = None


def start_waiting() -> None:
    """Starts the child of the waiting tables in the background (the test
    session calls this once every test module has made its tables)."""
    global _running
    if _running is None and _waiting:
        tables = list(_waiting)
        payload = json.dumps([[t._code, t._cases] for t in tables])
        _running = tables, Child(f"MARK = {_MARK!r}\n{_DRIVER}", stdin=payload)


def _finish_running() -> None:
    """Takes the running child's outcomes. A table whose cases the child
    did not all report (it died) keeps what was reported; the tables after
    it wait for a child of their own."""
    global _running
    tables, child = _running
    _running = None
    done = child.done()
    for line in done.stdout.splitlines():
        if line.startswith(_MARK):
            table, index, outcome = line[len(_MARK):].split(" ", 3)[1:]
            tables[int(table)]._outcomes[int(index)] = json.loads(outcome)
    for table in tables:
        table._stderr = done.stderr
        _waiting.remove(table)
        if len(table._outcomes) < len(table._cases):
            break


def stop_running() -> None:
    """Ends a child whose outcomes no test asked for (the tests of its
    tables were deselected or never ran)."""
    global _running
    if _running is not None:
        _running[1].stop()
        _running = None


def _run(table: "Table") -> None:
    while table in _waiting:
        start_waiting()
        _finish_running()


class Table:
    """The cases of one table, run in a new interpreter on first use.

    `code` defines `run(case)`, which answers a JSON value for one case; it
    must undo what it changes outside the package. All tables made by then
    share that interpreter, since starting one costs far more than a case
    (the test session starts it in the background once every test module
    has made its tables). Before each case the driver drops every module of
    the package, so each case imports it as a new interpreter would, and a
    case that fails is reported on its own.
    """

    def __init__(self, code: str, cases: list):
        self._code = textwrap.dedent(code)
        self._cases = list(cases)
        self._outcomes: dict[int, dict] = {}
        self._stderr = ""
        _waiting.append(self)

    def __getitem__(self, case):
        _run(self)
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
