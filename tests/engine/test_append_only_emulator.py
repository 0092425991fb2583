"""The append-only engine end to end on the local emulator: insert and load
tasks into the main table (made by create's recovery), scans of the main
table alone, no change-log table."""

from __future__ import annotations

import uuid

import pytest
import qem_fields as qf
from google.api_core import exceptions
from qem_engine import Document

from harness.emulator import engine_class, rows_of

SLOT = "emulator-append-only"


@pytest.fixture
def eng(engine, bq, bq_writer):
    return engine_class("EmulatorAppendOnlyEngine", engine.BigqueryAppendOnlyEngine,
                        (bq, bq_writer), SLOT)


@pytest.fixture
def reading(bq, dataset):
    class Reading(Document):
        _collection_name = f"readings_{uuid.uuid4().hex[:8]}"
        _address = {"_db": SLOT, "project": bq.project, "_dataset": dataset}
        _key_fields = ["sensor"]
        sensor = qf.StringField(required=True)
        value = qf.FloatField()
        place = qf.StringField()

    return Reading


def test_inserts_and_loads_reach_the_main_table_and_scan_reads_it(eng, bq, reading, fake_clock):
    table_id = eng.get_bq_table_id(reading)
    batch = [
        {"id": "a", "op": "I", "content": {"sensor": "a", "value": 1.0, "place": "x", "_id": "a"}},
        {"id": "b", "op": "D", "content": {"sensor": "b"}},
        {"id": "c", "op": "L", "content": {"sensor": "c", "value": 7.5, "place": None}},
        {"id": "d", "op": "U", "content": {"sensor": "d", "value": 9.0}},
    ]
    results = eng.replicate(reading, batch)
    assert [(r["id"], r["op"], r["status"]) for r in results] == [("a", "I", 200), ("c", "L", 200)]
    assert all(list(r) == ["id", "op", "time", "status"] for r in results)
    # The first write found no table: create made it and wrote again.
    assert fake_clock.sleeps == [1]
    assert rows_of(bq, table_id) == [{"sensor": "a", "value": 1.0, "place": "x"},
                                     {"sensor": "c", "value": 7.5, "place": None}]
    assert batch[0]["content"] == {"sensor": "a", "value": 1.0, "place": "x"}
    with pytest.raises(exceptions.NotFound):
        bq.get_table(eng.get_bq_table_id(reading, is_log_table=True))

    assert sorted(eng.scan(reading)) == ["a", "c"]
    assert eng.scan(reading, value__gt__=5) == ["c"]
    assert eng.merge(reading, 0, 10, True) == {"state": "DONE"}
    assert sorted(eng.scan(reading)) == ["a", "c"]


def test_a_document_that_no_longer_fits_is_a_failure_result(eng, bq, reading, fake_clock):
    eng.create_table(reading)

    class Changed(Document):
        _collection_name = reading._collection_name
        _address = reading._address
        sensor = qf.StringField(required=True)
        value = qf.StringField()
        note = qf.StringField()

    batch = [{"id": "x", "op": "I", "content": {"sensor": "x", "value": "high", "note": "n"}}]
    (result,) = eng.replicate(Changed, batch)
    assert result["status"] == 500
    assert result["msg"] == "Document definition is different than " + eng.get_bq_table_id(reading)
    assert rows_of(bq, eng.get_bq_table_id(reading)) == []
