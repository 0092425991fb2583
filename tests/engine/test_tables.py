"""get_table_info, create_table and drop against spy clients."""

from __future__ import annotations

import types

import pytest
from google.api_core import exceptions
from google.cloud import bigquery

from engine_documents import ADDRESS, MAIN_ID
from harness.spies import SpyQueryClient, SpyWriter
from qem_engine import Document

LOG_ID = "p1.sales.people_rlog"
COLUMNS = [bigquery.SchemaField("name", "STRING"), bigquery.SchemaField("at", "TIMESTAMP")]
LOG_COLUMNS = COLUMNS + [bigquery.SchemaField("_ins", "TIMESTAMP"),
                         bigquery.SchemaField("_op", "STRING")]


def document(meta=None):
    class Person(Document):
        _collection_name = "people"
        _address = ADDRESS
        _meta_data = meta or {}

    return Person


class FakeSchema:
    """Stands in for DocToSchema on the engine module."""

    calls: list = []

    @classmethod
    def get_schema_bq(cls, *args, **kwargs):
        cls.calls.append((args, kwargs))
        return list(LOG_COLUMNS if args[1] else COLUMNS)


@pytest.fixture
def schema(engine, monkeypatch):
    monkeypatch.setattr(FakeSchema, "calls", [])
    monkeypatch.setattr(engine, "DocToSchema", FakeSchema)
    return FakeSchema


@pytest.fixture
def eng(make_engine, pair):
    # The document's own slot holds another pair: the table operations must
    # not use it.
    return make_engine(_database={"": pair, "crm": (SpyQueryClient(), SpyWriter())})


def only_created_table(db_con):
    (call,) = db_con.calls_of("create_table")
    assert call.kwargs == {"exists_ok": True} and len(call.args) == 1
    return call.args[0]


# ------------------------------------------------------------ get_table_info

def test_table_info_is_the_clients_table_object(eng, db_con):
    table = object()
    db_con.script("get_table", table)
    assert eng.get_table_info(MAIN_ID) is table
    assert eng.get_table_info(table_id=MAIN_ID) is None  # the spy's default answer
    assert [(c.name, c.args, c.kwargs) for c in db_con.calls] == [
        ("get_table", (MAIN_ID,), {}), ("get_table", (MAIN_ID,), {})]
    assert eng._database["crm"][0].calls == []


def test_a_missing_table_is_none(eng, db_con):
    db_con.script("get_table", exceptions.NotFound("no table"))
    assert eng.get_table_info(MAIN_ID) is None


@pytest.mark.parametrize("error", [exceptions.PermissionDenied("denied"),
                                   exceptions.InvalidArgument("bad"), ValueError("odd")])
def test_other_look_up_errors_pass_through(eng, db_con, error):
    db_con.script("get_table", error)
    with pytest.raises(type(error)) as raised:
        eng.get_table_info(MAIN_ID)
    assert raised.value is error


def test_not_found_is_the_module_attribute_at_call_time(engine, eng, db_con, monkeypatch):
    class Gone(Exception):
        pass

    monkeypatch.setattr(engine, "NotFound", Gone)
    db_con.script("get_table", Gone(), exceptions.NotFound("real"))
    assert eng.get_table_info(MAIN_ID) is None
    with pytest.raises(exceptions.NotFound):
        eng.get_table_info(MAIN_ID)


@pytest.mark.parametrize("operation, args", [
    ("get_table_info", (MAIN_ID,)),
    ("create_table", (document(),)),
    ("drop", (document(),)),
])
@pytest.mark.parametrize("pair", [(SpyQueryClient(),), (SpyQueryClient(), SpyWriter(), SpyWriter())])
def test_the_pair_must_have_two_items(make_engine, schema, operation, args, pair):
    eng = make_engine(_database={"": pair})
    with pytest.raises(ValueError, match="values to unpack"):
        getattr(eng, operation)(*args)
    assert pair[0].calls == []


# ------------------------------------------------------------ create_table

def test_create_table_calls_in_order_with_their_arguments(engine, make_engine, pair,
                                                          schema, monkeypatch):
    log = []
    db_con = pair[0]
    db_con.log = log  # the spy records its own calls here too

    def recorder(name):
        def make(*args, **kwargs):
            log.append((name, args, kwargs))
            return types.SimpleNamespace(made_by=name)

        return make

    monkeypatch.setattr(engine, "bigquery", types.SimpleNamespace(
        Table=recorder("Table"), TimePartitioning=recorder("TimePartitioning")))
    monkeypatch.setattr(FakeSchema, "get_schema_bq", classmethod(
        lambda cls, *a, **k: log.append(("get_schema_bq", a, k)) or ["columns"]))

    class Doc(Document):
        _collection_name = "people"
        _address = ADDRESS

        @classmethod
        def get_meta_data(cls, *args, **kwargs):
            log.append(("get_meta_data", args, kwargs))
            return {"cluster_fields": ["name"], "partition_info": {"type": "hour", "field": "at"}}

    class Eng(make_engine(_database={"": pair})):
        @classmethod
        def get_connection(cls, *args, **kwargs):
            log.append(("get_connection", args, kwargs))
            return pair

        @classmethod
        def get_bq_table_id(cls, *args, **kwargs):
            log.append(("get_bq_table_id", args, kwargs))
            return MAIN_ID + "_x"

    assert Eng.create_table(Doc, "yes") is None
    steps = [entry if isinstance(entry[0], str) else (entry[1].name, entry[1].args,
                                                      entry[1].kwargs) for entry in log]
    table = steps[-1][1][0]
    assert steps == [
        ("get_connection", (), {}),
        ("get_schema_bq", (Doc, "yes"), {}),
        ("get_bq_table_id", (Doc, "yes"), {}),
        ("Table", (MAIN_ID + "_x", ["columns"]), {}),
        ("get_meta_data", (), {}),
        ("TimePartitioning", (), {"type_": bigquery.TimePartitioningType.HOUR, "field": "at"}),
        ("create_table", (table,), {"exists_ok": True}),
    ]
    assert table.made_by == "Table" and table.clustering_fields == ["name"]
    assert table.time_partitioning.made_by == "TimePartitioning"


@pytest.mark.parametrize("meta, clustering, partitioning", [
    ({}, None, None),
    ({"cluster_fields": []}, None, None),
    ({"cluster_fields": ["name", "at"]}, ["name", "at"], None),
    ({"partition_info": {}}, None, None),
    ({"partition_info": {"type": "hour", "field": "at"}}, None, ("HOUR", "at")),
    ({"partition_info": {"type": "day", "field": "at"}}, None, ("DAY", "at")),
    ({"partition_info": {"type": "month", "field": "at"}, "cluster_fields": ["name"]},
     ["name"], ("MONTH", "at")),
    # an unknown type is no partitioning and no error, even without a field
    ({"partition_info": {"type": "DAY"}}, None, None),
    ({"partition_info": {"type": "week", "field": "at"}}, None, None),
])
@pytest.mark.parametrize("is_log_table, table_id, columns", [
    (False, MAIN_ID, COLUMNS), (True, LOG_ID, LOG_COLUMNS)])
def test_create_table_describes_columns_clustering_and_partitioning(
        eng, db_con, schema, meta, clustering, partitioning, is_log_table, table_id, columns):
    doc = document(meta)
    assert eng.create_table(doc, is_log_table) is None
    assert schema.calls == [((doc, is_log_table), {})]
    table = only_created_table(db_con)
    assert isinstance(table, bigquery.Table)
    assert f"{table.project}.{table.dataset_id}.{table.table_id}" == table_id
    assert table.schema == columns
    assert table.clustering_fields == clustering
    if partitioning is None:
        assert table.time_partitioning is None
    else:
        assert (table.time_partitioning.type_, table.time_partitioning.field) == partitioning
    assert eng._database["crm"][0].calls == []


@pytest.mark.parametrize("partition_info, missing", [
    ({"field": "at"}, "type"),
    ({"type": "day"}, "field"),
])
def test_incomplete_partitioning_fails_before_anything_is_created(
        eng, db_con, schema, partition_info, missing):
    with pytest.raises(KeyError, match=missing):
        eng.create_table(document({"partition_info": partition_info}))
    assert db_con.calls == []


def test_partitioning_types_come_from_the_calling_class(make_engine, pair, schema):
    eng = make_engine(_database={"": pair},
                      TIME_PARTITION_CONFIG={"week": "WEEK", "day": "HOUR"})
    eng.create_table(document({"partition_info": {"type": "week", "field": "at"}}))
    eng.create_table(document({"partition_info": {"type": "day", "field": "at"}}))
    eng.create_table(document({"partition_info": {"type": "month", "field": "at"}}))
    first, second, third = (c.args[0] for c in pair[0].calls_of("create_table"))
    assert first.time_partitioning.type_ == "WEEK" and second.time_partitioning.type_ == "HOUR"
    assert third.time_partitioning is None


def test_create_table_lets_client_errors_through(eng, db_con, schema):
    db_con.script("create_table", exceptions.PermissionDenied("no"))
    with pytest.raises(exceptions.PermissionDenied):
        eng.create_table(document())


# ------------------------------------------------------------ drop

def test_drop_removes_the_main_table_then_the_change_log(eng, db_con):
    assert eng.drop(document()) is None
    assert [(c.name, c.args, c.kwargs) for c in db_con.calls] == [
        ("delete_table", (MAIN_ID,), {"not_found_ok": True}),
        ("delete_table", (LOG_ID,), {"not_found_ok": True}),
    ]
    assert eng._database["crm"][0].calls == []


def test_drop_names_both_tables_first_through_the_calling_class(make_engine, pair):
    seen = []

    class Eng(make_engine(_database={"": pair})):
        @classmethod
        def get_bq_table_id(cls, *args, **kwargs):
            seen.append((args, kwargs))
            if kwargs["is_log_table"]:
                raise LookupError("cannot name the change log")
            return MAIN_ID

    doc = document()
    with pytest.raises(LookupError):
        Eng.drop(document_class=doc)
    assert seen == [((doc,), {"is_log_table": False}), ((doc,), {"is_log_table": True})]
    assert pair[0].calls == []


def test_a_failing_main_drop_leaves_the_change_log(eng, db_con):
    db_con.script("delete_table", exceptions.PermissionDenied("no"))
    with pytest.raises(exceptions.PermissionDenied):
        eng.drop(document())
    assert [c.args for c in db_con.calls] == [(MAIN_ID,)]
