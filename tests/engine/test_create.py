"""create: one document through the write hook, and the recovery that
creates or widens its table and retries."""

from __future__ import annotations

import sys
import types as pytypes
import uuid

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
from harness.spies import Scripted
from qem_engine_bigquery.proto import DocToProto
from qem_engine_bigquery.schema import DocToSchema


class Person(Document):
    _collection_name = "people"
    _address = ADDRESS
    name = qf.StringField()
    age = qf.IntField()


def columns(*names):
    return [bigquery.SchemaField(name, "STRING") for name in names]


def table(*names):
    return bigquery.Table(MAIN_ID, schema=columns(*names))


def expected_payload(content):
    return DrebProto.serialize(content, message_class=DocToProto.get_proto(Person))[1]


# ------------------------------------------------------------ the road of one write

def test_a_write_that_succeeds_calls_in_order(recorded, pair):
    log, Eng = recorded({"": pair})
    content = {"name": "ada", "age": 36}
    assert Eng.create(Person, content, "id-1") == "id-1"
    message_class = DocToProto.get_proto(Person)
    assert [entry[0] for entry in log] == [
        "get_connection", "get_bq_table_id", "DocToProto.get_proto", "DrebProto.serialize",
        "_write_insert"]
    assert log[0][1:] == ((), {})
    assert log[1][1:] == ((Person,), {"is_log_table": False})
    assert log[2][1:] == ((Person,), {})
    assert log[3][1] == (content,) and log[3][1][0] is content
    assert list(log[3][2]) == ["message_class"]
    assert log[3][2]["message_class"].DESCRIPTOR.full_name == message_class.DESCRIPTOR.full_name
    query_client, writer = pair
    assert log[4][1][:2] == (writer, MAIN_ID) and log[4][2] == {}
    assert log[4][1][3] == expected_payload(content)
    assert query_client.calls == []  # no look-up when the first append works


@pytest.mark.parametrize("doc_id", ["given-id", ""])
def test_a_given_id_is_returned_unchanged(eng, doc_id):
    assert eng.create(Person, {"name": "x"}, doc_id) is doc_id
    assert eng.create(document_class=Person, db_content={}, doc_id=doc_id) is doc_id


def test_without_an_id_a_new_uuid4_text(eng):
    first, second = eng.create(Person, {}), eng.create(Person, {}, None)
    for text in (first, second):
        assert isinstance(text, str) and len(text) == 36
        assert str(uuid.UUID(text)) == text and uuid.UUID(text).version == 4
    assert first != second


def test_the_uuid_comes_from_the_module_at_call_time(engine, eng, monkeypatch):
    fixed = uuid.UUID("12345678-1234-4234-8234-123456789abc")
    monkeypatch.setattr(engine, "uuid", pytypes.SimpleNamespace(uuid4=lambda: fixed))
    assert eng.create(Person, {}) == "12345678-1234-4234-8234-123456789abc"


def test_the_base_engine_writes_nothing_and_never_recovers(engine, make_engine, pair):
    eng = make_engine(_database={"": pair})
    assert eng.create(Person, {"name": "x"}, "id") == "id"
    assert pair[0].calls == [] and pair[1].calls == []


@pytest.mark.parametrize("content", [
    {"_unknown": {"x": 1}, "_id": "abc", "name": "ada"},
    {"_id": None, "name": "ada"},
    {"name": "ada"},
])
def test_the_callers_mapping_loses_unknown_and_id(engine, eng, hook, monkeypatch, content):
    seen = []
    real = engine.DrebProto

    class Serializer:
        @staticmethod
        def serialize(rows, **kwargs):
            seen.append((rows, dict(rows)))
            return real.serialize(rows, **kwargs)

    monkeypatch.setattr(engine, "DrebProto", Serializer)
    eng.create(Person, content)
    assert content == {"name": "ada"}
    (rows, at_call), = seen
    assert rows is content and at_call == {"name": "ada"}


@pytest.mark.parametrize("breakage, error", [
    ("serializer", TypeError), ("recovery", TypeError), ("look-up", exceptions.Forbidden)])
def test_the_keys_are_gone_also_when_the_call_fails(engine, eng, first_failure, db_con, monkeypatch,
                                                     breakage, error):
    if breakage == "serializer":
        def serialize(rows, **kwargs):
            raise TypeError("field 'age': str value does not fit")

        monkeypatch.setattr(engine, "DrebProto", pytypes.SimpleNamespace(serialize=serialize))
    elif breakage == "recovery":
        first_failure()
        db_con.script("get_table", table("name", "other"))
    else:
        first_failure()
        db_con.script("get_table", exceptions.Forbidden("no look-up"))
    content = {"_unknown": 1, "_id": 2, "name": "ada"}
    with pytest.raises(error):
        eng.create(Person, content)
    assert content == {"name": "ada"}


@pytest.mark.parametrize("answer", [("only one",), (1, 2, 3), None])
def test_a_serializer_result_that_is_no_pair_fails_before_any_append(engine, eng, hook,
                                                                      monkeypatch, answer):
    monkeypatch.setattr(engine, "DrebProto", pytypes.SimpleNamespace(
        serialize=lambda rows, message_class: answer))
    with pytest.raises((ValueError, TypeError), match="unpack"):
        eng.create(Person, {})
    assert hook.calls == []


# ------------------------------------------------------------ the recovery table

@pytest.mark.parametrize("live, actions, count, reason", [
    (None, ["get_table", "create_table"], 120, "Table not yet created"),
    (("name",), ["get_table", "update_table"], 120, "Field not yet added"),
    (("age", "name"), ["get_table", "update_table"], 120, "Field not yet added"),  # equal sets
    (("name", "age", "extra"), ["get_table"], 6, "Standard Retry"),
])
def test_recovery_brings_the_table_into_shape_then_retries(
        spied_retry, hook, first_failure, retry, pair, created, live, actions, count, reason):
    db_con, writer = pair
    first_failure()
    live_table = table(*live) if live else None
    db_con.script("get_table", live_table if live else exceptions.NotFound("no table"))
    content = {"name": "ada", "age": 3}

    assert spied_retry.create(Person, content, "id") == "id"

    assert [c.name for c in db_con.calls] == actions
    assert db_con.calls[0].args == (MAIN_ID,)
    assert created == ([((Person,), {})] if live is None else [])
    if "update_table" in actions:
        update = db_con.calls[1]
        assert update.args[0] is live_table and update.args[1] == ["schema"]
        assert live_table.schema == DocToSchema.get_schema_bq(Person)
    elif live is not None:
        assert [f.name for f in live_table.schema] == list(live)  # left untouched
    (call,) = retry.calls
    message_class = hook.calls[0].args[2]
    assert call.args == (writer, count, reason, MAIN_ID, message_class, expected_payload(content))
    assert call.kwargs == {}
    assert len(hook.calls) == 1


def test_a_missing_table_is_created_with_the_documents_columns(spied_retry, first_failure, db_con):
    first_failure()
    db_con.script("get_table", exceptions.NotFound("no table"))
    spied_retry.create(Person, {})
    (create,) = db_con.calls_of("create_table")
    assert without_bounds(create) == {"exists_ok": True}
    assert create.args[0].table_id == "people"
    assert create.args[0].schema == DocToSchema.get_schema_bq(Person)


def test_a_table_that_no_longer_fits_is_a_type_error(spied_retry, hook, first_failure, retry,
                                                     db_con, capsys):
    first = first_failure()
    live_table = table("name", "other")
    db_con.script("get_table", live_table)
    with pytest.raises(TypeError) as raised:
        spied_retry.create(Person, {"name": "ada"})
    assert str(raised.value) == "Document definition is different than " + MAIN_ID
    assert type(raised.value) is TypeError
    assert raised.value.__context__ is first
    assert len(hook.calls) == 1 and retry.calls == []
    assert [c.name for c in db_con.calls] == ["get_table"]
    assert [f.name for f in live_table.schema] == ["name", "other"]
    assert capsys.readouterr().out == ""


def test_the_message_names_the_table_ids_text(engine, make_engine, pair, hook):
    class Eng(make_engine()):
        _database = {"": pair}

        @classmethod
        def _write_insert(cls, *args, **kwargs):
            raise ValueError("refused")

        @classmethod
        def get_bq_table_id(cls, *args, **kwargs):
            return 404

    pair[0].script("get_table", table("other"))
    with pytest.raises(TypeError, match="^Document definition is different than 404$"):
        Eng.create(Person, {})


@pytest.mark.parametrize("live", [None, ("name",), ("name", "age", "extra")])
@pytest.mark.parametrize("done", [False, 0, None])
def test_when_the_retries_fail_the_first_error_is_raised_again(
        spied_retry, first_failure, retry, db_con, live, done):
    first = first_failure()
    db_con.script("get_table", table(*live) if live else exceptions.NotFound("no table"))
    retry.script("_insert_retry", done)
    with pytest.raises(exceptions.InvalidArgument) as raised:
        spied_retry.create(Person, {}, "id")
    assert raised.value is first
    assert raised.value.__context__ is None


@pytest.mark.parametrize("done", [True, 1, "yes"])
def test_a_retry_that_succeeds_drops_the_first_error(spied_retry, first_failure, retry, db_con,
                                                     done):
    first_failure()
    db_con.script("get_table", table("name", "age"))
    retry.script("_insert_retry", done)
    assert spied_retry.create(Person, {}, "id") == "id"
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize("error", [ValueError("not a table problem"), RuntimeError("odd"),
                                   exceptions.ServiceUnavailable("down")])
def test_any_error_of_the_first_append_starts_the_recovery(spied_retry, first_failure, retry,
                                                           db_con, error):
    first_failure(error)
    db_con.script("get_table", table("name", "age", "extra"))
    assert spied_retry.create(Person, {}, "id") == "id"
    assert len(retry.calls) == 1


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3),
                                   type("Stop", (BaseException,), {})()])
def test_an_exception_outside_exception_skips_the_recovery(spied_retry, first_failure, retry,
                                                           db_con, error):
    first_failure(error)
    with pytest.raises(BaseException) as raised:
        spied_retry.create(Person, {})
    assert raised.value is error
    assert db_con.calls == [] and retry.calls == []


# ------------------------------------------------------------ errors inside the recovery

def test_the_recovery_runs_while_the_first_error_is_handled(spied_retry, first_failure, db_con):
    first = first_failure()
    handled = []
    db_con.script("get_table", Scripted(
        lambda *args, **kwargs: handled.append(sys.exc_info()[1]) or table("name", "age", "extra")))
    spied_retry.create(Person, {})
    assert handled == [first]
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize("breakage, calls_made", [
    ("get_table", ["get_table"]),
    ("create_table", ["get_table", "create_table"]),
    ("update_table", ["get_table", "update_table"]),
    ("retry", ["get_table", "update_table"]),
])
def test_errors_inside_the_recovery_carry_the_first_error_as_context(
        spied_retry, first_failure, retry, db_con, breakage, calls_made):
    first = first_failure()
    late = exceptions.Forbidden("late failure")
    if breakage == "get_table":
        db_con.script("get_table", late)
    elif breakage == "create_table":
        db_con.script("get_table", exceptions.NotFound("no table"))
        db_con.script("create_table", late)
    else:
        db_con.script("get_table", table("name"))
        if breakage == "update_table":
            db_con.script("update_table", late)
        else:
            retry.script("_insert_retry", late)
    with pytest.raises(exceptions.Forbidden) as raised:
        spied_retry.create(Person, {})
    assert raised.value is late and late.__context__ is first
    assert [c.name for c in db_con.calls] == calls_made
    # A failing table update means no retry.
    assert len(retry.calls) == (1 if breakage == "retry" else 0)


def test_errors_raised_in_c_inside_the_recovery_are_chained_too(spied_retry, first_failure, db_con):
    first = first_failure()
    db_con.script("get_table", pytypes.SimpleNamespace())  # a table object without a schema
    with pytest.raises(AttributeError) as raised:
        spied_retry.create(Person, {})
    assert raised.value.__context__ is first


def test_a_recovery_inside_a_generator_leaves_no_handled_error_behind(spied_retry, first_failure,
                                                                     db_con):
    # The recovery handles the first error as an except block would; at its
    # end the generator's own state is restored, not the caller's error.
    first_failure()
    db_con.script("get_table", exceptions.NotFound("no table"))

    def writes():
        spied_retry.create(Person, {})
        yield
        yield sys.exc_info()[1]

    try:
        raise KeyError("the caller's")
    except KeyError:
        run = writes()
        next(run)
    assert next(run) is None


def test_a_second_value_error_on_the_first_retry_propagates(eng, hook, db_con, fake_clock,
                                                            capsys):
    first = ValueError("first")
    second = ValueError("second")
    hook.script("_write_insert", first, second)
    db_con.script("get_table", table("name", "age"))
    with pytest.raises(ValueError) as raised:
        eng.create(Person, {})
    assert raised.value is second and second.__context__ is first
    assert [c.name for c in db_con.calls] == ["get_table", "update_table"]
    assert fake_clock.sleeps == [1] and len(hook.calls) == 2
    assert capsys.readouterr().out == ""


# ------------------------------------------------------------ through the real retry and hooks

@pytest.mark.parametrize("live, count, reason", [
    (None, 120, "Table not yet created"),
    (("name",), 120, "Field not yet added"),
    (("name", "age", "extra"), 6, "Standard Retry"),
])
def test_retries_run_out_then_the_first_error(engine, make_engine, pair, fake_clock, capsys,
                                              live, count, reason):
    db_con, writer = pair
    first = exceptions.NotFound("first")
    writer.script("append_rows", first, *[exceptions.NotFound(f"again {i}") for i in range(count)])
    db_con.script("get_table", table(*live) if live else exceptions.NotFound("no table"))
    eng = make_engine(base=engine.BigqueryStreamEngine, _database={"": pair})
    with pytest.raises(exceptions.NotFound) as raised:
        eng.create(Person, {"name": "ada"})
    assert raised.value is first
    assert fake_clock.sleeps == [1] * count
    assert capsys.readouterr().out.splitlines() == [f"{reason}, wait 1 second"] * count
    assert len(writer.calls_of("append_rows")) == count + 1


def test_an_error_reported_in_the_response_widens_the_table_and_retries(
        engine, make_engine, pair, fake_clock, capsys):
    # The service refuses a field that the table lacks inside the response
    # of the append, not by failing the call.
    db_con, writer = pair
    refused = types.AppendRowsResponse(
        error={"code": 3, "message": "Input schema has more fields than BigQuery schema"})
    writer.script("append_rows", [refused], [refused])
    live_table = table("name")
    db_con.script("get_table", live_table)
    eng = make_engine(base=engine.BigqueryStreamEngine, _database={"": pair})
    assert eng.create(Person, {"name": "ada", "age": 7}, "id") == "id"
    assert [c.name for c in db_con.calls] == ["get_table", "update_table"]
    assert [f.name for f in live_table.schema] == ["name", "age"]
    assert len(writer.requests) == 3 and fake_clock.sleeps == [1, 1]
    assert capsys.readouterr().out.splitlines() == ["Field not yet added, wait 1 second"]


def refused():
    # As the service answers: the rows come with an INVALID_ARGUMENT status.
    return refused_rows((0, "Field name is REQUIRED but is NULL"))


@pytest.mark.parametrize("name", ["BigqueryStreamEngine", "BigqueryWriteEngine"])
def test_refused_rows_fail_create_after_one_wait(engine, make_engine, pair, fake_clock, capsys,
                                                 name):
    # No retry changes a row's data: the recovery's first retry fails with
    # the same refusal, which the retry does not repeat.
    db_con, writer = pair
    writer.fallback("append_rows", [refused()])
    writer.fallback("create_write_stream", types.WriteStream(name=f"{MAIN_ID}/streams/s"))
    db_con.script("get_table", table("name", "age"))
    eng = make_engine(base=getattr(engine, name), _database={"": pair})
    with pytest.raises(exceptions.BadRequest, match="row 0: Field name is REQUIRED") as raised:
        eng.create(Person, {"age": 7})
    assert not isinstance(raised.value, exceptions.InvalidArgument)
    assert isinstance(raised.value.__context__, exceptions.BadRequest)
    assert raised.value.response.row_errors[0].index == 0
    assert [c.name for c in db_con.calls] == ["get_table", "update_table"]
    assert len(writer.calls_of("append_rows")) == 2 and fake_clock.sleeps == [1]
    assert capsys.readouterr().out == ""


# ------------------------------------------------------------ rows as the service reads them

@pytest.mark.parametrize("name, streams", [("BigqueryStreamEngine", 0), ("BigqueryWriteEngine", 1)])
@pytest.mark.parametrize("content", RESIDENTS)
def test_rows_from_create_decode_back_to_the_document(engine, make_engine, pair, name, streams,
                                                     content):
    db_con, writer = pair
    writer.fallback("create_write_stream", types.WriteStream(name="projects/p1/s"))
    eng = make_engine(base=getattr(engine, name), _database={"": pair})
    document = dict(content, _id="r1", _unknown={"kept": "out"})
    eng.create(Resident, document)
    (request,) = writer.requests
    assert decode_rows(request) == [without_nulls(content)]
    assert len(writer.calls_of("create_write_stream")) == streams
    # create sends no offset of its own: a committed stream starts at 0.
    if streams:
        assert "offset" in request and request.offset == 0
    else:
        assert "offset" not in request
    assert db_con.calls == []
