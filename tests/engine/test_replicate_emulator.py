"""replicate end to end: the real clients on the local emulator, the rows
read back from the change-log table and through scan.

Document classes are flat, since appends to RECORD columns fail on the
emulator; the paths that its gaps hide are expected failures with their
reason.
"""

from __future__ import annotations

import datetime

import pytest
import qem_fields as qf
from google.api_core import exceptions
from qem_engine import Document

from harness.emulator import columns, engine_class, rows_of

SLOT = "emulator-replication"
UTC = datetime.timezone.utc


@pytest.fixture
def eng(engine, bq, bq_writer):
    # replicate takes the default pair and scan the document's own.
    return engine_class("EmulatorReplicationEngine", engine.BigqueryStreamEngine,
                        (bq, bq_writer), SLOT)


@pytest.fixture
def slot():
    return SLOT


@pytest.fixture
def reading(make_reading):
    return make_reading(with_tags=False)


@pytest.fixture
def clock(engine, monkeypatch):
    """The module's datetime answers whole seconds from 1_700_000_000 on,
    one per reading, so every change-log row has its own insert time."""
    readings = []

    class Frozen(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            readings.append(1_700_000_000 + len(readings))
            return datetime.datetime.fromtimestamp(readings[-1], tz=UTC)

    monkeypatch.setattr(engine, "datetime", Frozen)
    return readings


def at(seconds):
    return datetime.datetime.fromtimestamp(seconds, tz=UTC)


def change(i, op, sensor, **values):
    return {"id": f"t{i}", "op": op, "content": dict(values, sensor=sensor, _id=sensor)}


FIRST = [
    change(0, "I", "a", value=1.5, count=1, ok=True),
    change(1, "I", "b", value=2.0, count=2, ok=False),
    change(2, "I", "c", value=3.0, count=0, ok=True),
]
SECOND = [
    change(3, "U", "a", value=10.0, count=11, ok=False),
    change(4, "D", "b"),
]


def test_a_batch_into_missing_tables_creates_both_and_scan_shows_the_newest(
        eng, bq, reading, clock, fake_clock, capsys):
    table_id = eng.get_bq_table_id(reading)
    log_table_id = eng.get_bq_table_id(reading, is_log_table=True)
    assert eng.get_table_info(table_id) is None and eng.get_table_info(log_table_id) is None

    results = eng.replicate(reading, FIRST)
    assert results == [{"id": t["id"], "op": t["op"], "status": 200, "msg": ""} for t in FIRST]
    # One wait: the retry after the tables were made went through at once.
    assert fake_clock.sleeps == [1] and capsys.readouterr().out == ""
    assert columns(bq, log_table_id) == ["sensor", "value", "count", "ok", "_ins", "_op"]
    assert columns(bq, table_id) == ["sensor", "value", "count", "ok"]
    assert rows_of(bq, table_id, "sensor") == []

    assert [r["status"] for r in eng.replicate(reading, SECOND)] == [200, 200]
    expected = [
        {"sensor": "a", "value": 1.5, "count": 1, "ok": True, "_ins": at(1_700_000_000),
         "_op": "I"},
        {"sensor": "b", "value": 2.0, "count": 2, "ok": False, "_ins": at(1_700_000_001),
         "_op": "I"},
        {"sensor": "c", "value": 3.0, "count": 0, "ok": True, "_ins": at(1_700_000_002),
         "_op": "I"},
        {"sensor": "a", "value": 10.0, "count": 11, "ok": False, "_ins": at(1_700_000_003),
         "_op": "U"},
        {"sensor": "b", "value": None, "count": None, "ok": None, "_ins": at(1_700_000_004),
         "_op": "D"},
    ]
    assert rows_of(bq, log_table_id, "_ins") == expected
    # The callers' contents are as they were.
    assert FIRST[0]["content"] == {"value": 1.5, "count": 1, "ok": True, "sensor": "a",
                                   "_id": "a"}

    # The newest version of every key, deleted keys gone.
    assert sorted(eng.scan(reading)) == ["a", "c"]
    assert eng.scan(reading, value__gt__=5) == ["a"]
    assert eng.scan(reading, count=1) == []


def test_a_change_log_beside_an_existing_main_table(eng, bq, reading, clock, fake_clock):
    table_id = eng.get_bq_table_id(reading)
    eng.create_table(reading)
    eng.create(reading, {"sensor": "m", "value": 5.0, "count": 5, "ok": True})
    results = eng.replicate(reading, [change(0, "U", "m", value=6.0, count=6, ok=True)])
    assert results[0]["status"] == 200
    assert rows_of(bq, table_id, "sensor") == [
        {"sensor": "m", "value": 5.0, "count": 5, "ok": True}]
    assert eng.scan(reading, value__gt__=5.5) == ["m"]


def test_a_change_log_that_no_longer_fits_is_reported_400(eng, bq, address, reading, clock,
                                                          fake_clock):
    # The stored change log has a column the document lost (`value`), and
    # the document's `count` is now text: the service refuses the rows
    # inside the append's response, and neither column set holds the other.
    log_table_id = eng.get_bq_table_id(reading, is_log_table=True)
    eng.create_table(reading, is_log_table=True)

    class Changed(Document):
        _collection_name = reading._collection_name
        _address = address
        _key_fields = ["sensor"]
        sensor = qf.StringField(required=True)
        count = qf.StringField()
        note = qf.StringField()

    results = eng.replicate(Changed, [
        {"id": "x", "op": "I", "content": {"sensor": "x", "count": "seven", "note": "n"}}])
    assert results == [{"id": "x", "op": "I", "status": 400,
                        "msg": "Document definition is different than " + log_table_id}]
    assert fake_clock.sleeps == []
    assert rows_of(bq, log_table_id, "sensor") == []


@pytest.mark.xfail(reason="emulator gap: a writer field that the table lacks is accepted "
                          "silently and dropped, so the first append does not fail and "
                          "neither table is widened",
                   raises=AssertionError, strict=True)
def test_a_batch_with_a_new_field_widens_both_tables(eng, bq, reading, clock, fake_clock):
    table_id = eng.get_bq_table_id(reading)
    log_table_id = eng.get_bq_table_id(reading, is_log_table=True)
    eng.create_table(reading)
    eng.create_table(reading, is_log_table=True)

    class Wider(reading):
        _collection_name = reading._collection_name
        note = qf.StringField()

    assert eng.replicate(Wider, [change(0, "I", "w", note="new")])[0]["status"] == 200
    assert columns(bq, log_table_id)[-3:] == ["note", "_ins", "_op"]
    assert columns(bq, table_id)[-1] == "note"


def test_the_base_engine_reports_success_and_writes_nothing(engine, bq, reading, clock):
    eng = type("EmulatorBaseEngine", (engine.BigqueryEngine,), {})
    eng._database[""] = (bq, None)
    log_table_id = eng.get_bq_table_id(reading, is_log_table=True)
    assert [r["status"] for r in eng.replicate(reading, FIRST)] == [200] * 3
    with pytest.raises(exceptions.NotFound):
        bq.get_table(log_table_id)


def test_changes_to_one_key_under_a_standing_clock_keep_their_order(eng, engine, bq, reading,
                                                                    monkeypatch, fake_clock):
    # A coarse clock gives every change of a batch the same reading; the
    # stamps still order them, so scan finds the newest change of each key.
    class Still(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return at(1_700_000_000)

    monkeypatch.setattr(engine, "datetime", Still)
    eng.create_table(reading)
    eng.create_table(reading, is_log_table=True)
    batch = [change(0, "I", "a", count=1), change(1, "U", "a", count=2),
             change(2, "I", "b", count=1), change(3, "U", "a", count=3),
             change(4, "D", "b")]
    assert [r["status"] for r in eng.replicate(reading, batch)] == [200] * 5
    log_table_id = eng.get_bq_table_id(reading, is_log_table=True)
    stamps = [r["_ins"] for r in rows_of(bq, log_table_id, "_ins")]
    assert stamps == [at(1_700_000_000) + datetime.timedelta(microseconds=n) for n in range(5)]
    assert eng.scan(reading) == ["a"]
    assert eng.scan(reading, count=3) == ["a"]
    assert eng.scan(reading, count=2) == []
