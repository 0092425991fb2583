"""Fixtures of the engine tests: the module, engine subclasses with spy
clients, and a way to run a snippet in a fresh interpreter."""

from __future__ import annotations


import pytest

from harness import subproc
from harness.spies import SpyQueryClient, SpyWriter



@pytest.fixture(scope="session")
def engine():
    from qem_engine_bigquery import engine as module

    return module


@pytest.fixture(autouse=True)
def fresh_stamps(engine):
    """Change-log stamps start afresh with each test, as in a new process,
    so a test's replaced clock gives its own readings."""
    engine._forget_stamps()


@pytest.fixture
def make_engine(engine):
    """A fresh engine class: a subclass of ``base`` (BigqueryEngine by
    default) with the given class attributes. The framework's metaclass gives
    it a ``_database`` of its own unless one is passed."""

    def make(base=None, name="TestEngine", **attrs):
        return type(name, (base or engine.BigqueryEngine,), attrs)

    return make


@pytest.fixture
def default_pair():
    """A query-client spy and a writer spy that share one call log."""
    log: list = []
    return SpyQueryClient(log=log), SpyWriter(log=log)


@pytest.fixture
def run_python():
    """Runs a snippet in a new interpreter with the work tree importable;
    answers its standard output, failing the test on a non-zero exit."""

    def run(code: str) -> str:
        done = subproc.python(code)
        assert done.returncode == 0, done.stderr
        return done.stdout

    return run
