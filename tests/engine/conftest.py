"""Fixtures of the engine tests: the module, engine subclasses with spy
clients, the engine of the write tests with recovery (create, replicate),
and the documents of the emulator's write tests."""

from __future__ import annotations

import asyncio
import uuid

import pytest
import qem_fields as qf
from google.api_core import exceptions
from qem_engine import Document, ListField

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
def fresh_loop_policy():
    """asyncio.run leaves the thread without a current loop, which code that
    builds an async client outside a loop later trips over; the test hands
    back a fresh policy, as the run found it. Modules that run loops use it."""
    yield
    asyncio.set_event_loop_policy(None)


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


@pytest.fixture
def recorded(engine, make_engine, monkeypatch):
    """``recorded(database)`` gives a call log and an engine class over
    ``database`` whose write takes its steps in the open: the connection,
    the table ids, the proto library and the serialiser (both real behind
    the record) and the write hook, which writes nothing."""
    from qem_dreb_proto import DrebProto
    from qem_engine_bigquery.proto import DocToProto

    log = []

    class Recorder:
        def __init__(self, name, real):
            self.name, self.real = name, real

        def __getattr__(self, method):
            def call(*args, **kwargs):
                log.append((f"{self.name}.{method}", args, kwargs))
                return getattr(self.real, method)(*args, **kwargs)

            return call

    monkeypatch.setattr(engine, "DocToProto", Recorder("DocToProto", DocToProto))
    monkeypatch.setattr(engine, "DrebProto", Recorder("DrebProto", DrebProto))

    def make(database):
        class Eng(make_engine()):
            _database = database

            @classmethod
            def get_connection(cls, *args, **kwargs):
                log.append(("get_connection", args, kwargs))
                return super().get_connection(*args, **kwargs)

            @classmethod
            def get_bq_table_id(cls, *args, **kwargs):
                log.append(("get_bq_table_id", args, kwargs))
                return super().get_bq_table_id(*args, **kwargs)

            @classmethod
            def _write_insert(cls, *args, **kwargs):
                log.append(("_write_insert", args, kwargs))

        return log, Eng

    return make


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
def first_failure(hook):
    """``first_failure(error=None)``: the first append fails with ``error``,
    by default an InvalidArgument, which is returned."""

    def fail(error=None):
        error = error or exceptions.InvalidArgument("first append refused")
        hook.script("_write_insert", error)
        return error

    return fail


@pytest.fixture
def spied_retry(eng, retry):
    eng._insert_retry = classmethod(
        lambda cls, *args, **kwargs: retry._invoke("_insert_retry", args, kwargs))
    return eng


# ------------------------------------------------------------ on the emulator
# Flat documents only: appends to RECORD columns fail on the emulator.

@pytest.fixture
def slot():
    """The connection slot that a module's emulator documents name: none, or
    the module's own where it overrides this fixture."""
    return None


@pytest.fixture
def address(bq, dataset, slot):
    """Where a module's emulator documents live: its dataset on the emulator,
    under ``slot`` if there is one."""
    where = {"project": bq.project, "_dataset": dataset}
    return where if slot is None else {"_db": slot, **where}


@pytest.fixture
def make_reading(address):
    """``make_reading(prefix="readings", keyed=True, with_tags=True)``: a
    fresh flat document class of sensor readings at ``address``, in a table
    of its own; keyed on ``sensor`` unless ``keyed`` is false."""

    def make(prefix="readings", keyed=True, with_tags=True):
        class Reading(Document):
            _collection_name = f"{prefix}_{uuid.uuid4().hex[:8]}"
            _address = address
            if keyed:
                _key_fields = ["sensor"]
            sensor = qf.StringField(required=True)
            value = qf.FloatField()
            count = qf.IntField()
            ok = qf.BooleanField()
            if with_tags:
                tags = ListField(qf.StringField())

        return Reading

    return make
