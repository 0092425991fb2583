"""merge end to end: the real query client on the local emulator, tables
made by create_table, rows put in with SQL INSERT statements."""

from __future__ import annotations

import datetime
import re
import uuid

import pytest
import qem_fields as qf
from google.api_core.exceptions import BadRequest
from qem_engine import Document, ExternalField

from harness.emulator import engine_class, insert_rows as insert

SLOT = "emulator-merges"

UPDATE_SET_GAP = pytest.mark.xfail(
    reason="emulator gap: its SQL engine refuses a qualified column on the left of an "
           "UPDATE SET assignment (\"Qualified column names in UPDATE .. SET not "
           "supported\"); BigQuery takes the target's alias there",
    raises=BadRequest, strict=True)
# The slot time that the test wrapper gives the emulator's jobs, which have
# none of their own (its smoke test shows the gap).
SLOT_MILLIS = 321.9
REPORT_KEYS = ["data_model", "state", "purge_state", "start", "end", "billed_bytes",
               "slot_time_ms", "started_dt", "ended_dt", "duration_ms", "processed_bytes"]


def epoch(second):
    return datetime.datetime(2024, 1, 1, 0, 0, second, tzinfo=datetime.timezone.utc)


def at(second):
    """Seconds since the epoch of the change-log stamp `epoch(second)`."""
    return epoch(second).timestamp()


def rows_of(bq, table_id, *columns):
    rows = bq.query(f"SELECT {', '.join(columns)} FROM `{table_id}`").result()
    return sorted(tuple(row[c] for c in columns) for row in rows)


class WithSlotTime:
    """A query job of the emulator with the slot time it lacks; everything
    else is the job's own."""

    def __init__(self, job):
        self.job = job

    @property
    def slot_millis(self):
        own = self.job.slot_millis
        return SLOT_MILLIS if own is None else own

    def __getattr__(self, name):
        return getattr(self.job, name)


class UnqualifiedUpdateSet:
    """The real query client, with two changes for what the emulator lacks:
    the assignments after UPDATE SET lose their target alias ("origin.x =
    log_table.x" becomes "x = log_table.x"), so the emulator runs the
    engine's MERGE, and the jobs it answers get a slot time. Everything else
    passes through unchanged."""

    def __init__(self, client):
        self.client = client
        self.sent = []
        self.jobs = []

    def query(self, statement, *args, **kwargs):
        head, update_set, assignments = statement.partition("\nUPDATE SET ")
        if update_set:
            assignments = re.sub(r"(^|, \n)origin\.", r"\1", assignments)
        self.sent.append(statement)
        job = WithSlotTime(self.client.query(head + update_set + assignments, *args, **kwargs))
        self.jobs.append(job)
        return job

    def __getattr__(self, name):
        return getattr(self.client, name)


@pytest.fixture(scope="module")
def real_engine(engine, bq):
    # The default slot serves create_table; the documents' slot, merge.
    return engine_class("EmulatorMergeEngine", engine.BigqueryEngine, (bq, None), SLOT)


@pytest.fixture
def eng(engine, bq):
    client = UnqualifiedUpdateSet(bq)
    cls = type("EmulatorMergeEngine", (engine.BigqueryEngine,), {"client": client})
    cls._database[""] = (bq, None)
    cls._database[SLOT] = (client, None)
    return cls


def merged(eng, document_class, *args, **kwargs):
    """Runs merge and checks the report's frame: its keys in order, the
    merge job finished, the slot time as a whole number."""
    report = eng.merge(document_class, *args, **kwargs)
    assert list(report) == REPORT_KEYS
    assert report["data_model"] == document_class.__name__ and report["state"] == "DONE"
    assert report["slot_time_ms"] == int(SLOT_MILLIS)
    return report


def note_class(bq, dataset):
    class Note(Document):
        _collection_name = f"notes_{uuid.uuid4().hex[:8]}"
        _address = {"_db": SLOT, "project": bq.project, "_dataset": dataset}
        _key_fields = ["id"]
        id = qf.StringField(required=True)
        title = qf.StringField()
        size = qf.IntField()
        owner = qf.StringField()
        memo = qf.StringField(stateful=False)
        author = ExternalField(Document)  # no column: not merged

    return Note


@pytest.fixture
def notes(eng, bq, dataset):
    """Main rows a, b, c; change-log rows for a (two updates), b (deleted),
    d (inserted), e (inserted, then deleted) and f (deleted, never there)."""
    Note = note_class(bq, dataset)
    eng.create_table(Note)
    eng.create_table(Note, True)
    insert(bq, eng.get_bq_table_id(Note), [
        {"id": "a", "title": "main-a", "size": 1, "owner": "u2", "memo": "kept-a"},
        {"id": "b", "title": "main-b", "size": 2, "owner": "u1"},
        {"id": "c", "title": "main-c", "size": 3, "owner": "u1"},
    ])
    insert(bq, eng.get_bq_table_id(Note, True), [
        {"id": "a", "title": "v1", "size": 10, "owner": "u1", "_ins": epoch(1), "_op": "U"},
        {"id": "a", "title": "v2", "size": 20, "owner": "u1", "memo": "log-a",
         "_ins": epoch(2), "_op": "U"},
        {"id": "b", "title": "main-b", "owner": "u1", "_ins": epoch(2), "_op": "D"},
        {"id": "d", "title": "new-d", "size": 4, "owner": "u2", "memo": "log-d",
         "_ins": epoch(3), "_op": "I"},
        {"id": "e", "title": "new-e", "owner": "u1", "_ins": epoch(1), "_op": "I"},
        {"id": "e", "title": "new-e", "owner": "u1", "_ins": epoch(3), "_op": "D"},
        {"id": "f", "title": "gone-f", "owner": "u2", "_ins": epoch(1), "_op": "D"},
    ])
    return Note


def main_rows(eng, bq, document_class):
    return rows_of(bq, eng.get_bq_table_id(document_class), "id", "title", "size", "memo")


def log_rows(eng, bq, document_class):
    return rows_of(bq, eng.get_bq_table_id(document_class, True), "id", "title", "_op")


@UPDATE_SET_GAP
def test_the_emulator_refuses_a_qualified_column_in_update_set(bq, dataset):
    table_id = f"{bq.project}.{dataset}.qualified_{uuid.uuid4().hex[:8]}"
    bq.query(f"CREATE TABLE `{table_id}` (k STRING, v STRING)").result()
    bq.query(f"MERGE INTO `{table_id}` AS t USING (SELECT 'k' AS k, 'v' AS v) AS s "
             "ON t.k = s.k WHEN MATCHED THEN UPDATE SET t.v = s.v").result()


@UPDATE_SET_GAP
def test_the_merge_statement_as_sent_to_bigquery(real_engine, bq, dataset):
    Note = note_class(bq, dataset)
    real_engine.create_table(Note)
    real_engine.create_table(Note, True)
    real_engine.merge(Note)


def test_the_statement_differs_from_the_engines_only_in_update_set(eng, notes):
    merged(eng, notes)
    (sent,) = eng.client.sent
    assert "UPDATE SET origin.title = log_table.title, \norigin.size = log_table.size, \n" \
           "origin.owner = log_table.owner\n" in sent


def test_the_newest_change_log_row_of_each_key_inserts_updates_or_deletes(eng, bq, notes):
    merged(eng, notes)
    assert main_rows(eng, bq, notes) == [
        # updated from its newest row; the column that is not stateful keeps
        # the main row's value
        ("a", "v2", 20, "kept-a"),
        ("c", "main-c", 3, None),  # no change-log row
        ("d", "new-d", 4, None),  # inserted without the column that is not stateful
    ]
    # The change log is left as it was.
    assert len(log_rows(eng, bq, notes)) == 7


def test_a_second_merge_changes_nothing_more(eng, bq, notes):
    merged(eng, notes)
    first = main_rows(eng, bq, notes)
    merged(eng, notes)
    assert main_rows(eng, bq, notes) == first


@pytest.mark.parametrize("window, rows", [
    # both ends inclusive, to the microsecond of the stamp
    ({"start": at(2), "end": at(2)}, [("a", "v2", 20, "kept-a"), ("c", "main-c", 3, None)]),
    ({"start": at(3)}, [("a", "main-a", 1, "kept-a"), ("b", "main-b", 2, None),
                        ("c", "main-c", 3, None), ("d", "new-d", 4, None)]),
    # before the deletions of b and e: a's first update and e's insertion
    ({"end": at(1)}, [("a", "v1", 10, "kept-a"), ("b", "main-b", 2, None),
                      ("c", "main-c", 3, None), ("e", "new-e", None, None)]),
    ({"start": at(2) + 0.5, "end": at(3) - 0.5},
     [("a", "main-a", 1, "kept-a"), ("b", "main-b", 2, None), ("c", "main-c", 3, None)]),
])
def test_a_time_window_bounds_what_is_merged(eng, bq, notes, window, rows):
    merged(eng, notes, **window)
    assert main_rows(eng, bq, notes) == rows


def test_criteria_restrict_the_change_log_rows(eng, bq, notes):
    merged(eng, notes, criteria={"owner": "u2"})
    assert main_rows(eng, bq, notes) == [
        ("a", "main-a", 1, "kept-a"), ("b", "main-b", 2, None), ("c", "main-c", 3, None),
        ("d", "new-d", 4, None)]


def test_a_row_that_no_longer_meets_the_criteria_is_updated_not_inserted_again(
        eng, bq, notes):
    # a's main row belongs to u2; its newest change-log row to u1.
    merged(eng, notes, criteria={"owner": "u1"})
    assert main_rows(eng, bq, notes) == [("a", "v2", 20, "kept-a"), ("c", "main-c", 3, None)]


@pytest.mark.parametrize("title, ids", [
    ("semi;'quote", ["q"]),
    ("semi'quote", []),
    ("back\\slash", ["r"]),
])
def test_text_criteria_match_exactly(eng, bq, dataset, title, ids):
    Note = note_class(bq, dataset)
    eng.create_table(Note)
    eng.create_table(Note, True)
    insert(bq, eng.get_bq_table_id(Note, True), [
        {"id": "q", "title": "semi;'quote", "_ins": epoch(1), "_op": "I"},
        {"id": "r", "title": "back\\slash", "_ins": epoch(1), "_op": "I"},
    ])
    merged(eng, Note, criteria={"title": title})
    assert [row[0] for row in main_rows(eng, bq, Note)] == ids


def test_criteria_on_nested_paths_are_not_applied(eng, bq, notes):
    merged(eng, notes, criteria={"owner__city": object()})
    assert [row[0] for row in main_rows(eng, bq, notes)] == ["a", "c", "d"]


def test_a_purge_with_a_criterion_merge_does_not_apply_is_refused_untouched(eng, bq, notes):
    main, log = main_rows(eng, bq, notes), log_rows(eng, bq, notes)
    with pytest.raises(ValueError, match="'owner__city'"):
        eng.merge(notes, at(3), None, True, {"owner": "u2", "owner__city": "Oslo"})
    assert eng.client.sent == []
    assert (main_rows(eng, bq, notes), log_rows(eng, bq, notes)) == (main, log)


def test_purge_deletes_the_change_log_rows_before_start(eng, bq, notes):
    merged(eng, notes, start=at(2), purge=True)
    assert log_rows(eng, bq, notes) == [
        ("a", "v2", "U"), ("b", "main-b", "D"), ("d", "new-d", "I"), ("e", "new-e", "D")]
    assert main_rows(eng, bq, notes) == [("a", "v2", 20, "kept-a"), ("c", "main-c", 3, None),
                                         ("d", "new-d", 4, None)]


def test_purge_deletes_only_rows_that_meet_the_criteria(eng, bq, notes):
    merged(eng, notes, at(3), None, True, {"owner": "u2"})
    assert log_rows(eng, bq, notes) == [
        ("a", "v1", "U"), ("a", "v2", "U"), ("b", "main-b", "D"), ("d", "new-d", "I"),
        ("e", "new-e", "D"), ("e", "new-e", "I")]


@pytest.mark.parametrize("start", [0, None])
def test_without_a_start_other_than_zero_nothing_is_purged(eng, bq, notes, start):
    merged(eng, notes, start=start, purge=True)
    assert len(log_rows(eng, bq, notes)) == 7


def test_keys_alone_and_a_key_that_is_not_stateful(eng, bq, dataset):
    class Tag(Document):
        _collection_name = f"tags_{uuid.uuid4().hex[:8]}"
        _address = {"_db": SLOT, "project": bq.project, "_dataset": dataset}
        _key_fields = ["tenant", "name"]
        tenant = qf.StringField(required=True, stateful=False)
        name = qf.StringField(required=True)

    eng.create_table(Tag)
    eng.create_table(Tag, True)
    insert(bq, eng.get_bq_table_id(Tag), [{"tenant": "t1", "name": "old"},
                                          {"tenant": "t1", "name": "kept"}])
    insert(bq, eng.get_bq_table_id(Tag, True), [
        {"tenant": "t1", "name": "old", "_ins": epoch(1), "_op": "D"},
        {"tenant": "t1", "name": "kept", "_ins": epoch(1), "_op": "U"},
        {"tenant": "t2", "name": "old", "_ins": epoch(1), "_op": "I"},
    ])
    merged(eng, Tag)
    assert rows_of(bq, eng.get_bq_table_id(Tag), "tenant", "name") == [
        ("t1", "kept"), ("t2", "old")]


def test_the_report_has_the_jobs_state_and_statistics(eng, notes):
    report = merged(eng, notes, at(2), None, True)
    purge, merge = eng.client.jobs
    assert report["purge_state"] == purge.state == "DONE" and merge.state == "DONE"
    assert (report["start"], report["end"]) == (at(2), None)
    assert type(report["slot_time_ms"]) is int
    # The merge job's own statistics and times: whole seconds in the texts,
    # the exact difference in whole milliseconds.
    assert report["billed_bytes"] == merge.total_bytes_billed
    assert report["processed_bytes"] == merge.total_bytes_processed
    assert report["started_dt"] == merge.started.strftime("%Y-%m-%dT%H:%M:%S")
    assert report["ended_dt"] == merge.ended.strftime("%Y-%m-%dT%H:%M:%S")
    assert report["duration_ms"] == (merge.ended - merge.started) // datetime.timedelta(
        milliseconds=1)
    assert type(report["duration_ms"]) is int and report["duration_ms"] >= 0
