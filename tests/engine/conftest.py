"""Fixtures of the engine tests: the module, engine subclasses with spy
clients, and the engine of the write tests with recovery (create,
replicate)."""

from __future__ import annotations

import pytest

from harness.spies import Spy, SpyQueryClient, SpyWriter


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
def pair():
    """The default pair: a query-client spy and a writer spy that share one
    call log."""
    log: list = []
    return SpyQueryClient(log=log), SpyWriter(log=log)


@pytest.fixture
def db_con(pair):
    return pair[0]


# ------------------------------------------------------------ writes with recovery
# An engine whose write hook, table creation and retry are spied on, over
# the default pair.

@pytest.fixture
def hook():
    return Spy()


@pytest.fixture
def retry():
    return Spy().fallback("_insert_retry", True)


@pytest.fixture
def created():
    return []


@pytest.fixture
def eng(make_engine, pair, hook, created):
    """An engine whose write hook is a spy. The document's own slot holds
    another pair, which the write must not use."""

    class Eng(make_engine()):
        _database = {"": pair, "crm": (SpyQueryClient(), SpyWriter())}

        @classmethod
        def _write_insert(cls, *args, **kwargs):
            return hook._invoke("_write_insert", args, kwargs)

        @classmethod
        def create_table(cls, *args, **kwargs):
            created.append((args, kwargs))
            return super().create_table(*args, **kwargs)

    return Eng


@pytest.fixture
def spied_retry(eng, retry):
    eng._insert_retry = classmethod(
        lambda cls, *args, **kwargs: retry._invoke("_insert_retry", args, kwargs))
    return eng
