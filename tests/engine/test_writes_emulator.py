"""create and the write strategies end to end: the real clients on the
local emulator.

The emulator's gaps (see tests/emulator/test_emulator_smoke.py) decide the
document classes: they are flat, since appends to RECORD columns fail there,
and the paths that a gap hides are expected failures with their reason.
"""

from __future__ import annotations

import uuid

import pytest
import qem_fields as qf
from google.api_core import exceptions
from google.cloud import bigquery
from qem_dreb_proto import DrebProto
from qem_engine import Document, EmbeddedDocument, EmbeddedDocumentField

from engine_documents import READINGS as DOCS
from harness.emulator import columns, engine_class, rows_of
from qem_engine_bigquery.proto import DocToProto
from qem_engine_bigquery.schema import DocToSchema

STRATEGIES = ["BigqueryStreamEngine", "BigqueryWriteEngine"]


@pytest.fixture(params=STRATEGIES)
def eng(request, engine, bq, bq_writer):
    # create takes the default pair, so that is where the emulator's clients go.
    return engine_class("EmulatorEngine", getattr(engine, request.param), (bq, bq_writer))


@pytest.fixture
def reading(make_reading):
    return make_reading()


def schema_of(document_class):
    return DocToSchema.get_schema_bq(document_class)


def test_create_into_a_missing_table_creates_it_and_retries(eng, bq, reading, fake_clock,
                                                            capsys):
    table_id = eng.get_bq_table_id(reading)
    assert eng.get_table_info(table_id) is None
    ids = [eng.create(reading, dict(doc, _id=doc["sensor"])) for doc in DOCS]
    assert len(ids[0]) == 36 and ids[0] != ids[1]
    # The first write found no table: one table, one wait, and the retry
    # that followed went through at once.
    assert columns(bq, table_id) == ["sensor", "value", "count", "ok", "tags"]
    assert fake_clock.sleeps == [1]
    assert capsys.readouterr().out == ""
    assert rows_of(bq, table_id) == DOCS


@pytest.mark.parametrize("extra", [[], [bigquery.SchemaField("more", "STRING")]])
def test_create_into_an_existing_table_needs_no_recovery(eng, bq, reading, fake_clock, extra):
    table_id = eng.get_bq_table_id(reading)
    bq.create_table(bigquery.Table(table_id, schema_of(reading) + extra))
    assert eng.create(reading, dict(DOCS[0]), "given") == "given"
    assert eng.create(reading, dict(DOCS[1])) != "given"
    assert fake_clock.sleeps == []
    expected = [dict(doc, **{c.name: None for c in extra}) for doc in DOCS]
    assert rows_of(bq, table_id) == expected


def test_a_document_that_no_longer_fits_its_table_is_a_type_error(eng, bq, address, reading,
                                                                  fake_clock):
    # The stored table has a column the document lost (`value`), and the
    # document's `count` is now text. The service refuses the row inside
    # the append's response; the recovery then finds that neither column
    # set holds the other.
    table_id = eng.get_bq_table_id(reading)
    eng.create_table(reading)

    class Changed(Document):
        _collection_name = reading._collection_name
        _address = address
        sensor = qf.StringField(required=True)
        count = qf.StringField()
        note = qf.StringField()

    with pytest.raises(TypeError) as raised:
        eng.create(Changed, {"sensor": "c", "count": "seven", "note": "n"})
    assert str(raised.value) == "Document definition is different than " + table_id
    first = raised.value.__context__
    assert isinstance(first, exceptions.InvalidArgument) and first.response is not None
    assert fake_clock.sleeps == []
    assert rows_of(bq, table_id) == []


@pytest.mark.xfail(reason="emulator gap: a row without a value for a REQUIRED column is "
                          "stored with a NULL there instead of being refused",
                   raises=pytest.fail.Exception, strict=True)
def test_a_row_the_service_refuses_fails_create(eng, reading, fake_clock):
    eng.create_table(reading)
    with pytest.raises(exceptions.BadRequest, match="row 0"):
        eng.create(reading, {"value": 1.0})


@pytest.mark.xfail(reason="emulator gap: a writer field that the table lacks is accepted "
                          "silently and dropped, so the first append does not fail",
                   raises=pytest.fail.Exception, strict=True)
def test_a_new_field_and_a_lost_column_is_a_type_error(eng, address, reading, fake_clock):
    eng.create_table(reading)

    class Changed(Document):
        _collection_name = reading._collection_name
        _address = address
        sensor = qf.StringField(required=True)
        note = qf.StringField()

    with pytest.raises(TypeError, match="Document definition is different than "):
        eng.create(Changed, {"sensor": "c", "note": "n"})


@pytest.mark.xfail(reason="emulator gap: a writer field that the table lacks is accepted "
                          "silently, so the table is never widened (and a schema update "
                          "would reach only the emulator's catalog)",
                   raises=AssertionError, strict=True)
def test_a_document_with_a_new_field_widens_its_table(eng, bq, address, reading, fake_clock):
    table_id = eng.get_bq_table_id(reading)
    eng.create_table(reading)

    class Wider(reading):
        _collection_name = reading._collection_name
        note = qf.StringField()

    doc = dict(DOCS[0], note="new")
    eng.create(Wider, dict(doc))
    assert columns(bq, table_id)[-1] == "note"
    assert rows_of(bq, table_id) == [doc]


class Place(EmbeddedDocument):
    city = qf.StringField()


@pytest.mark.xfail(reason="emulator gap: appends to a table with a RECORD column fail "
                          "('STRUCT with no fields')",
                   raises=exceptions.GoogleAPICallError, strict=True)
def test_create_a_nested_document(eng, bq, address, fake_clock):
    class Visit(Document):
        _collection_name = f"visits_{uuid.uuid4().hex[:8]}"
        _address = address
        name = qf.StringField()
        place = EmbeddedDocumentField(Place)

    eng.create(Visit, {"name": "v", "place": {"city": "Oslo"}})
    assert rows_of(bq, eng.get_bq_table_id(Visit), "name") == [
        {"name": "v", "place": {"city": "Oslo"}}]


# ------------------------------------------------------------ the strategies on their own

def test_a_committed_stream_takes_offset_zero_once(engine, bq, bq_writer, reading):
    eng = engine.BigqueryWriteEngine
    table_id = eng.get_bq_table_id(reading)
    bq.create_table(bigquery.Table(table_id, schema_of(reading)))
    message_class = DocToProto.get_proto(reading)
    payload = DrebProto.serialize([DOCS[0]], message_class=message_class)[1]
    eng._write_insert(bq_writer, table_id, message_class, payload)
    # Every write opens its own stream, so offset 0 is never a duplicate.
    eng._write_insert(bq_writer, table_id, message_class, payload, 0)
    assert rows_of(bq, table_id) == [DOCS[0], DOCS[0]]


def test_an_offset_beyond_the_stream_end_fails_the_write(engine, bq, bq_writer, reading):
    # The service reports the bad offset inside the append's response.
    eng = engine.BigqueryWriteEngine
    table_id = eng.get_bq_table_id(reading)
    bq.create_table(bigquery.Table(table_id, schema_of(reading)))
    message_class = DocToProto.get_proto(reading)
    payload = DrebProto.serialize([DOCS[0]], message_class=message_class)[1]
    with pytest.raises(exceptions.OutOfRange, match="Offset 7") as raised:
        eng._write_insert(bq_writer, table_id, message_class, payload, 7)
    assert raised.value.response.error.code == 11
    assert rows_of(bq, table_id) == []


@pytest.mark.parametrize("name", STRATEGIES)
def test_rows_the_table_cannot_take_fail_the_write(engine, bq, bq_writer, address, reading, name):
    eng = getattr(engine, name)
    table_id = eng.get_bq_table_id(reading)
    bq.create_table(bigquery.Table(table_id, schema_of(reading)))

    class Texty(Document):
        _collection_name = reading._collection_name
        _address = address
        sensor = qf.StringField()
        count = qf.StringField()

    message_class = DocToProto.get_proto(Texty)
    payload = DrebProto.serialize([{"sensor": "t", "count": "seven"}],
                                  message_class=message_class)[1]
    with pytest.raises(exceptions.InvalidArgument):
        eng._write_insert(bq_writer, table_id, message_class, payload)
    assert rows_of(bq, table_id) == []


@pytest.mark.parametrize("name", STRATEGIES)
def test_an_empty_payload_writes_nothing_and_succeeds(engine, bq, bq_writer, reading, name):
    eng = getattr(engine, name)
    table_id = eng.get_bq_table_id(reading)
    bq.create_table(bigquery.Table(table_id, schema_of(reading)))
    assert eng._write_insert(bq_writer, table_id, DocToProto.get_proto(reading), []) is None
    assert rows_of(bq, table_id) == []


@pytest.mark.parametrize("name", STRATEGIES)
def test_a_missing_table_fails_the_call_itself(engine, bq_writer, reading, name):
    eng = getattr(engine, name)
    with pytest.raises(exceptions.NotFound):
        eng._write_insert(bq_writer, eng.get_bq_table_id(reading), DocToProto.get_proto(reading),
                          [])
