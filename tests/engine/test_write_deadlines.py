"""Every call on a writer client is bounded by the engine module's
WRITE_TIMEOUT, read at call time: against a write service that takes each
request and never answers, create and replicate end with DeadlineExceeded
instead of blocking."""

from __future__ import annotations

import asyncio

import pytest
import qem_fields as qf
from google.api_core import exceptions
from google.cloud import bigquery
from google.cloud.bigquery_storage_v1 import types
from qem_engine import Document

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
