"""connect, get_project_id and get_bq_table_id."""

from __future__ import annotations

import types

import pytest
from google.cloud import bigquery
from google.cloud.bigquery_storage_v1 import BigQueryWriteClient
from google.cloud.bigquery_storage_v1.services.big_query_write import BigQueryWriteAsyncClient

from harness.spies import Spy, spy_class
from qem_engine import Document

DEFAULTS = {"project": "default-project", "location": "EU"}


def document(address, collection="people"):
    """A document class that records the engine each get_address call gets."""

    class Person(Document):
        _collection_name = collection

        @classmethod
        def get_address(cls, engine):
            cls.asked.append(engine)
            return address

    Person.asked = []
    return Person


@pytest.fixture
def clients():
    return spy_class(name="QueryClient"), spy_class(name="WriterClient")


@pytest.fixture
def eng(make_engine, clients):
    query, writer = clients
    return make_engine(engine_connector=query, engine_writer=writer,
                       engine_default_connector_param=dict(DEFAULTS))


# ------------------------------------------------------------ connect

@pytest.mark.parametrize("call", [lambda e: e.connect(), lambda e: e.connect(None),
                                  lambda e: e.connect(document_class=None)])
def test_connect_without_class_builds_both_clients_from_the_defaults(eng, clients, call):
    pair = call(eng)
    query, writer = clients
    assert pair == (query.instances[0], writer.instances[0])
    assert pair[0].init_args == () and pair[0].init_kwargs == DEFAULTS
    assert pair[1].init_args == () and pair[1].init_kwargs == DEFAULTS
    assert eng._database == {"": pair} and eng._database[""] is pair


@pytest.mark.parametrize("address, slot, query_kwargs", [
    # keys without "_" are the query client's, in the address's order
    ({"_db": "crm", "_dataset": "sales", "project": "p1", "location": "US"}, "crm",
     {"project": "p1", "location": "US"}),
    ({"location": "US", "_db": "crm", "project": "p1"}, "crm", {"location": "US", "project": "p1"}),
    # only engine keys: the query client takes the defaults
    ({"_db": "crm", "_dataset": "sales"}, "crm", DEFAULTS),
    # no _db: the shared slot
    ({"project": "p1"}, "", {"project": "p1"}),
    # a false address counts as none
    ({}, "", DEFAULTS),
    (None, "", DEFAULTS),
])
def test_connect_splits_the_address_between_slot_and_query_client(
        eng, clients, address, slot, query_kwargs):
    doc = document(address)
    pair = eng.connect(doc)
    query, writer = clients
    assert doc.asked == [eng]
    assert list(pair[0].init_kwargs.items()) == list(query_kwargs.items())
    # The writer never receives the address's keys.
    assert pair[1].init_kwargs == DEFAULTS
    assert eng._database == {slot: pair}


def test_connect_builds_a_new_pair_every_time_and_keeps_the_last(eng, clients):
    doc = document({"_db": "crm"})
    first = eng.connect(doc)
    second = eng.connect(doc)
    assert first is not second and first[0] is not second[0] and first[1] is not second[1]
    assert eng._database == {"crm": second}


def test_an_address_without_db_replaces_the_shared_pair(eng):
    shared = eng.connect()
    mine = eng.connect(document({"project": "p1"}))
    assert mine is not shared and eng._database == {"": mine}


def test_connect_answers_what_the_slot_holds_after_the_store(make_engine, clients):
    class Wrapping(dict):
        def __setitem__(self, key, value):
            super().__setitem__(key, ("stored", value))

    query, writer = clients
    eng = make_engine(engine_connector=query, engine_writer=writer, _database=Wrapping())
    pair = eng.connect(document({"_db": "crm"}))
    assert pair == ("stored", (query.instances[0], writer.instances[0]))


def test_connect_takes_the_defaults_from_any_mapping(make_engine, clients):
    query, writer = clients
    eng = make_engine(engine_connector=query, engine_writer=writer,
                      engine_default_connector_param=types.MappingProxyType({"project": "px"}))
    pair = eng.connect()
    assert pair[0].init_kwargs == pair[1].init_kwargs == {"project": "px"}


class Refused(Exception):
    pass


def refusing(name):
    def __init__(self, *args, **kwargs):
        raise Refused(name)

    return type(name, (Spy,), {"__init__": __init__})


@pytest.mark.parametrize("failing, built", [("engine_connector", 0), ("engine_writer", 1)])
def test_a_client_that_fails_leaves_the_slot_as_it_was(eng, clients, failing, built):
    before = eng.connect(document({"_db": "crm"}))
    query, _ = clients
    made_before = len(query.instances)
    setattr(eng, failing, refusing(failing))
    with pytest.raises(Refused, match=failing):
        eng.connect(document({"_db": "crm"}))
    assert eng._database == {"crm": before}
    # The query client is built first: it exists when the writer fails.
    assert len(query.instances) - made_before == built


@pytest.mark.parametrize("defaults, address, error, text", [
    (["project"], None, TypeError, "argument after \\*\\* must be a mapping, not list"),
    (["project"], {"_db": "crm"}, TypeError, "argument after \\*\\* must be a mapping, not list"),
    (DEFAULTS, {1: "x"}, AttributeError, "startswith"),
])
def test_connect_failures_are_the_hosts(make_engine, clients, defaults, address, error, text):
    query, writer = clients
    eng = make_engine(engine_connector=query, engine_writer=writer,
                      engine_default_connector_param=defaults)
    with pytest.raises(error, match=text):
        eng.connect(document(address))
    assert eng._database == {}


ENGINE_CLIENTS = {
    "BigqueryEngine": bigquery.Client,
    "BigqueryWriteEngine": BigQueryWriteClient,
    "BigqueryStreamEngine": BigQueryWriteClient,
    "BigqueryAppendOnlyEngine": BigQueryWriteClient,
    "BigqueryAsyncWriteEngine": BigQueryWriteAsyncClient,
    "BigqueryBatchEngine": BigQueryWriteClient,
}


@pytest.mark.parametrize("name", list(ENGINE_CLIENTS))
def test_connect_builds_the_real_clients_of_the_class_it_is_called_on(
        engine, monkeypatch, offline_credentials, name):
    cls = getattr(engine, name)
    monkeypatch.setattr(cls, "_database", {})
    db_con, db_writer = cls.connect()
    assert type(db_con) is bigquery.Client and db_con.project == offline_credentials
    assert type(db_writer) is ENGINE_CLIENTS[name] and db_writer is not db_con
    assert cls._database == {"": (db_con, db_writer)}


# ------------------------------------------------------------ get_project_id

class DefaultCredentials:
    """Stands in for ``google.auth``: ``default()`` records each call and
    answers the project "adc-project" (a Spy cannot: its own ``default``
    configures it)."""

    def __init__(self):
        self.calls = []
        self.outcome = ("credentials", "adc-project")

    def default(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome


@pytest.fixture
def adc(engine, monkeypatch):
    auth = DefaultCredentials()
    monkeypatch.setattr(engine, "google", types.SimpleNamespace(auth=auth))
    return auth


@pytest.mark.parametrize("address, expected", [
    (None, ("adc-project", "default")),
    ({}, ("adc-project", "default")),
    ({"project": "p1", "_dataset": "sales"}, ("p1", "sales")),
    ({"project": "p1"}, ("p1", "default")),
    ({"_dataset": "sales", "_db": "crm"}, ("adc-project", "sales")),
])
def test_project_and_dataset_come_from_the_address_else_the_defaults(
        eng, adc, address, expected):
    doc = None if address is None else document(address)
    assert eng.get_project_id(doc) == expected
    # Asked on every call, also when the address names its project.
    assert adc.calls == [((), {})]
    if doc is not None:
        assert doc.asked == [eng]


def test_project_look_up_uses_the_real_default_credentials(engine, offline_credentials):
    assert engine.BigqueryEngine.get_project_id(None) == (offline_credentials, "default")


def test_a_failing_credentials_look_up_fails_the_call(eng, adc):
    adc.outcome = RuntimeError("no credentials")
    with pytest.raises(RuntimeError, match="no credentials"):
        eng.get_project_id(document({"project": "p1", "_dataset": "d"}))


def test_a_subclass_default_dataset_names_the_dataset(make_engine, adc):
    eng = make_engine(default_dataset="archive")
    assert eng.get_project_id(document({"project": "p1"})) == ("p1", "archive")
    assert eng.get_project_id(document({"_dataset": "own"})) == ("adc-project", "own")


def test_an_address_without_get_fails_before_the_credentials(eng, adc):
    class Nameless(Document):
        @classmethod
        def get_address(cls, engine):
            return None

    with pytest.raises(AttributeError):
        eng.get_project_id(Nameless)
    assert adc.calls == []


# ------------------------------------------------------------ get_bq_table_id

@pytest.mark.parametrize("is_log_table, suffix", [
    (True, "_rlog"), (1, "_rlog"), ("yes", "_rlog"),
    (False, ""), (None, ""), (0, ""), ("", ""),
])
def test_table_id_is_project_dataset_and_name(eng, adc, is_log_table, suffix):
    doc = document({"project": "p1", "_dataset": "sales"})
    assert eng.get_bq_table_id(doc, is_log_table) == "p1.sales.people" + suffix
    assert eng.get_bq_table_id(doc, is_log_table=is_log_table) == "p1.sales.people" + suffix
    assert eng.get_bq_table_id(document_class=doc) == "p1.sales.people"


def test_table_id_asks_the_calling_class(make_engine):
    seen = []

    class Doc(Document):
        _collection_name = "orders"

        @classmethod
        def get_collection_name(cls, engine):
            seen.append(("collection", engine))
            return "orders"

    class Own(make_engine()):
        @classmethod
        def get_project_id(cls, document_class):
            seen.append(("project", cls, document_class))
            return ["proj", "ds"]

    assert Own.get_bq_table_id(Doc, True) == "proj.ds.orders_rlog"
    assert seen == [("collection", Own), ("project", Own, Doc)]


@pytest.mark.parametrize("doc, project_id, error", [
    (None, ("p", "d"), AttributeError),
    (document({}), (None, "d"), TypeError),
    (document({}), ("p", "d", "x"), ValueError),
    (document({}), ("p",), ValueError),
])
def test_table_id_failures(make_engine, doc, project_id, error):
    eng = make_engine(get_project_id=classmethod(lambda cls, d: project_id))
    with pytest.raises(error):
        eng.get_bq_table_id(doc)
