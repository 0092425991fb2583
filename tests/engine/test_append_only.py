"""The append-only engine: its scan source is the main table alone, insert
and load tasks go to the main table through create, merge does nothing."""

from __future__ import annotations

import types as pytypes

import pytest
import qem_fields as qf
from google.api_core import exceptions
from google.cloud import bigquery
from google.cloud.bigquery_storage_v1 import BigQueryWriteClient, types
from qem_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField

from engine_documents import ADDRESS, MAIN_ID
from harness.rows import decode_rows, without_nulls
from harness.spies import SpyQueryClient, SpyWriter

MAIN_STREAM = "projects/p1/datasets/sales/tables/people/streams/_default"


class Person(Document):
    _collection_name = "people"
    _address = ADDRESS
    _key_fields = ["name"]
    name = qf.StringField()
    age = qf.IntField()
    tags = ListField(qf.StringField())


def task(i, op, **content):
    return {"id": f"id-{i}", "op": op, "content": content or {"name": f"n{i}"}}


@pytest.fixture
def clock(engine, fake_clock, monkeypatch):
    """The module's `time` with a clock that ticks once per reading; its
    sleep is the fake clock's."""
    readings = []

    def now():
        readings.append(len(readings) + 0.5)
        return readings[-1]

    monkeypatch.setattr(engine, "time", pytypes.SimpleNamespace(time=now, sleep=fake_clock.sleep))
    return readings


@pytest.fixture
def written():
    return []


@pytest.fixture
def eng(engine, make_engine, written):
    """An append-only engine whose create is recorded and then does
    nothing, unless a test scripts it to raise."""
    script = []

    class Eng(make_engine(base=engine.BigqueryAppendOnlyEngine)):
        failures = script

        @classmethod
        def create(cls, *args, **kwargs):
            written.append((args, kwargs))
            if script:
                outcome = script.pop(0)
                if outcome is not None:
                    raise outcome
            return "ignored id"

    return Eng


# ------------------------------------------------------------ the class

def test_the_class_replaces_three_methods_in_order(engine):
    cls = engine.BigqueryAppendOnlyEngine
    body = [n for n in vars(cls) if n not in ("__module__", "__doc__", "__qualname__", "_database")]
    assert body == ["_get_scan_source_sql", "replicate", "merge"]
    for name in body:
        assert isinstance(vars(cls)[name], classmethod), name
    # Everything else comes from its bases unchanged.
    assert cls.engine_writer is BigQueryWriteClient
    assert cls._write_insert.__func__ is engine.BigqueryStreamEngine._write_insert.__func__
    assert cls.create.__func__ is engine.BigqueryEngine.create.__func__
    assert cls.scan.__func__ is engine.BigqueryEngine.scan.__func__


# ------------------------------------------------------------ scan source

@pytest.mark.parametrize("field_list", [set(), {"name"}, {"tags", "age", "other"}])
def test_the_scan_source_is_the_backticked_main_table(engine, make_engine, field_list):
    calls = []

    class Eng(make_engine(base=engine.BigqueryAppendOnlyEngine)):
        @classmethod
        def get_bq_table_id(cls, *args, **kwargs):
            calls.append((args, kwargs))
            return super().get_bq_table_id(*args, **kwargs)

    assert Eng._get_scan_source_sql(Person, field_list) == f"`{MAIN_ID}`"
    assert calls == [((Person, False), {})]
    assert Eng._get_scan_source_sql(document_class=Person, field_list=field_list) == f"`{MAIN_ID}`"


def test_a_scan_reads_the_main_table_alone(engine, make_engine):
    eng = make_engine(base=engine.BigqueryAppendOnlyEngine)
    query_client = SpyQueryClient().script("query", [{"name": "ada"}, {"name": "bob"}])
    eng._database["crm"] = (query_client, SpyWriter())
    assert eng.scan(Person, name="ada") == ["ada", "bob"]
    ((_, (statement,), _),) = query_client.calls
    assert statement == (f"SELECT DISTINCT name FROM `{MAIN_ID}`  \n"
                         "WHERE 1=1 AND name = 'ada' \n LIMIT 1000")


# ------------------------------------------------------------ replicate

@pytest.mark.parametrize("batch", [[], [task(0, "D"), task(1, "U"), task(2, "X")]])
def test_only_inserts_and_loads_are_written(eng, written, clock, batch):
    assert eng.replicate(Person, batch) == []
    assert written == [] and clock == []


def test_each_insert_or_load_goes_through_create_in_order(eng, written, clock):
    batch = [task(0, "I"), task(1, "D"), task(2, "L"), task(3, "U")]
    results = eng.replicate(Person, batch)
    assert results == [
        {"id": "id-0", "op": "I", "time": 0.5, "status": 200},
        {"id": "id-2", "op": "L", "time": 1.5, "status": 200},
    ]
    assert all(list(r) == ["id", "op", "time", "status"] for r in results)
    # The task's own content, positionally, with no document id.
    assert [(args, kwargs) for args, kwargs in written] == [
        ((Person, batch[0]["content"]), {}), ((Person, batch[2]["content"]), {})]
    assert written[0][0][1] is batch[0]["content"]


def test_the_time_is_read_after_the_write(engine, eng, written, clock):
    order = []
    real = engine.time.time
    engine.time.time = lambda: order.append(("time", len(written))) or real()
    eng.replicate(Person, [task(0, "I"), task(1, "L")])
    assert order == [("time", 1), ("time", 2)]


def test_the_real_clock_gives_seconds_with_their_fraction(eng, written):
    import time

    before = time.time()
    (result,) = eng.replicate(Person, [task(0, "I")])
    assert type(result["time"]) is float and before <= result["time"] <= time.time()


def test_a_failed_write_is_reported_and_the_next_task_still_goes(eng, written, clock):
    first = TypeError("Document definition is different than " + MAIN_ID)
    eng.failures.extend([first, exceptions.NotFound("gone")])
    batch = [task(0, "I"), task(1, "L"), task(2, "I")]
    results = eng.replicate(Person, batch)
    assert results == [
        {"id": "id-0", "op": "I", "msg": "Document definition is different than " + MAIN_ID,
         "time": 0.5, "status": 500},
        {"id": "id-1", "op": "L", "msg": "404 gone", "time": 1.5, "status": 500},
        {"id": "id-2", "op": "I", "time": 2.5, "status": 200},
    ]
    assert list(results[0]) == ["id", "op", "msg", "time", "status"]
    assert len(written) == 3


def test_a_task_without_content_gets_a_failure_result(eng, written, clock):
    results = eng.replicate(Person, [{"id": "a", "op": "I"}, task(1, "I")])
    assert results[0] == {"id": "a", "op": "I", "msg": "'content'", "time": 0.5, "status": 500}
    assert results[1]["status"] == 200 and len(written) == 1


def test_a_task_without_op_fails_the_call_before_any_write(eng, written):
    with pytest.raises(KeyError, match="op"):
        eng.replicate(Person, [task(0, "I"), {"id": "x", "content": {}}])
    assert written == []


def test_a_task_without_id_is_reported_under_the_empty_text(eng, written, clock):
    # Its document is written; the results of the whole batch are kept.
    batch = [task(0, "I"), {"op": "L", "content": {"name": "x"}}, {"op": "I"}, task(3, "I")]
    results = eng.replicate(Person, batch)
    assert [(r["id"], r["status"]) for r in results] == [
        ("id-0", 200), ("", 200), ("", 500), ("id-3", 200)]
    assert len(written) == 3


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(2)])
def test_an_exception_outside_exception_ends_the_call(eng, clock, error):
    eng.failures.append(error)
    with pytest.raises(BaseException) as raised:
        eng.replicate(Person, [task(0, "I"), task(1, "I")])
    assert raised.value is error


def test_an_error_while_reporting_a_failure_carries_it_as_context(eng, written):
    class Task(dict):
        reads = 0

        def __getitem__(self, key):
            if key == "op":
                Task.reads += 1
                if Task.reads == 2:  # the selection, then the failure result
                    raise LookupError("op unreadable")
            return super().__getitem__(key)

    first = exceptions.NotFound("gone")
    eng.failures.append(first)
    with pytest.raises(LookupError) as raised:
        eng.replicate(Person, [Task(task(0, "I"))])
    assert raised.value.__context__ is first


# ------------------------------------------------------------ through the real create

class Home(EmbeddedDocument):
    city = qf.StringField()
    floor = qf.IntField()


class Resident(Document):
    _collection_name = "people"
    _address = ADDRESS
    _key_fields = ["name"]
    name = qf.StringField()
    age = qf.IntField()
    home = EmbeddedDocumentField(Home)
    tags = ListField(qf.StringField())


def test_rows_go_to_the_main_table_without_change_log_columns(engine, make_engine, pair):
    db_con, writer = pair
    eng = make_engine(base=engine.BigqueryAppendOnlyEngine, _database={"": pair})
    docs = [{"name": "ada", "age": 0, "home": {"city": "Oslo", "floor": 0}, "tags": ["", "x"]},
            {"name": "", "age": None, "home": None, "tags": []}]
    batch = [{"id": str(i), "op": op, "content": dict(doc, _id="x", _unknown=1)}
             for i, (op, doc) in enumerate(zip("IL", docs))]
    results = eng.replicate(Resident, batch + [{"id": "d", "op": "D", "content": {"name": "z"}}])
    assert [r["status"] for r in results] == [200, 200]
    assert [decode_rows(request) for request in writer.requests] == [
        [without_nulls(doc)] for doc in docs]
    assert {request.write_stream for request in writer.requests} == {MAIN_STREAM}
    assert all("offset" not in request for request in writer.requests)
    # create took the keys out of each written task's own content.
    assert [t["content"] for t in batch] == docs
    assert db_con.calls == []


def test_a_write_whose_retries_run_out_reports_the_first_error(engine, make_engine, pair,
                                                               fake_clock, capsys):
    db_con, writer = pair
    writer.script("append_rows", exceptions.NotFound("first"),
                  *[exceptions.NotFound(f"again {i}") for i in range(6)])
    db_con.script("get_table", bigquery.Table(MAIN_ID, schema=[
        bigquery.SchemaField(n, "STRING") for n in ("name", "age", "tags", "extra")]))
    eng = make_engine(base=engine.BigqueryAppendOnlyEngine, _database={"": pair})
    results = eng.replicate(Person, [task(0, "I"), task(1, "L")])
    assert [(r["status"], r.get("msg")) for r in results] == [(500, "404 first"), (200, None)]
    assert fake_clock.sleeps == [1] * 6
    assert capsys.readouterr().out.splitlines() == ["Standard Retry, wait 1 second"] * 6


def test_an_in_band_refusal_that_no_longer_fits_is_a_500(engine, make_engine, pair, fake_clock):
    db_con, writer = pair
    refused = types.AppendRowsResponse(error={"code": 3, "message": "age: wrong type"})
    writer.script("append_rows", [refused])
    db_con.script("get_table", bigquery.Table(MAIN_ID, schema=[
        bigquery.SchemaField(n, "STRING") for n in ("name", "other")]))
    eng = make_engine(base=engine.BigqueryAppendOnlyEngine, _database={"": pair})
    (result,) = eng.replicate(Person, [task(0, "I")])
    assert result["status"] == 500
    assert result["msg"] == "Document definition is different than " + MAIN_ID


# ------------------------------------------------------------ merge

@pytest.mark.parametrize("args, kwargs", [
    ((Person,), {}),
    ((Person, 1.0, 2.0, True, {"name": "a"}), {}),
    ((), {"document_class": Person, "start": 5, "end": None, "purge": True, "criteria": {}}),
])
def test_merge_does_nothing_and_reports_done(engine, make_engine, pair, args, kwargs):
    eng = make_engine(base=engine.BigqueryAppendOnlyEngine, _database={"": pair, "crm": pair})
    report = eng.merge(*args, **kwargs)
    assert report == {"state": "DONE"} and type(report) is dict
    report["state"] = "changed"
    assert eng.merge(Person) == {"state": "DONE"}
    assert pair[0].calls == [] and pair[1].calls == []
    with pytest.raises(TypeError):
        eng.merge()
