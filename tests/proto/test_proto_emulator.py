"""Rows of the row message class appended through the real Storage Write
client to the emulator's default stream, then read back with a query."""

from __future__ import annotations

import datetime

import pytest
import qem_fields as qf
from google.api_core import exceptions
from google.cloud import bigquery
from qem_dreb_proto import DrebProto
from qem_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField

from harness.emulator import append_default, make_table
from harness.rows import writer_schema
from qem_engine_bigquery.proto import DocToProto


def append(writer, table_id, message_class, docs):
    """One append to the table's default stream, as a streaming write sends it."""
    _, rows = DrebProto.serialize(docs, message_class=message_class)
    responses = append_default(writer, table_id, writer_schema(message_class), rows)
    assert len(responses) == 1
    assert "error" not in responses[0] and not responses[0].row_errors, responses[0]


def read_back(bq, table_id, columns, order_by):
    sql = f"SELECT {', '.join(columns)} FROM `{table_id}` ORDER BY {order_by}"
    return [dict(row) for row in bq.query(sql).result()]


class Reading(Document):
    sensor = qf.StringField()
    seq = qf.IntField()
    value = qf.DoubleField()
    ok = qf.BooleanField()
    raw = qf.ByteField()
    taken = qf.TimestampField()
    day = qf.DateField()
    local = qf.DateTimeField()
    labels = ListField(qf.StringField())
    counts = ListField(qf.Int64Field())


READING_SCHEMA = [
    bigquery.SchemaField("sensor", "STRING"),
    bigquery.SchemaField("seq", "INT64"),
    bigquery.SchemaField("value", "FLOAT64"),
    bigquery.SchemaField("ok", "BOOL"),
    bigquery.SchemaField("raw", "BYTES"),
    bigquery.SchemaField("taken", "TIMESTAMP"),
    bigquery.SchemaField("day", "DATE"),
    bigquery.SchemaField("local", "DATETIME"),
    bigquery.SchemaField("labels", "STRING", mode="REPEATED"),
    bigquery.SchemaField("counts", "INT64", mode="REPEATED"),
]

# In database form: timestamps in integer microseconds, dates in days since
# the epoch, date-times as text.
READINGS = [
    {"sensor": "", "seq": 0, "value": 0.0, "ok": False, "raw": b"", "taken": 0, "day": 0,
     "local": "1970-01-01 00:00:00.000000", "labels": ["", "b"], "counts": [0, 0]},
    {"sensor": "north", "seq": 1, "value": -1.25, "ok": True, "raw": b"\x00\x01",
     "taken": 1_700_000_000_123_456, "day": 19_000, "local": "2024-01-02 03:04:05.000006",
     "labels": ["x"], "counts": [2**63 - 1, -5]},
    {"sensor": "gap", "seq": 2, "labels": [], "counts": []},
]
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def as_read(doc, columns):
    """A document as the query client returns its row."""
    row = {c: doc.get(c) for c in columns}
    if row.get("taken") is not None:
        row["taken"] = EPOCH + datetime.timedelta(microseconds=row["taken"])
    if row.get("_ins") is not None:
        row["_ins"] = EPOCH + datetime.timedelta(microseconds=row["_ins"])
    if row.get("day") is not None:
        row["day"] = EPOCH.date() + datetime.timedelta(days=row["day"])
    if row.get("local") is not None:
        row["local"] = datetime.datetime.strptime(row["local"], "%Y-%m-%d %H:%M:%S.%f")
    return row


def test_flat_rows_with_zeros_read_back_equal(bq, bq_writer, dataset):
    table_id = make_table(bq, dataset, "readings", READING_SCHEMA)
    append(bq_writer, table_id, DocToProto.get_proto(Reading), READINGS)
    columns = [f.name for f in READING_SCHEMA]
    # zeros, false and "" arrive as values; only unset fields are NULL
    assert read_back(bq, table_id, columns, "seq") == [as_read(d, columns) for d in READINGS]


def test_change_log_rows_read_back_with_ins_and_op(bq, bq_writer, dataset):
    schema = READING_SCHEMA + [bigquery.SchemaField("_ins", "TIMESTAMP"),
                               bigquery.SchemaField("_op", "STRING")]
    table_id = make_table(bq, dataset, "readings_rlog", schema)
    docs = [{**READINGS[0], "_ins": 0, "_op": ""},
            {**READINGS[1], "_ins": 1_700_000_000_000_001, "_op": "U"}]
    append(bq_writer, table_id, DocToProto.get_proto(Reading, is_log_table=True), docs)
    columns = [f.name for f in schema]
    assert read_back(bq, table_id, columns, "seq") == [as_read(d, columns) for d in docs]


class Geo(EmbeddedDocument):
    lat = qf.DoubleField()
    lon = qf.DoubleField()


class Site(EmbeddedDocument):
    city = qf.StringField()
    floor = qf.IntField()
    geo = EmbeddedDocumentField(Geo)


class Visit(EmbeddedDocument):
    who = qf.StringField()
    minutes = qf.IntField()


class Building(Document):
    name = qf.StringField()
    site = EmbeddedDocumentField(Site)
    visits = ListField(EmbeddedDocumentField(Visit))
    tags = ListField(qf.StringField())
    open = qf.BooleanField()


BUILDING_SCHEMA = [
    bigquery.SchemaField("name", "STRING"),
    bigquery.SchemaField("site", "RECORD", fields=[
        bigquery.SchemaField("city", "STRING"),
        bigquery.SchemaField("floor", "INT64"),
        bigquery.SchemaField("geo", "RECORD", fields=[
            bigquery.SchemaField("lat", "FLOAT64"),
            bigquery.SchemaField("lon", "FLOAT64"),
        ]),
    ]),
    bigquery.SchemaField("visits", "RECORD", mode="REPEATED", fields=[
        bigquery.SchemaField("who", "STRING"),
        bigquery.SchemaField("minutes", "INT64"),
    ]),
    bigquery.SchemaField("tags", "STRING", mode="REPEATED"),
    bigquery.SchemaField("open", "BOOL"),
]

BUILDINGS = [
    {"name": "a", "site": {"city": "", "floor": 0, "geo": {"lat": 0.0, "lon": 10.5}},
     "visits": [{"who": "", "minutes": 0}, {"who": "bo", "minutes": 3}],
     "tags": ["", "x"], "open": False},
    {"name": "b", "site": {"city": "Oslo", "floor": 4, "geo": {"lat": 59.9, "lon": 0.0}},
     "visits": [], "tags": [], "open": True},
]


@pytest.mark.xfail(reason="emulator gap: its write path builds the target table's row type "
                          "without the sub-fields of RECORD columns, so every append to a "
                          "table with a RECORD column fails ('STRUCT with no fields')",
                   raises=exceptions.GoogleAPICallError, strict=True)
def test_nested_rows_with_zeros_read_back_equal(bq, bq_writer, dataset):
    table_id = make_table(bq, dataset, "buildings", BUILDING_SCHEMA)
    append(bq_writer, table_id, DocToProto.get_proto(Building), BUILDINGS)
    columns = [f.name for f in BUILDING_SCHEMA]
    assert read_back(bq, table_id, columns, "name") == BUILDINGS


class Measure(Document):
    seq = qf.IntField()
    single = qf.FloatField()
    double = qf.DoubleField()


def test_float_values_read_back_bit_for_bit(bq, bq_writer, dataset):
    values = [0.1, 1e-300, 1.7976931348623157e308, 16777217.0, 123456.789, -2.5e-310]
    table_id = make_table(bq, dataset, "measures", [
        bigquery.SchemaField("seq", "INT64"),
        bigquery.SchemaField("single", "FLOAT64"),
        bigquery.SchemaField("double", "FLOAT64"),
    ])
    docs = [{"seq": i, "single": v, "double": v} for i, v in enumerate(values, 1)]
    append(bq_writer, table_id, DocToProto.get_proto(Measure), docs)
    rows = read_back(bq, table_id, ["single", "double"], "seq")
    assert [(r["single"].hex(), r["double"].hex()) for r in rows] == \
        [(v.hex(), v.hex()) for v in values]


class Moment(Document):
    seq = qf.IntField()
    local = qf.DateTimeField()


def test_converted_date_times_read_back_in_every_year(bq, bq_writer, dataset):
    from qem_engine_bigquery.engine import BigqueryEngine

    encode = BigqueryEngine.encoders[qf.DateTimeField]
    moments = [datetime.datetime.min, datetime.datetime(999, 12, 31, 23, 59, 59),
               datetime.datetime(1970, 1, 1), datetime.datetime(9999, 12, 31, 23, 59, 59, 500000)]
    naive_epoch = datetime.datetime(1970, 1, 1)
    docs = [{"seq": i, "local": encode((m - naive_epoch).total_seconds())}
            for i, m in enumerate(moments)]
    table_id = make_table(bq, dataset, "moments", [bigquery.SchemaField("seq", "INT64"),
                                                   bigquery.SchemaField("local", "DATETIME")])
    append(bq_writer, table_id, DocToProto.get_proto(Moment), docs)
    assert [r["local"] for r in read_back(bq, table_id, ["local"], "seq")] == moments
