"""The emulator works offline with the real clients, and its known gaps.

Each gap test states what real BigQuery does; where the emulator differs the
test is an expected failure with the reason, so a newer emulator that closes
the gap shows up as XPASS.
"""

from __future__ import annotations

import pytest
from google.api_core import exceptions
from google.cloud import bigquery
from google.protobuf import descriptor_pb2

from harness.emulator import append_default, make_table
from harness.rows import message_class_for

SCHEMA = [
    bigquery.SchemaField("name", "STRING", mode="REQUIRED"),
    bigquery.SchemaField("tags", "STRING", mode="REPEATED"),
    bigquery.SchemaField("home", "RECORD", fields=[
        bigquery.SchemaField("city", "STRING"),
        bigquery.SchemaField("zip", "INT64"),
    ]),
]
FLAT = [
    bigquery.SchemaField("name", "STRING", mode="REQUIRED"),
    bigquery.SchemaField("tags", "STRING", mode="REPEATED"),
    bigquery.SchemaField("n", "INT64"),
    bigquery.SchemaField("ok", "BOOL"),
]
F = descriptor_pb2.FieldDescriptorProto


def row_descriptor(nested=True):
    d = descriptor_pb2.DescriptorProto(name="Person")
    d.field.add(name="name", number=1, type=F.TYPE_STRING, label=F.LABEL_OPTIONAL)
    d.field.add(name="tags", number=2, type=F.TYPE_STRING, label=F.LABEL_REPEATED)
    if nested:
        d.field.add(name="home", number=3, type=F.TYPE_MESSAGE, label=F.LABEL_OPTIONAL,
                    type_name="Home")
        home = d.nested_type.add(name="Home")
        home.field.add(name="city", number=1, type=F.TYPE_STRING, label=F.LABEL_OPTIONAL)
        home.field.add(name="zip", number=2, type=F.TYPE_INT64, label=F.LABEL_OPTIONAL)
    else:
        d.field.add(name="n", number=3, type=F.TYPE_INT64, label=F.LABEL_OPTIONAL)
        d.field.add(name="ok", number=4, type=F.TYPE_BOOL, label=F.LABEL_OPTIONAL)
    return d


def append(writer, table, desc, rows):
    return append_default(writer, table, desc, [r.SerializeToString() for r in rows])


def rows_of(bq, sql):
    return [dict(r) for r in bq.query(sql).result()]


def test_tables_with_record_and_repeated_columns(bq, dataset):
    table = bq.get_table(make_table(bq, dataset, "person", SCHEMA))
    assert [(f.name, f.field_type, f.mode) for f in table.schema] == [
        ("name", "STRING", "REQUIRED"), ("tags", "STRING", "REPEATED"),
        ("home", "RECORD", "NULLABLE")]
    assert [f.name for f in table.schema[2].fields] == ["city", "zip"]


def test_append_on_default_stream_and_query_back(bq, bq_writer, dataset):
    table_id = make_table(bq, dataset, "flat", FLAT)
    Person = message_class_for(row_descriptor(nested=False))
    rows = [Person(name="ada", tags=["x", "y"], n=7, ok=True),
            Person(name="", tags=[], n=0, ok=False)]
    responses = append(bq_writer, table_id, row_descriptor(nested=False), rows)
    assert len(responses) == 1
    assert "error" not in responses[0] and not responses[0].row_errors
    got = rows_of(bq, f"SELECT name, tags, n, ok FROM `{table_id}` ORDER BY n DESC")
    # proto2 presence: zero, false and empty text arrive as values, not NULL
    assert got == [{"name": "ada", "tags": ["x", "y"], "n": 7, "ok": True},
                   {"name": "", "tags": [], "n": 0, "ok": False}]


@pytest.mark.xfail(reason="emulator gap: its write path builds the target table's row type "
                          "without the sub-fields of RECORD columns, so every append to a "
                          "table with a RECORD column fails ('STRUCT with no fields')",
                   raises=exceptions.GoogleAPICallError, strict=True)
def test_append_to_table_with_record_column(bq, bq_writer, dataset):
    table_id = make_table(bq, dataset, "nested", SCHEMA)
    Person = message_class_for(row_descriptor())
    append(bq_writer, table_id, row_descriptor(),
           [Person(name="grace", tags=["t"], home={"city": "Arlington", "zip": 0})])
    got = rows_of(bq, f"SELECT name, home.city AS city, home.zip AS zip FROM `{table_id}`")
    assert got == [{"name": "grace", "city": "Arlington", "zip": 0}]


@pytest.mark.xfail(reason="emulator gap: a writer field that the table lacks is accepted "
                          "silently and dropped", strict=True)
def test_writer_field_the_table_lacks_is_refused(bq, bq_writer, dataset):
    table_id = make_table(bq, dataset, "narrow", FLAT)
    desc = row_descriptor(nested=False)
    desc.field.add(name="extra", number=9, type=F.TYPE_STRING, label=F.LABEL_OPTIONAL)
    Person = message_class_for(desc)
    try:
        responses = append(bq_writer, table_id, desc, [Person(name="x", extra="e")])
    except exceptions.GoogleAPICallError:
        return
    assert "error" in responses[0] or responses[0].row_errors


@pytest.mark.xfail(reason="emulator gap: a schema update changes only its catalog, not the "
                          "stored table, so appends with the new columns fail",
                   raises=exceptions.GoogleAPICallError, strict=True)
def test_schema_update_reaches_stored_table(bq, bq_writer, dataset):
    table_id = make_table(bq, dataset, "widened", FLAT[:1])
    table = bq.get_table(table_id)
    table.schema = FLAT
    bq.update_table(table, ["schema"])
    Person = message_class_for(row_descriptor(nested=False))
    append(bq_writer, table_id, row_descriptor(nested=False), [Person(name="w", tags=["t"], n=1)])
    assert rows_of(bq, f"SELECT name, tags, n FROM `{table_id}`") == [
        {"name": "w", "tags": ["t"], "n": 1}]


def test_query_job_reports_state_and_times(bq, dataset):
    job = bq.query("SELECT 1 AS n")
    job.result()
    assert job.state == "DONE"
    assert job.started is not None and job.ended is not None


@pytest.mark.xfail(reason="emulator gap: query jobs carry no slot time statistics",
                   strict=True)
def test_query_job_reports_slot_time(bq):
    job = bq.query("SELECT 1 AS n")
    job.result()
    assert job.slot_millis is not None
