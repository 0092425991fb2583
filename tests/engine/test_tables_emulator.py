"""Table administration end to end: the real clients on the local emulator."""

from __future__ import annotations

import uuid

import pytest
from google.cloud import bigquery

import qem_fields as qf
from qem_engine import Document, ListField


@pytest.fixture
def eng(engine, bq, bq_writer, monkeypatch):
    # The table operations take the default pair, so that is where the
    # emulator's clients go.
    monkeypatch.setitem(engine.BigqueryEngine._database, "", (bq, bq_writer))
    return engine.BigqueryEngine


@pytest.fixture
def make_document(bq, dataset):
    def make(meta=None):
        class Reading(Document):
            _collection_name = f"readings_{uuid.uuid4().hex[:8]}"
            _address = {"project": bq.project, "_dataset": dataset}
            _key_fields = ["sensor"]
            _meta_data = meta or {}
            sensor = qf.StringField(required=True, description="Sensor id")
            at = qf.TimestampField()
            value = qf.FloatField()
            tags = ListField(qf.StringField())

        return Reading

    return make


COLUMNS = ["sensor", "at", "value", "tags"]


def columns(table):
    return [field.name for field in table.schema]


@pytest.mark.parametrize("kind", ["hour", "day", "month", None])
def test_create_main_and_change_log_tables(eng, make_document, kind):
    meta = {} if kind is None else {"cluster_fields": ["sensor"],
                                    "partition_info": {"type": kind, "field": "at"}}
    doc = make_document(meta)
    main_id = eng.get_bq_table_id(doc)
    log_id = eng.get_bq_table_id(doc, True)
    assert log_id == main_id + "_rlog"
    assert eng.get_table_info(main_id) is None and eng.get_table_info(log_id) is None

    assert eng.create_table(doc) is None
    assert eng.create_table(doc, is_log_table=True) is None

    main = eng.get_table_info(main_id)
    log = eng.get_table_info(log_id)
    assert isinstance(main, bigquery.Table) and isinstance(log, bigquery.Table)
    assert columns(main) == COLUMNS
    assert columns(log) == COLUMNS + ["_ins", "_op"]
    assert [(f.field_type, f.mode) for f in log.schema[-2:]] == [
        ("TIMESTAMP", "NULLABLE"), ("STRING", "NULLABLE")]
    # The change log is clustered and partitioned like its main table.
    for table in (main, log):
        if kind is None:
            assert table.clustering_fields is None and table.time_partitioning is None
        else:
            assert table.clustering_fields == ["sensor"]
            assert table.time_partitioning.type_ == kind.upper()
            assert table.time_partitioning.field == "at"


def test_creating_an_existing_table_leaves_it_unchanged(eng, bq, make_document):
    doc = make_document()
    table_id = eng.get_bq_table_id(doc)
    bq.create_table(bigquery.Table(table_id, [bigquery.SchemaField("other", "INT64")]))
    assert eng.create_table(doc) is None
    assert columns(eng.get_table_info(table_id)) == ["other"]


def test_drop_removes_both_tables_and_tolerates_missing_ones(eng, make_document):
    doc = make_document()
    main_id, log_id = eng.get_bq_table_id(doc), eng.get_bq_table_id(doc, True)
    eng.create_table(doc)
    eng.create_table(doc, True)
    assert eng.drop(doc) is None
    assert eng.get_table_info(main_id) is None and eng.get_table_info(log_id) is None
    # Nothing left to drop: no error.
    assert eng.drop(doc) is None

    # Only the main table: it goes, the missing change log is no error.
    eng.create_table(doc)
    eng.drop(doc)
    assert eng.get_table_info(main_id) is None
