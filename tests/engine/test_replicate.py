"""replicate: a batch of change tasks in one append to the change-log table,
the recovery that creates or widens the tables, and the per-task results."""

from __future__ import annotations

import concurrent.futures
import datetime
import sys
import types as pytypes

import pytest
import qem_fields as qf
from google.api_core import exceptions
from google.cloud import bigquery
from google.cloud.bigquery_storage_v1 import types
from qem_dreb_proto import DrebProto
from qem_engine import Document

from engine_documents import ADDRESS, MAIN_ID, RESIDENTS, Resident
from harness.answers import refused_rows
from harness.bounds import without_bounds
from harness.rows import decode_rows, without_nulls
from harness.spies import Scripted, SpyQueryClient, SpyWriter
from qem_engine_bigquery.proto import DocToProto
from qem_engine_bigquery.schema import DocToSchema

LOG_ID = "p1.sales.people_rlog"
DIFFERS = "Document definition is different than " + LOG_ID
LOG_STREAM = "projects/p1/datasets/sales/tables/people_rlog/streams/_default"


class Person(Document):
    _collection_name = "people"
    _address = ADDRESS
    _key_fields = ["name"]
    name = qf.StringField()
    age = qf.IntField()


def columns(*names):
    return [bigquery.SchemaField(name, "STRING") for name in names]


def table(table_id, *names):
    return bigquery.Table(table_id, schema=columns(*names))


def log_table(*names):
    return table(LOG_ID, *names, "_ins", "_op")


def tasks(*ops):
    return [{"id": f"id-{i}", "op": op, "content": {"name": f"n{i}", "age": i}}
            for i, op in enumerate(ops)]


def frozen(monkeypatch, engine, *seconds):
    """The module's datetime answers these moments, one per `now()`."""
    moments = iter(seconds)

    class Frozen(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return datetime.datetime.fromtimestamp(next(moments), tz=datetime.timezone.utc)

    monkeypatch.setattr(engine, "datetime", Frozen)


@pytest.fixture
def serialized(engine, monkeypatch):
    """Records what the serialiser is given: the row list and, at the call,
    a copy of each row."""
    seen = []
    real = engine.DrebProto

    class Serializer:
        @staticmethod
        def serialize(rows, **kwargs):
            seen.append((rows, [dict(r) for r in rows], kwargs))
            return real.serialize(rows, **kwargs)

    monkeypatch.setattr(engine, "DrebProto", Serializer)
    return seen


def log_payload(rows):
    message_class = DocToProto.get_proto(Person, is_log_table=True)
    return DrebProto.serialize(rows, message_class=message_class)[1]


# ------------------------------------------------------------ the road of one batch

def test_a_batch_goes_out_in_one_append_to_the_change_log(engine, recorded, pair,
                                                          monkeypatch):
    log, Eng = recorded({"": pair, "crm": (SpyQueryClient(), SpyWriter())})
    frozen(monkeypatch, engine, 1.0, 2.0, 3.0)
    batch = tasks("I", "U", "D")
    Eng.replicate(Person, batch)
    assert [entry[0] for entry in log] == [
        "get_connection", "get_bq_table_id", "get_bq_table_id", "DocToProto.get_proto",
        "DrebProto.serialize", "_write_insert"]
    assert log[0][1:] == ((), {})
    assert log[1][1:] == ((Person,), {"is_log_table": False})
    assert log[2][1:] == ((Person,), {"is_log_table": True})
    assert log[3][1:] == ((Person,), {"is_log_table": True})
    rows = [dict(t["content"], _ins=s * 1_000_000, _op=t["op"]) for t, s in zip(batch, (1, 2, 3))]
    assert log[4][1] == (rows,) and list(log[4][2]) == ["message_class"]
    query_client, writer = pair
    (_, args, kwargs) = log[5]
    assert args[:2] == (writer, LOG_ID) and kwargs == {} and len(args) == 4
    assert args[2].DESCRIPTOR.full_name == log[4][2]["message_class"].DESCRIPTOR.full_name
    assert args[3] == log_payload(rows)
    assert query_client.calls == []  # no look-up when the first append works


def test_every_task_gets_a_result_in_order(eng):
    batch = tasks("I", "D", "U", "L") + [{"op": "I", "content": {}},
                                         {"id": None, "op": "X", "content": {}}]
    results = eng.replicate(Person, batch)
    assert results == [
        {"id": "id-0", "op": "I", "status": 200, "msg": ""},
        {"id": "id-1", "op": "D", "status": 200, "msg": ""},
        {"id": "id-2", "op": "U", "status": 200, "msg": ""},
        {"id": "id-3", "op": "L", "status": 200, "msg": ""},
        {"id": "", "op": "I", "status": 200, "msg": ""},
        {"id": None, "op": "X", "status": 200, "msg": ""},
    ]
    for result in results:
        assert list(result) == ["id", "op", "status", "msg"]
        assert type(result) is dict and type(result["status"]) is int
    assert all(result is not task for result, task in zip(results, batch))


def test_an_empty_batch_still_makes_one_append(eng, hook, serialized):
    assert eng.replicate(Person, []) == []
    ((rows, _, _),) = serialized
    assert rows == []
    (call,) = hook.calls
    assert call.args[1] == LOG_ID and list(call.args[3]) == []


def test_the_base_engine_reports_success_and_writes_nothing(engine, make_engine, pair):
    eng = make_engine(_database={"": pair})
    results = eng.replicate(Person, tasks("I", "D"))
    assert [(r["status"], r["msg"]) for r in results] == [(200, ""), (200, "")]
    assert pair[0].calls == [] and pair[1].calls == []


def test_parameters_are_named_as_declared(eng, hook):
    assert eng.replicate(document_class=Person, task_list=tasks("I"))[0]["status"] == 200
    with pytest.raises(TypeError):
        eng.replicate(Person)


# ------------------------------------------------------------ the change-log rows

@pytest.mark.parametrize("content, row", [
    ({"name": "a"}, {"name": "a", "_ins": 7_000_000, "_op": "U"}),
    # Present keys keep their place and take the new values.
    ({"_op": "old", "name": "a", "_ins": 1, "_unknown": {"x": 1}, "_id": "z"},
     {"_op": "U", "name": "a", "_ins": 7_000_000}),
])
def test_rows_are_stamped_copies_of_the_contents(engine, eng, serialized, monkeypatch, content,
                                                 row):
    frozen(monkeypatch, engine, 7.0)
    before = dict(content)
    task = {"id": "t", "op": "U", "content": content}
    eng.replicate(Person, [task])
    ((rows, at_call, _),) = serialized
    assert at_call == [row] and list(at_call[0]) == list(row)
    assert rows[0] is not content
    # The caller's task and content are as they were.
    assert content == before and list(content) == list(before)
    assert task == {"id": "t", "op": "U", "content": before}


def test_copies_are_shallow(eng, serialized):
    nested = {"city": "Oslo"}
    eng.replicate(Person, [{"op": "I", "content": {"home": nested}}])
    ((rows, _, _),) = serialized
    assert rows[0]["home"] is nested and nested == {"city": "Oslo"}


def test_the_insert_time_is_read_per_task_in_integer_microseconds(engine, eng, serialized,
                                                                  monkeypatch):
    # Half a second after a whole second ends in five and five zeros; a
    # reading that has not moved past the last stamp gives one past it.
    frozen(monkeypatch, engine, 1_700_000_000.5, 1_700_000_001.25, 1_700_000_001.25)
    eng.replicate(Person, tasks("I", "U", "D"))
    ((_, rows, _),) = serialized
    stamps = [row["_ins"] for row in rows]
    assert stamps == [1_700_000_000_500_000, 1_700_000_001_250_000, 1_700_000_001_250_001]
    assert all(type(s) is int for s in stamps)


def still_clock(monkeypatch, engine, seconds):
    """The module's datetime answers the same moment at every `now()`."""

    class Still(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return datetime.datetime.fromtimestamp(seconds, tz=datetime.timezone.utc)

    monkeypatch.setattr(engine, "datetime", Still)


def test_stamps_strictly_increase_while_the_clock_stands_or_goes_back(engine, eng, serialized,
                                                                      monkeypatch):
    still_clock(monkeypatch, engine, 1_700_000_000.0)
    eng.replicate(Person, tasks("I", "U", "U"))
    eng.replicate(Person, tasks("D"))
    # A clock set back does not take the stamps back either; one that moves
    # past them is read as it is.
    still_clock(monkeypatch, engine, 1_600_000_000.0)
    eng.replicate(Person, tasks("I"))
    still_clock(monkeypatch, engine, 1_700_000_001.0)
    eng.replicate(Person, tasks("I"))
    stamps = [row["_ins"] for _, rows, _ in serialized for row in rows]
    start = 1_700_000_000_000_000
    assert stamps == [start, start + 1, start + 2, start + 3, start + 4, start + 1_000_000]


def test_stamps_of_threads_are_all_different(engine, make_engine, monkeypatch):
    still_clock(monkeypatch, engine, 1_700_000_000.0)
    batches = []

    class Eng(make_engine()):
        @classmethod
        def get_connection(cls, document_class=None):
            return SpyQueryClient(), SpyWriter()

    def keep(rows, message_class):
        batches.append([row["_ins"] for row in rows])
        return [], []

    monkeypatch.setattr(engine, "DrebProto", pytypes.SimpleNamespace(serialize=keep))
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for _ in pool.map(lambda _: Eng.replicate(Person, tasks(*"IUUD")), range(40)):
            pass
    stamps = [s for batch in batches for s in batch]
    assert len(set(stamps)) == len(stamps) == 160
    assert all(batch == sorted(batch) for batch in batches)
    assert min(stamps) == 1_700_000_000_000_000


def test_each_table_keeps_its_stamps_in_its_own_units(engine, make_engine, pair, serialized,
                                                       monkeypatch):
    # One class counts microseconds (the default), the other milliseconds,
    # each into its own change log; the clock stands. A stamp of one table
    # never carries over into the other's units.
    class Note(Document):
        _collection_name = "notes"
        _address = {"project": "p1", "_dataset": "sales"}
        _key_fields = ["name"]
        name = qf.StringField()

    millis = dict(engine.BigqueryEngine.encoders)
    millis[qf.TimestampField] = lambda seconds: int(seconds * 1000)
    micro_eng = make_engine(name="MicroEngine", _database={"": pair})
    milli_eng = make_engine(name="MilliEngine", _database={"": pair}, encoders=millis)
    still_clock(monkeypatch, engine, 1_797_692_905.086371)
    micro_eng.replicate(Person, tasks("I"))
    milli_eng.replicate(Note, tasks("I", "U"))
    micro_eng.replicate(Person, tasks("U"))
    milli_eng.replicate(Note, tasks("D"))
    stamps = [[row["_ins"] for row in rows] for _, rows, _ in serialized]
    assert stamps == [[1_797_692_905_086_371], [1_797_692_905_086, 1_797_692_905_087],
                      [1_797_692_905_086_372], [1_797_692_905_088]]


def test_the_insert_time_goes_through_the_class_encoders(engine, make_engine, pair, serialized,
                                                         monkeypatch):
    frozen(monkeypatch, engine, 2.5)
    encoders = dict(engine.BigqueryEngine.encoders)
    encoders[qf.TimestampField] = lambda seconds: int(seconds * 10)
    eng = make_engine(_database={"": pair}, encoders=encoders)
    eng.replicate(Person, tasks("I"))
    ((_, rows, _),) = serialized
    assert rows[0]["_ins"] == 25


def test_the_real_clock_stamps_the_present(eng, serialized):
    import time

    before = int(time.time() * 1_000_000)
    eng.replicate(Person, tasks("I"))
    after = int(time.time() * 1_000_000)
    ((_, rows, _),) = serialized
    assert before <= rows[0]["_ins"] <= after


def test_a_one_pass_iterable_of_tasks_gives_its_rows_too(eng, serialized):
    batch = tasks("I", "U")
    results = eng.replicate(Person, (task for task in batch))
    ((_, rows, _),) = serialized
    assert [row["name"] for row in rows] == ["n0", "n1"]
    assert [r["id"] for r in results] == ["id-0", "id-1"]


@pytest.mark.parametrize("name", ["BigqueryStreamEngine", "BigqueryWriteEngine"])
def test_change_log_rows_decode_back_to_the_documents(engine, make_engine, pair, monkeypatch,
                                                      name):
    db_con, writer = pair
    writer.fallback("create_write_stream", types.WriteStream(name="projects/p1/s"))
    frozen(monkeypatch, engine, 10.0, 11.5, 12.000001)
    eng = make_engine(base=getattr(engine, name), _database={"": pair})
    batch = [{"id": str(i), "op": op, "content": dict(doc, _id="x", _unknown={"kept": "out"})}
             for i, (op, doc) in enumerate(zip("IUD", RESIDENTS))]
    assert [r["status"] for r in eng.replicate(Resident, batch)] == [200] * 3
    (request,) = writer.requests
    assert decode_rows(request) == [
        dict(without_nulls(doc), _ins=stamp, _op=op)
        for doc, stamp, op in zip(RESIDENTS, (10_000_000, 11_500_000, 12_000_001), "IUD")]
    assert request.proto_rows.writer_schema.proto_descriptor.name == (
        DocToProto.get_proto(Resident, is_log_table=True).DESCRIPTOR.name)
    if name == "BigqueryStreamEngine":
        assert request.write_stream == LOG_STREAM.replace("people", "residents")
    else:
        (stream,) = writer.calls_of("create_write_stream")
        assert stream.kwargs["parent"] == "projects/p1/datasets/sales/tables/residents_rlog"
    assert db_con.calls == []


# ------------------------------------------------------------ errors before the append

class Recording(dict):
    copies = 0

    def copy(self):
        Recording.copies += 1
        return dict(self)


@pytest.mark.parametrize("broken, error, copies", [
    # Found while the results are started, before any copy.
    ({"id": "x", "content": {}}, KeyError, 0),
    ("not a mapping", AttributeError, 0),
    # Found while the rows are made.
    ({"id": "x", "op": "I"}, KeyError, 1),
    ({"id": "x", "op": "I", "content": 3}, AttributeError, 1),
])
def test_a_broken_task_fails_the_call_before_any_append(eng, hook, broken, error, copies):
    Recording.copies = 0
    good = {"id": "g", "op": "I", "content": Recording(name="g")}
    with pytest.raises(error):
        eng.replicate(Person, [good, broken])
    assert hook.calls == []
    assert Recording.copies == copies


@pytest.mark.parametrize("breakage", ["serializer", "pair", "encoder"])
def test_errors_outside_the_append_propagate(engine, make_engine, pair, hook, monkeypatch,
                                             breakage):
    attrs = {"_database": {"": pair}}
    if breakage == "serializer":
        def serialize(rows, **kwargs):
            raise TypeError("field 'age': str value does not fit")

        monkeypatch.setattr(engine, "DrebProto", pytypes.SimpleNamespace(serialize=serialize))
        error = TypeError
    elif breakage == "pair":
        attrs["_database"] = {"": (pair[0],)}
        error = ValueError
    else:
        attrs["encoders"] = {}
        error = KeyError
    eng = make_engine(**attrs)
    with pytest.raises(error):
        eng.replicate(Person, tasks("I"))
    assert pair[1].calls == []


# ------------------------------------------------------------ the recovery

@pytest.mark.parametrize("live_log, live_main, actions, made, count, reason", [
    # Both tables missing: the change log first, then the main table.
    (None, None, ["get_table", "create_table", "get_table", "create_table"],
     [((Person,), {"is_log_table": True}), ((Person,), {})], 120, "Table not yet created"),
    (None, ("name", "age"), ["get_table", "create_table", "get_table"],
     [((Person,), {"is_log_table": True})], 120, "Table not yet created"),
    # The change log lacks a column, or has just the same: both widened.
    (("name",), ("name",), ["get_table", "update_table", "get_table", "update_table"], [],
     120, "Field not yet added"),
    (("age", "name"), ("name", "age"), ["get_table", "update_table", "get_table", "update_table"],
     [], 120, "Field not yet added"),
    # The change log is wider: nothing changes.
    (("name", "age", "extra"), None, ["get_table"], [], 6, "Standard Retry"),
])
def test_recovery_brings_the_tables_into_shape_then_retries(
        spied_retry, hook, first_failure, retry, pair, created, live_log, live_main, actions, made,
        count, reason):
    db_con, writer = pair
    first_failure()
    log_info = log_table(*live_log) if live_log is not None else None
    main_info = table(MAIN_ID, *live_main) if live_main is not None else None
    db_con.script("get_table", log_info or exceptions.NotFound("no log"),
                  main_info or exceptions.NotFound("no main"))
    batch = tasks("I", "D")

    results = spied_retry.replicate(Person, batch)

    assert [r["status"] for r in results] == [200, 200] and {r["msg"] for r in results} == {""}
    assert [c.name for c in db_con.calls] == actions
    assert [c.args[0] for c in db_con.calls_of("get_table")] == [LOG_ID, MAIN_ID][
        :len(db_con.calls_of("get_table"))]
    assert created == made
    if made:
        assert db_con.calls_of("create_table")[0].args[0].table_id == "people_rlog"
    if reason == "Field not yet added":
        log_update, main_update = db_con.calls_of("update_table")
        assert log_update.args == (log_info, ["schema"]) and without_bounds(log_update) == {}
        assert main_update.args == (main_info, ["schema"])
        assert log_info.schema == DocToSchema.get_schema_bq(Person, is_log_table=True)
        assert main_info.schema == DocToSchema.get_schema_bq(Person)
    elif log_info is not None:
        assert [f.name for f in log_info.schema] == list(live_log) + ["_ins", "_op"]
    (call,) = retry.calls
    message_class, payload = hook.calls[0].args[2:]
    assert call.args == (writer, count, reason, LOG_ID, message_class, payload)
    assert call.kwargs == {} and len(hook.calls) == 1


def test_widening_replaces_the_main_schema_without_comparing_it(spied_retry, first_failure, db_con):
    # The main table's own columns are not looked at: it takes the document's.
    first_failure()
    main_info = table(MAIN_ID, "other", "more")
    db_con.script("get_table", log_table("name"), main_info)
    spied_retry.replicate(Person, tasks("I"))
    assert main_info.schema == DocToSchema.get_schema_bq(Person)


def test_widening_makes_a_main_table_gone_missing(spied_retry, first_failure, retry, db_con,
                                                  created):
    # The change log is widened; its main table is made with the document's
    # columns rather than the batch failing halfway through widening.
    first_failure()
    log_info = log_table("name")
    db_con.script("get_table", log_info, exceptions.NotFound("no main"))
    results = spied_retry.replicate(Person, tasks("I", "U"))
    assert [(r["status"], r["msg"]) for r in results] == [(200, ""), (200, "")]
    assert [c.name for c in db_con.calls] == ["get_table", "update_table", "get_table",
                                               "create_table"]
    assert created == [((Person,), {})]
    (create,) = db_con.calls_of("create_table")
    assert create.args[0].table_id == "people"
    assert create.args[0].schema == DocToSchema.get_schema_bq(Person)
    assert log_info.schema == DocToSchema.get_schema_bq(Person, is_log_table=True)
    assert [c.args[1:3] for c in retry.calls] == [(120, "Field not yet added")]


def test_a_change_log_that_no_longer_fits_is_reported_400(spied_retry, hook, first_failure, retry,
                                                          db_con, capsys):
    first_failure()
    log_info = log_table("name", "other")
    db_con.script("get_table", log_info)
    results = spied_retry.replicate(Person, tasks("I", "D", "U"))
    assert results == [{"id": f"id-{i}", "op": op, "status": 400, "msg": DIFFERS}
                       for i, op in enumerate("IDU")]
    assert retry.calls == [] and len(hook.calls) == 1
    assert [c.name for c in db_con.calls] == ["get_table"]
    assert [f.name for f in log_info.schema] == ["name", "other", "_ins", "_op"]
    assert capsys.readouterr().out == ""
    assert sys.exc_info() == (None, None, None)


def test_the_400_message_names_the_change_log_ids_text(make_engine, pair):
    class Eng(make_engine()):
        _database = {"": pair}

        @classmethod
        def _write_insert(cls, *args, **kwargs):
            raise ValueError("refused")

        @classmethod
        def get_bq_table_id(cls, document_class, is_log_table=False):
            return 404 if is_log_table else 200

    pair[0].script("get_table", log_table("other"))
    (result,) = Eng.replicate(Person, tasks("I"))
    assert result["msg"] == "Document definition is different than 404"


@pytest.mark.parametrize("live", [None, ("name",), ("name", "age", "extra")])
@pytest.mark.parametrize("done", [False, 0, None])
def test_spent_retries_report_500_with_the_first_errors_text(spied_retry, first_failure, retry,
                                                             db_con, live, done):
    first_failure(exceptions.NotFound("first append: table gone"))
    db_con.script("get_table", log_table(*live) if live else exceptions.NotFound("no log"),
                  table(MAIN_ID, "name"))
    retry.script("_insert_retry", done)
    results = spied_retry.replicate(Person, tasks("I", "U"))
    assert [(r["status"], r["msg"]) for r in results] == [
        (500, "404 first append: table gone")] * 2
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize("error", [ValueError("not a table problem"), RuntimeError("odd"),
                                   exceptions.ServiceUnavailable("down")])
def test_any_error_of_the_first_append_starts_the_recovery(spied_retry, first_failure, retry,
                                                           db_con, error):
    first_failure(error)
    db_con.script("get_table", log_table("name", "age", "extra"))
    assert spied_retry.replicate(Person, tasks("I"))[0]["status"] == 200
    assert len(retry.calls) == 1


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3),
                                   type("Stop", (BaseException,), {})()])
def test_an_exception_outside_exception_skips_the_recovery(spied_retry, first_failure, retry,
                                                           db_con, error):
    first_failure(error)
    with pytest.raises(BaseException) as raised:
        spied_retry.replicate(Person, tasks("I"))
    assert raised.value is error
    assert db_con.calls == [] and retry.calls == []


def test_the_recovery_runs_while_the_first_error_is_handled(spied_retry, first_failure, db_con):
    first = first_failure()
    handled = []
    db_con.script("get_table", Scripted(
        lambda *args, **kwargs: handled.append(sys.exc_info()[1])
        or log_table("name", "age", "extra")))
    spied_retry.replicate(Person, tasks("I"))
    assert handled == [first]
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize("breakage, calls_made", [
    ("log look-up", ["get_table"]),
    ("log creation", ["get_table", "create_table"]),
    ("main look-up", ["get_table", "create_table", "get_table"]),
    ("main creation", ["get_table", "create_table", "get_table", "create_table"]),
    ("log update", ["get_table", "update_table"]),
    # The change log keeps its new schema when the main table's update fails.
    ("main update", ["get_table", "update_table", "get_table", "update_table"]),
    ("retry", ["get_table"]),
])
def test_errors_inside_the_recovery_carry_the_first_error_as_context(
        spied_retry, first_failure, retry, db_con, breakage, calls_made):
    first = first_failure()
    late = exceptions.Forbidden("late failure")
    missing = exceptions.NotFound("missing")
    log_info = log_table("name")
    script = {
        "log look-up": {"get_table": [late]},
        "log creation": {"get_table": [missing], "create_table": [late]},
        "main look-up": {"get_table": [missing, late]},
        "main creation": {"get_table": [missing, missing], "create_table": [None, late]},
        "log update": {"get_table": [log_info], "update_table": [late]},
        "main update": {"get_table": [log_info, table(MAIN_ID, "name")],
                        "update_table": [None, late]},
        "retry": {"get_table": [log_table("name", "age", "extra")]},
    }[breakage]
    for name, outcomes in script.items():
        db_con.script(name, *outcomes)
    if breakage == "retry":
        retry.script("_insert_retry", late)
    with pytest.raises(exceptions.Forbidden) as raised:
        spied_retry.replicate(Person, tasks("I"))
    assert raised.value is late and late.__context__ is first
    assert [c.name for c in db_con.calls] == calls_made
    assert len(retry.calls) == (1 if breakage == "retry" else 0)
    if breakage == "main update":
        assert log_info.schema == DocToSchema.get_schema_bq(Person, is_log_table=True)


def test_errors_raised_in_c_inside_the_recovery_are_chained_too(spied_retry, first_failure, db_con):
    first = first_failure()
    db_con.script("get_table", pytypes.SimpleNamespace())  # a table object without a schema
    with pytest.raises(AttributeError) as raised:
        spied_retry.replicate(Person, tasks("I"))
    assert raised.value.__context__ is first


# ------------------------------------------------------------ through the real retry and hooks

@pytest.mark.parametrize("live, count, reason", [
    (None, 120, "Table not yet created"),
    (("name",), 120, "Field not yet added"),
    (("name", "age", "extra"), 6, "Standard Retry"),
])
def test_retries_run_out_then_500(engine, make_engine, pair, fake_clock, capsys, live, count,
                                  reason):
    db_con, writer = pair
    writer.script("append_rows", exceptions.NotFound("first"),
                  *[exceptions.NotFound(f"again {i}") for i in range(count)])
    db_con.script("get_table", log_table(*live) if live else exceptions.NotFound("no log"),
                  table(MAIN_ID, "name"))
    eng = make_engine(base=engine.BigqueryStreamEngine, _database={"": pair})
    results = eng.replicate(Person, tasks("I", "D"))
    assert [(r["status"], r["msg"]) for r in results] == [(500, "404 first")] * 2
    assert fake_clock.sleeps == [1] * count
    assert capsys.readouterr().out.splitlines() == [f"{reason}, wait 1 second"] * count
    appends = writer.calls_of("append_rows")
    assert len(appends) == count + 1
    # Every attempt sends the same batch to the change log.
    assert len({r.write_stream for r in writer.requests}) == 1
    assert writer.requests[0].write_stream == LOG_STREAM
    assert len({bytes(r.proto_rows.rows._pb.SerializeToString()) for r in writer.requests}) == 1


def test_an_error_reported_in_the_response_widens_both_tables_and_retries(
        engine, make_engine, pair, fake_clock, capsys):
    # The service refuses a field that the change log lacks inside the
    # append's response, not by failing the call.
    db_con, writer = pair
    refused = types.AppendRowsResponse(
        error={"code": 3, "message": "Input schema has more fields than BigQuery schema"})
    writer.script("append_rows", [refused], [refused])
    log_info, main_info = log_table("name"), table(MAIN_ID, "name")
    db_con.script("get_table", log_info, main_info)
    eng = make_engine(base=engine.BigqueryStreamEngine, _database={"": pair})
    results = eng.replicate(Person, [{"id": "a", "op": "I", "content": {"name": "n", "age": 7}}])
    assert results == [{"id": "a", "op": "I", "status": 200, "msg": ""}]
    assert [c.name for c in db_con.calls] == ["get_table", "update_table", "get_table",
                                               "update_table"]
    assert [f.name for f in log_info.schema] == ["name", "age", "_ins", "_op"]
    assert [f.name for f in main_info.schema] == ["name", "age"]
    assert len(writer.requests) == 3 and fake_clock.sleeps == [1, 1]
    assert capsys.readouterr().out.splitlines() == ["Field not yet added, wait 1 second"]


@pytest.mark.parametrize("live_log, live_main", [
    (("name", "age"), ("name", "age")),  # the tables fit: widened alike, one retry
    (None, None),  # the tables are made first
    (("name", "age", "extra"), ("name", "age")),  # the change log is wider
])
def test_refused_rows_are_reported_500_after_one_wait(engine, make_engine, pair, fake_clock,
                                                      capsys, live_log, live_main):
    # The service's answer: the rows come with an INVALID_ARGUMENT status.
    # No retry changes a row's data; the retry lets the refusal through and
    # replicate reports it for every task, as it reports any failed write.
    db_con, writer = pair
    writer.fallback("append_rows", [refused_rows((1, "bad age"))])
    db_con.script("get_table", log_table(*live_log) if live_log else exceptions.NotFound("no"),
                  table(MAIN_ID, *live_main) if live_main else exceptions.NotFound("no"))
    eng = make_engine(base=engine.BigqueryStreamEngine, _database={"": pair})
    results = eng.replicate(Person, tasks("I", "U"))
    assert [(r["id"], r["status"]) for r in results] == [("id-0", 500), ("id-1", 500)]
    assert {r["msg"] for r in results} == {results[0]["msg"]}
    assert results[0]["msg"].startswith("400 row 1: bad age; Errors found while processing rows")
    assert len(writer.requests) == 2 and fake_clock.sleeps == [1]
    assert capsys.readouterr().out == ""


def test_an_in_band_error_with_no_fit_is_reported_400(engine, make_engine, pair, fake_clock):
    db_con, writer = pair
    refused = types.AppendRowsResponse(error={"code": 3, "message": "field age: wrong type"})
    writer.script("append_rows", [refused])
    db_con.script("get_table", log_table("name", "other"))
    eng = make_engine(base=engine.BigqueryStreamEngine, _database={"": pair})
    (result,) = eng.replicate(Person, tasks("I"))
    assert (result["status"], result["msg"]) == (400, DIFFERS)
    assert len(writer.requests) == 1 and fake_clock.sleeps == []
