"""Every call on a writer client is bounded by the engine module's
WRITE_TIMEOUT, read at call time: against a write service that takes each
request and never answers, create and replicate end with DeadlineExceeded
instead of blocking."""

from __future__ import annotations

import asyncio
import math
import time

import grpc
import pytest
import requests
import qem_fields as qf
from google.api_core import exceptions
from google.cloud import bigquery
from google.cloud.bigquery_storage_v1 import types
from qem_engine import Document

from harness.answers import down_write_client, mute_endpoint, query_client_at
from harness.bounds import table_call_bounded
from harness.silent_write import silent_write_client
from harness.spies import SpyAsyncWriter, SpyQueryClient, SpyWriter
from qem_engine_bigquery.proto import DocToProto
from qem_engine_bigquery.schema import DocToSchema

TABLE_ID = "p1.sales.people"
SHORT = 0.1


@pytest.fixture
def short_timeout(engine, monkeypatch):
    monkeypatch.setattr(engine, "WRITE_TIMEOUT", SHORT)


class Person(Document):
    _collection_name = "people"
    _address = {"project": "p1", "_dataset": "sales"}
    _key_fields = ["name"]
    name = qf.StringField()
    age = qf.IntField()


@pytest.fixture
def silent_writer():
    with silent_write_client() as writer:
        yield writer


def query_client(*tables):
    """The query client of the recovery: the tables exist with the
    document's columns."""
    return SpyQueryClient().script("get_table", *tables)


def main_table():
    return bigquery.Table(TABLE_ID, schema=DocToSchema.get_schema_bq(Person))


def log_table():
    return bigquery.Table(TABLE_ID + "_rlog",
                          schema=DocToSchema.get_schema_bq(Person, is_log_table=True))


STRATEGIES = [("BigqueryStreamEngine", "AppendRows"),
              ("BigqueryWriteEngine", "CreateWriteStream"),
              ("BigqueryBatchEngine", "CreateWriteStream")]


@pytest.mark.parametrize("name, stalled", STRATEGIES)
def test_create_against_a_silent_service_ends_with_deadline_exceeded(
        engine, make_engine, silent_writer, short_timeout, fake_clock, capsys, name, stalled):
    eng = make_engine(base=getattr(engine, name),
                      _database={"": (query_client(main_table()), silent_writer)})
    with pytest.raises(exceptions.DeadlineExceeded):
        eng.create(Person, {"name": "ada", "age": 36})
    # The first write ran out, the recovery found the table and retried
    # once; that attempt ran out too and is not repeated.
    assert silent_writer.called == [stalled, stalled]
    assert fake_clock.sleeps == [1] and capsys.readouterr().out == ""


@pytest.mark.parametrize("name, stalled", STRATEGIES[:2])
def test_replicate_against_a_silent_service_ends_with_deadline_exceeded(
        engine, make_engine, silent_writer, short_timeout, fake_clock, name, stalled):
    db_con = query_client(log_table(), main_table())
    eng = make_engine(base=getattr(engine, name), _database={"": (db_con, silent_writer)})
    with pytest.raises(exceptions.DeadlineExceeded):
        eng.replicate(Person, [{"id": "a", "op": "I", "content": {"name": "ada"}}])
    assert silent_writer.called == [stalled, stalled]
    assert fake_clock.sleeps == [1]


@pytest.mark.parametrize("name", ["BigqueryStreamEngine", "BigqueryAppendOnlyEngine"])
def test_a_stream_closed_without_an_answer_is_no_write(engine, monkeypatch, name):
    # The service takes the request and closes the stream with an OK status
    # but no response: the real client's stream simply ends.
    monkeypatch.setattr(engine, "WRITE_TIMEOUT", 5)
    with silent_write_client(hold=0.05) as writer:
        with pytest.raises(exceptions.Unknown, match="got no answer"):
            getattr(engine, name)._write_insert(writer, TABLE_ID, DocToProto.get_proto(Person),
                                                [b""])
        assert writer.called == ["AppendRows"]


# ------------------------------------------------------------ the bounds of each call

def bounded_as(call, timeout):
    """The call's deadline is the timeout, and a client retry left on gives
    up within it and never repeats a call that ran out."""
    retry = call.kwargs["retry"]
    if retry is None:
        return call.kwargs["timeout"] == timeout
    return (call.kwargs["timeout"] == timeout and retry.timeout <= timeout
            and not retry._predicate(exceptions.DeadlineExceeded("out"))
            and retry._predicate(exceptions.ServiceUnavailable("down")))


def pending_writer():
    writer = SpyWriter()
    writer.fallback("create_write_stream", types.WriteStream(name=TABLE_ID + "/streams/s"))
    writer.fallback("batch_commit_write_streams", types.BatchCommitWriteStreamsResponse())
    return writer


@pytest.mark.parametrize("name, methods", [
    ("BigqueryStreamEngine", ["append_rows"]),
    ("BigqueryAppendOnlyEngine", ["append_rows"]),
    ("BigqueryWriteEngine", ["create_write_stream", "append_rows"]),
    ("BigqueryBatchEngine", ["create_write_stream", "append_rows", "finalize_write_stream",
                             "batch_commit_write_streams"]),
])
@pytest.mark.parametrize("timeout", [SHORT, 7])
def test_every_writer_call_takes_the_module_timeout_at_call_time(engine, monkeypatch, name,
                                                                 methods, timeout):
    monkeypatch.setattr(engine, "WRITE_TIMEOUT", timeout)
    writer = pending_writer()
    message_class = DocToProto.get_proto(Person)
    getattr(engine, name)._write_insert(writer, TABLE_ID, message_class, [b""])
    assert [c.name for c in writer.calls] == methods
    assert all(bounded_as(call, timeout) for call in writer.calls)


@pytest.mark.parametrize("timeout", [SHORT, 7])
def test_the_async_append_takes_the_module_timeout_at_call_time(engine, monkeypatch, timeout):
    writer = SpyAsyncWriter()
    coro = engine.BigqueryAsyncWriteEngine._async_insert(
        writer, TABLE_ID, DocToProto.get_proto(Person), [b""], 0)
    # Read when the coroutine runs, not when it is made.
    monkeypatch.setattr(engine, "WRITE_TIMEOUT", timeout)
    asyncio.run(coro)
    (append,) = writer.calls
    assert bounded_as(append, timeout)


def test_the_timeout_is_a_finite_module_constant(engine):
    assert engine.WRITE_TIMEOUT == 60.0


# ------------------------------------------------------------ the value is checked where it is read

class Seconds(float):
    pass


BAD_TIMEOUTS = [
    (math.inf, ValueError), (-math.inf, ValueError), (math.nan, ValueError), (0, ValueError),
    (0.0, ValueError), (-1, ValueError), (10 ** 400, ValueError),
    (None, TypeError), ("2", TypeError), (True, TypeError), (False, TypeError),
    (b"2", TypeError), ([2], TypeError),
]
WRITES = ["BigqueryStreamEngine", "BigqueryWriteEngine", "BigqueryBatchEngine"]


# Every value on one road; each road with an infinite and a text value.
ROADS = ([("BigqueryStreamEngine", "create", *bad) for bad in BAD_TIMEOUTS]
         + [(name, call, *BAD_TIMEOUTS[i]) for name in WRITES for call in ("create", "replicate")
            for i in (0, 8) if (name, call) != ("BigqueryStreamEngine", "create")])


@pytest.mark.parametrize("name, call, value, error_class", ROADS)
def test_a_bad_timeout_fails_the_write_before_any_call(engine, make_engine, monkeypatch,
                                                       fake_clock, name, call, value,
                                                       error_class):
    monkeypatch.setattr(engine, "WRITE_TIMEOUT", value)
    db_con, writer = SpyQueryClient(), pending_writer()
    eng = make_engine(base=getattr(engine, name), _database={"": (db_con, writer)})
    with pytest.raises(error_class, match="WRITE_TIMEOUT") as raised:
        if call == "create":
            eng.create(Person, {"name": "ada"})
        else:
            eng.replicate(Person, [{"id": "a", "op": "I", "content": {"name": "ada"}}])
    # The write's own check failed the first append, and the recovery's
    # first table call checks again: neither client was asked anything.
    assert type(raised.value) is error_class
    assert type(raised.value.__context__) is error_class
    assert writer.calls == [] and db_con.calls == [] and fake_clock.sleeps == []


@pytest.mark.parametrize("value, error_class", BAD_TIMEOUTS[:3] + BAD_TIMEOUTS[7:9])
def test_a_bad_timeout_fails_the_async_append_before_it_is_sent(engine, monkeypatch, value,
                                                                error_class):
    monkeypatch.setattr(engine, "WRITE_TIMEOUT", value)
    writer = SpyAsyncWriter()
    with pytest.raises(error_class, match="WRITE_TIMEOUT"):
        asyncio.run(engine.BigqueryAsyncWriteEngine._async_insert(
            writer, TABLE_ID, DocToProto.get_proto(Person), [b""], 0))
    assert writer.calls == []


@pytest.mark.parametrize("value", [3, 0.25, Seconds(2.5), 1e-3])
def test_positive_finite_numbers_are_taken_as_plain_seconds(engine, monkeypatch, value):
    monkeypatch.setattr(engine, "WRITE_TIMEOUT", value)
    writer = pending_writer()
    engine.BigqueryBatchEngine._write_insert(writer, TABLE_ID, DocToProto.get_proto(Person), [b""])
    assert all(type(c.kwargs["timeout"]) is float and c.kwargs["timeout"] == value
               for c in writer.calls)


# ------------------------------------------------------------ the recovery's table calls

@pytest.mark.parametrize("timeout", [SHORT, 7])
@pytest.mark.parametrize("call, tables, methods", [
    ("create", [exceptions.NotFound("none")], ["get_table", "create_table"]),
    ("create", [main_table()], ["get_table", "update_table"]),
    ("replicate", [exceptions.NotFound("none")] * 2,
     ["get_table", "create_table", "get_table", "create_table"]),
    ("replicate", [log_table(), main_table()],
     ["get_table", "update_table", "get_table", "update_table"]),
])
def test_the_recoverys_table_calls_take_the_write_bound(engine, make_engine, monkeypatch,
                                                        fake_clock, timeout, call, tables,
                                                        methods):
    monkeypatch.setattr(engine, "WRITE_TIMEOUT", timeout)
    db_con = SpyQueryClient().script("get_table", *tables)
    writer = SpyWriter().script("append_rows", exceptions.NotFound("not yet"))
    eng = make_engine(base=engine.BigqueryStreamEngine, _database={"": (db_con, writer)})
    if call == "create":
        eng.create(Person, {"name": "ada"})
    else:
        eng.replicate(Person, [{"id": "a", "op": "I", "content": {"name": "ada"}}])
    assert [c.name for c in db_con.calls] == methods
    assert all(table_call_bounded(c, timeout) for c in db_con.calls)


def test_table_calls_outside_a_write_keep_the_clients_defaults(engine, make_engine):
    db_con = SpyQueryClient().script("get_table", main_table())
    eng = make_engine(_database={"": (db_con, SpyWriter())})
    eng.get_table_info(TABLE_ID)
    eng.create_table(Person)
    assert [(c.name, c.kwargs) for c in db_con.calls] == [
        ("get_table", {}), ("create_table", {"exists_ok": True})]


# ------------------------------------------------------------ a retry that ran out

def retry_error(cause):
    """What api_core's retry raises when it runs out: RetryError from the
    last attempt's error (raised inside that error's handler)."""
    try:
        try:
            raise cause
        except Exception as last:
            raise exceptions.RetryError("Timeout of 0.1s exceeded", last) from last
    except exceptions.RetryError as error:
        return error


def cause_with_context(error_class):
    context = grpc.RpcError("the transport's own")
    try:
        try:
            raise context
        except grpc.RpcError:
            raise error_class("gave up")
    except Exception as error:
        return error, context


@pytest.mark.parametrize("name, method", [
    ("BigqueryWriteEngine", "create_write_stream"),
    ("BigqueryBatchEngine", "create_write_stream"),
    ("BigqueryBatchEngine", "finalize_write_stream"),
    ("BigqueryBatchEngine", "batch_commit_write_streams"),
])
def test_a_writer_retry_that_ran_out_raises_its_last_error(engine, name, method):
    cause, context = cause_with_context(exceptions.ServiceUnavailable)
    writer = pending_writer().script(method, retry_error(cause))
    with pytest.raises(exceptions.ServiceUnavailable) as raised:
        getattr(engine, name)._write_insert(writer, TABLE_ID, DocToProto.get_proto(Person), [b""])
    # The very error, with the chain it came with.
    assert raised.value is cause and cause.__context__ is context


@pytest.mark.parametrize("method, tables", [
    ("get_table", []), ("create_table", [exceptions.NotFound("none")]),
    ("update_table", [main_table()])])
def test_a_table_call_retry_that_ran_out_raises_its_last_error(engine, make_engine, fake_clock,
                                                              method, tables):
    cause, context = cause_with_context(requests.exceptions.ReadTimeout)
    db_con = SpyQueryClient().script("get_table", *tables).script(method, retry_error(cause))
    writer = SpyWriter().script("append_rows", exceptions.ServiceUnavailable("down"))
    eng = make_engine(base=engine.BigqueryStreamEngine, _database={"": (db_con, writer)})
    with pytest.raises(requests.exceptions.ReadTimeout) as raised:
        eng.create(Person, {"name": "ada"})
    assert raised.value is cause and cause.__context__ is context


@pytest.mark.parametrize("name", ["BigqueryWriteEngine", "BigqueryBatchEngine"])
def test_a_writer_service_that_is_down_gives_service_unavailable(engine, monkeypatch, name):
    monkeypatch.setattr(engine, "WRITE_TIMEOUT", SHORT)
    with down_write_client() as writer:
        with pytest.raises(exceptions.ServiceUnavailable) as raised:
            getattr(engine, name)._write_insert(writer, TABLE_ID, DocToProto.get_proto(Person),
                                                [b""])
    assert isinstance(raised.value.__cause__, grpc.RpcError)


# ------------------------------------------------------------ down writer, mute REST endpoint

@pytest.mark.parametrize("name", WRITES)
@pytest.mark.parametrize("call", ["create", "replicate"])
def test_a_down_writer_and_a_mute_rest_endpoint_fail_the_write_in_time(
        engine, make_engine, monkeypatch, name, call):
    # The recovery's table look-up meets a REST endpoint that accepts the
    # connection and never answers: it ends with the transport's timeout
    # instead of blocking.
    monkeypatch.setattr(engine, "WRITE_TIMEOUT", 0.3)
    with mute_endpoint() as endpoint, down_write_client() as writer:
        eng = make_engine(base=getattr(engine, name),
                          _database={"": (query_client_at(endpoint), writer)})
        started = time.monotonic()
        with pytest.raises(requests.exceptions.ReadTimeout):
            if call == "create":
                eng.create(Person, {"name": "ada"})
            else:
                eng.replicate(Person, [{"id": "a", "op": "I", "content": {"name": "ada"}}])
        # Two bounds at most (the writer's retry, the look-up), with room
        # for a loaded machine.
        assert time.monotonic() - started < 10
