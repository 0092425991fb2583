"""The batch strategy end to end: pending streams, finalise and commit with
the real BigQueryWriteClient on the local emulator.

The document class is flat, since appends to RECORD columns fail on the
emulator."""

from __future__ import annotations


import pytest
import qem_fields as qf
from google.api_core import exceptions
from google.cloud import bigquery
from google.cloud.bigquery_storage_v1 import types
from qem_dreb_proto import DrebProto
from qem_engine import Document

from engine_documents import READINGS as DOCS
from harness.emulator import engine_class, rows_of
from qem_engine_bigquery.proto import DocToProto
from qem_engine_bigquery.schema import DocToSchema

@pytest.fixture
def eng(engine, bq, bq_writer):
    # create takes the default pair, so that is where the emulator's clients go.
    return engine_class("EmulatorBatchEngine", engine.BigqueryBatchEngine, (bq, bq_writer))


@pytest.fixture
def reading(make_reading):
    return make_reading("batch", keyed=False)


def make_table(bq, eng, document_class):
    table_id = eng.get_bq_table_id(document_class)
    bq.create_table(bigquery.Table(table_id, DocToSchema.get_schema_bq(document_class)))
    return table_id


def test_create_writes_through_a_pending_stream(eng, bq, reading, fake_clock):
    table_id = make_table(bq, eng, reading)
    assert eng.create(reading, dict(DOCS[0]), "a") == "a"
    eng.create(reading, dict(DOCS[1]))
    assert fake_clock.sleeps == []
    assert rows_of(bq, table_id) == DOCS


def test_create_into_a_missing_table_creates_it_and_retries(eng, bq, reading, fake_clock):
    table_id = eng.get_bq_table_id(reading)
    eng.create(reading, dict(DOCS[0]))
    assert fake_clock.sleeps == [1]
    assert rows_of(bq, table_id) == DOCS[:1]


def test_pending_rows_show_only_after_the_commit(eng, bq, bq_writer, reading):
    table_id = make_table(bq, eng, reading)
    stream = eng._get_write_stream(bq_writer, table_id)
    assert isinstance(stream, types.WriteStream) and stream.type_ == types.WriteStream.Type.PENDING
    assert stream.name.startswith(bq_writer.table_path(*table_id.split(".")) + "/streams/")

    # The hook's road, held before its commit: appended rows stay invisible.
    class Holding(eng):
        @classmethod
        def _get_write_stream(cls, writer, table_id):
            return stream

    message_class = DocToProto.get_proto(reading)
    payload = DrebProto.serialize(DOCS, message_class=message_class)[1]
    commits = []
    real_commit = bq_writer.batch_commit_write_streams

    def commit(**kwargs):
        commits.append(rows_of(bq, table_id))
        return real_commit(**kwargs)

    bq_writer.batch_commit_write_streams = commit
    try:
        Holding._write_insert(bq_writer, table_id, message_class, payload)
    finally:
        del bq_writer.batch_commit_write_streams
    assert commits == [[]]
    assert rows_of(bq, table_id) == DOCS


def test_a_stream_takes_one_write(eng, bq, bq_writer, reading):
    # Once committed, a pending stream refuses more rows: the second write
    # through it fails instead of reporting rows that never land.
    table_id = make_table(bq, eng, reading)
    stream = eng._get_write_stream(bq_writer, table_id)

    class Reusing(eng):
        @classmethod
        def _get_write_stream(cls, writer, table_id):
            return stream

    message_class = DocToProto.get_proto(reading)
    payload = DrebProto.serialize([DOCS[0]], message_class=message_class)[1]
    Reusing._write_insert(bq_writer, table_id, message_class, payload)
    with pytest.raises(exceptions.FailedPrecondition, match="already committed"):
        Reusing._write_insert(bq_writer, table_id, message_class, payload)
    assert rows_of(bq, table_id) == DOCS[:1]


def test_a_commit_the_service_refuses_fails_the_write(eng, bq, bq_writer, reading):
    # The service answers a commit of a stream that is not pending with a
    # stream error inside the response, not by failing the call.
    table_id = make_table(bq, eng, reading)

    class NotPending(eng):
        @classmethod
        def _get_write_stream(cls, writer, table_id):
            committed = types.WriteStream(type_=types.WriteStream.Type.COMMITTED)
            return writer.create_write_stream(parent=writer.table_path(*table_id.split(".")),
                                              write_stream=committed)

    with pytest.raises(exceptions.InvalidArgument, match="Only PENDING streams") as raised:
        NotPending._write_insert(bq_writer, table_id, DocToProto.get_proto(reading), [])
    assert raised.value.response.stream_errors[0].code == (
        types.StorageError.StorageErrorCode.INVALID_STREAM_TYPE)


def test_an_offset_beyond_the_stream_end_fails_the_write(eng, bq, bq_writer, reading):
    table_id = make_table(bq, eng, reading)
    message_class = DocToProto.get_proto(reading)
    payload = DrebProto.serialize([DOCS[0]], message_class=message_class)[1]
    with pytest.raises(exceptions.OutOfRange, match="Offset 7"):
        eng._write_insert(bq_writer, table_id, message_class, payload, 7)
    assert rows_of(bq, table_id) == []


def test_rows_the_table_cannot_take_fail_the_write(eng, bq, bq_writer, reading):
    table_id = make_table(bq, eng, reading)

    class Texty(Document):
        sensor = qf.StringField()
        count = qf.StringField()

    message_class = DocToProto.get_proto(Texty)
    payload = DrebProto.serialize([{"sensor": "t", "count": "seven"}],
                                  message_class=message_class)[1]
    with pytest.raises(exceptions.InvalidArgument):
        eng._write_insert(bq_writer, table_id, message_class, payload)
    assert rows_of(bq, table_id) == []
