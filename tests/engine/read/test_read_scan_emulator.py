"""scan end to end: the real query client on the local emulator, tables made
by create_table, rows put in with SQL INSERT statements."""

from __future__ import annotations

import datetime
import uuid

import pytest
from google.api_core.exceptions import BadRequest

import qem_fields as qf
from qem_engine import Document, ListField

from harness.emulator import engine_class, insert_rows as insert
from read_documents import Invoice, Order

SLOT = "emulator-reads"

ALIAS_GAP = pytest.mark.xfail(
    reason="emulator gap: its SQL translation reads a name that is both a column of the "
           "source and the alias of an UNNEST join (LEFT JOIN UNNEST(tags) AS tags) as ambiguous; "
           "BigQuery resolves such a name to the join's alias",
    raises=BadRequest, strict=True)


@ALIAS_GAP
def test_the_emulator_reads_an_alias_that_repeats_a_column_name_as_ambiguous(bq):
    rows = bq.query("SELECT DISTINCT k FROM (SELECT 'k1' AS k, ['a', 'b'] AS tags) "
                    "LEFT JOIN UNNEST(tags) AS tags WHERE tags = 'a'").result()
    assert [row["k"] for row in rows] == ["k1"]


def at(second):
    return datetime.datetime(2024, 1, 1, 0, 0, second, tzinfo=datetime.timezone.utc)


@pytest.fixture(scope="module")
def eng(engine, bq):
    # A class of its own, so its connection slots do not leak: the default
    # slot serves create_table, the documents' slot serves scan.
    return engine_class("EmulatorReadEngine", engine.BigqueryEngine, (bq, None), SLOT)


def with_tables(eng, bq, dataset, document, prefix):
    """A subclass of `document` in tables of its own (main and change log),
    made by create_table; answers it and the two table ids."""
    fresh = type(document)(document.__name__, (document,), {
        "__module__": __name__,
        "_collection_name": f"{prefix}_{uuid.uuid4().hex[:8]}",
        "_address": {"_db": SLOT, "project": bq.project, "_dataset": dataset},
    })
    eng.create_table(fresh)
    eng.create_table(fresh, True)
    return fresh, eng.get_bq_table_id(fresh), eng.get_bq_table_id(fresh, True)


TEXTS = {"q1": "it's", "q2": "back\\slash", "q3": "a;b", "q4": "ab", "q5": "semi;'quote",
         "q6": "line\nbreak", "q7": "cr\rx", "q8": "--; /* x"}


@pytest.fixture(scope="module")
def notes(eng, bq, dataset):
    class Note(Document):
        _collection_name = f"notes_{uuid.uuid4().hex[:8]}"
        _address = {"_db": SLOT, "project": bq.project, "_dataset": dataset}
        _key_fields = ["id"]
        id = qf.StringField(required=True)
        title = qf.StringField()
        size = qf.IntField()
        owner = qf.StringField()
        team = qf.IntField()
        tags = ListField(qf.StringField())

    eng.create_table(Note)
    eng.create_table(Note, True)
    insert(bq, eng.get_bq_table_id(Note), [
        {"id": "a", "title": "main-a", "owner": "u1", "team": 1},
        {"id": "b", "title": "main-b", "owner": "u1"},
        {"id": "c", "title": "main-c", "owner": "u2", "team": 7, "size": 3,
         "tags": ["red", "blue"]},
    ] + [{"id": key, "title": text, "owner": "u3"} for key, text in TEXTS.items()])
    insert(bq, eng.get_bq_table_id(Note, True), [
        {"id": "a", "title": "v1", "owner": "u1", "_ins": at(1), "_op": "I"},
        {"id": "a", "title": "v2", "owner": "u2", "team": 7, "size": 5, "_ins": at(2),
         "_op": "U"},
        {"id": "b", "title": "upd-b", "_ins": at(1), "_op": "U"},
        {"id": "b", "title": "upd-b", "_ins": at(2), "_op": "D"},
        {"id": "d", "title": "x", "_ins": at(1), "_op": "D"},
        {"id": "d", "title": "back-d", "owner": "u1", "team": 7, "tags": ["red"],
         "_ins": at(2), "_op": "I"},
    ])
    return Note


def test_newest_version_of_every_key_and_no_deleted_key(eng, notes):
    assert sorted(eng.scan(notes)) == sorted(["a", "c", "d", *TEXTS])


@pytest.mark.parametrize("title, ids", [
    ("v2", ["a"]),  # the newest change-log row wins
    ("v1", []),
    ("main-a", []),  # the main row of a key with change-log rows counts for nothing
    ("upd-b", []),  # the newest row of b is a deletion
    ("main-b", []),
    ("main-c", ["c"]),  # no change-log row: the main row
    ("back-d", ["d"]),  # inserted again after a deletion
])
def test_criteria_see_the_newest_version(eng, notes, title, ids):
    assert eng.scan(notes, title=title) == ids


@pytest.mark.parametrize("key", sorted(TEXTS))
def test_texts_with_quotes_backslashes_and_semicolons_match_exactly(eng, notes, key):
    assert eng.scan(notes, title=TEXTS[key]) == [key]


def test_numbers_and_operators(eng, notes):
    assert sorted(eng.scan(notes, size__ge__=3)) == ["a", "c"]
    assert eng.scan(notes, size__gt__=3, team=7) == ["a"]


@pytest.mark.parametrize("acl, ids", [
    ([{"owner": "u1"}], ["d"]),
    ([{"owner": "u2", "team": 7}, {"owner": "u1"}], ["a", "c", "d"]),
    ([{"owner": "u2", "team": 8}], []),
    ([{}, {"owner": "u3"}], sorted(TEXTS)),
])
def test_access_alternatives_filter(eng, notes, acl, ids):
    assert sorted(eng.scan(notes, acl)) == ids


def test_criteria_and_access_alternatives_together(eng, notes):
    assert eng.scan(notes, [{"owner": "u1"}], title="main-c") == []
    assert eng.scan(notes, [{"owner": "u2"}], title="main-c") == ["c"]


def test_limit_bounds_the_rows(eng, notes):
    got = eng.scan(notes, _limit=2)
    assert len(got) == 2 and set(got) <= {"a", "c", "d", *TEXTS}


@ALIAS_GAP
def test_criterion_on_a_list_of_texts(eng, notes):
    assert sorted(eng.scan(notes, tags="red")) == ["c", "d"]


# ------------------------------------------------------------ nested documents

@pytest.fixture(scope="module")
def orders(eng, bq, dataset):
    Orders, main, log = with_tables(eng, bq, dataset, Order, "orders")
    for sql in [
        f"INSERT INTO `{main}` (tenant, id, name, address, items) VALUES ('t', 'o1', 'n1', "
        "STRUCT('Paris' AS city, STRUCT(1.5 AS lat) AS geo, "
        "[STRUCT('l1' AS text), STRUCT('l2' AS text)] AS lines, ['z'] AS tags), "
        "[STRUCT(3 AS size, [STRUCT('s1' AS sku)] AS parts, ['q'] AS tags, "
        "STRUCT('red' AS color) AS meta)])",
        f"INSERT INTO `{main}` (tenant, id, name, address) VALUES ('t', 'o2', 'n2', "
        "STRUCT('Rome' AS city, STRUCT(2.5 AS lat) AS geo, "
        "CAST([] AS ARRAY<STRUCT<text STRING>>) AS lines, CAST([] AS ARRAY<STRING>) AS tags))",
        f"INSERT INTO `{main}` (tenant, id, name) VALUES ('t', 'o3', 'n3')",
        f"INSERT INTO `{log}` (tenant, id, name, address, _ins, _op) VALUES ('t', 'o2', 'n2', "
        "STRUCT('Rome' AS city, STRUCT(2.5 AS lat) AS geo, [STRUCT('l3' AS text)] AS lines, "
        "['y'] AS tags), TIMESTAMP '2024-01-01 00:00:01+00', 'U')",
    ]:
        bq.query(sql).result()
    return Orders


def test_without_criteria_documents_with_empty_lists_are_found(eng, orders):
    assert sorted(eng.scan(orders)) == ["t|o1", "t|o2", "t|o3"]


@pytest.mark.parametrize("criteria, ids", [
    ({"address__city": "Paris"}, ["t|o1"]),
    ({"address__geo__lat": 2.5}, ["t|o2"]),
    # a list of records inside an embedded document, its newest version included
    ({"address__lines__text": "l1"}, ["t|o1"]),
    ({"address__lines__text": "l3"}, ["t|o2"]),
    ({"address__lines__text__ne__": "none"}, ["t|o1", "t|o2"]),  # one id per document
    # a list of texts inside an embedded document
    ({"address__tags": "z"}, ["t|o1"]),
])
def test_criteria_inside_embedded_documents(eng, orders, criteria, ids):
    assert sorted(eng.scan(orders, **criteria)) == ids


def test_dotted_access_keys(eng, orders):
    assert eng.scan(orders, [{"address.city": "Rome"}]) == ["t|o2"]
    assert eng.scan(orders, [{"address.lines.text": "l2"}]) == ["t|o1"]


@ALIAS_GAP
@pytest.mark.parametrize("criteria", [{"items__size": 3}, {"items__parts__sku": "s1"},
                                      {"items__tags": "q"}, {"items__meta__color": "red"}])
def test_criterion_on_a_list_of_records(eng, orders, criteria):
    assert eng.scan(orders, **criteria) == ["t|o1"]


# ------------------------------------------------------------ empty lists

@pytest.fixture(scope="module")
def sparse(eng, bq, dataset):
    """Documents whose lists are empty, some or all: inside the embedded
    document (address.lines, address.tags), inside list items (items.parts,
    items.tags) and at the top level (items, tags)."""

    Sparse, main, _ = with_tables(eng, bq, dataset, Order, "sparse")
    no_lines = "CAST([] AS ARRAY<STRUCT<text STRING>>)"
    no_texts = "CAST([] AS ARRAY<STRING>)"
    no_parts = "CAST([] AS ARRAY<STRUCT<sku STRING>>)"
    for sql in [
        # every list holds something
        f"INSERT INTO `{main}` (tenant, id, name, tags, address, items) VALUES ('t', 's1', "
        "'n1', ['red'], STRUCT('Paris' AS city, STRUCT(1.5 AS lat) AS geo, "
        "[STRUCT('l1' AS text)] AS lines, ['z'] AS tags), "
        "[STRUCT(3 AS size, [STRUCT('p1' AS sku)] AS parts, ['q'] AS tags, "
        "STRUCT('red' AS color) AS meta)])",
        # every list empty, the item's lists too
        f"INSERT INTO `{main}` (tenant, id, name, tags, address, items) VALUES ('t', 's2', "
        f"'n2', {no_texts}, STRUCT('Rome' AS city, STRUCT(2.5 AS lat) AS geo, "
        f"{no_lines} AS lines, {no_texts} AS tags), "
        f"[STRUCT(5 AS size, {no_parts} AS parts, {no_texts} AS tags, "
        "STRUCT('blue' AS color) AS meta)])",
        # lines, but no tags and no items
        f"INSERT INTO `{main}` (tenant, id, name, tags, address) VALUES ('t', 's3', 'n3', "
        f"{no_texts}, STRUCT('Rome' AS city, STRUCT(2.5 AS lat) AS geo, "
        f"[STRUCT('l3' AS text)] AS lines, {no_texts} AS tags))",
        # nothing but the key and the name
        f"INSERT INTO `{main}` (tenant, id, name) VALUES ('t', 's4', 'n4')",
    ]:
        bq.query(sql).result()
    return Sparse


@pytest.mark.parametrize("criteria, ids", [
    # conditions that read no list: empty lists anywhere drop nothing
    ({"address__city": "Rome"}, ["t|s2", "t|s3"]),
    ({"address__geo__lat__gt__": 2.0}, ["t|s2", "t|s3"]),
    ({"name__ne__": "n1"}, ["t|s2", "t|s3", "t|s4"]),
    # a condition on one list of the embedded document: the other may be empty
    ({"address__lines__text": "l3"}, ["t|s3"]),
    ({"address__tags": "z"}, ["t|s1"]),
    # an empty list holds no element that meets a condition on it
    ({"address__lines__text__ne__": "none"}, ["t|s1", "t|s3"]),
    ({"address__tags__ne__": "none"}, ["t|s1"]),
])
def test_empty_lists_drop_only_the_documents_a_condition_on_them_rejects(eng, sparse, criteria,
                                                                         ids):
    assert sorted(eng.scan(sparse, **criteria)) == ids


@pytest.mark.parametrize("acl, criteria, ids", [
    # the second alternative lets in documents whose lists the first one reads
    ([{"address.tags": "z"}, {"name": "n2"}], {}, ["t|s1", "t|s2"]),
    ([{"address.lines.text": "l1"}, {"address.city": "Rome"}], {}, ["t|s1", "t|s2", "t|s3"]),
    ([{"address.lines.text": "l3"}, {"address.tags": "z"}, {"name": "n4"}], {},
     ["t|s1", "t|s3", "t|s4"]),
    # with a criterion that reads no list
    ([{"address.lines.text": "l3"}, {"name": "n2"}], {"address__city": "Rome"},
     ["t|s2", "t|s3"]),
    # with a criterion on one list and an alternative on another
    ([{"address.tags": "z"}, {"name": "n3"}], {"address__lines__text__ne__": "none"},
     ["t|s1", "t|s3"]),
])
def test_empty_lists_and_access_alternatives(eng, sparse, acl, criteria, ids):
    assert sorted(eng.scan(sparse, acl, **criteria)) == ids


@ALIAS_GAP
@pytest.mark.parametrize("acl, criteria, ids", [
    (None, {"items__size": 5}, ["t|s2"]),
    (None, {"items__meta__color": "blue"}, ["t|s2"]),
    (None, {"items__parts__sku": "p1"}, ["t|s1"]),
    ([{"tags": "red"}, {"name": "n2"}], {}, ["t|s1", "t|s2"]),
    ([{"items.tags": "q"}, {"address.city": "Rome"}], {}, ["t|s1", "t|s2", "t|s3"]),
])
def test_empty_top_level_lists(eng, sparse, acl, criteria, ids):
    assert sorted(eng.scan(sparse, acl, **criteria)) == ids


# ------------------------------------------------------------ lists inside lists

def texts(values):
    if not values:
        return "CAST([] AS ARRAY<STRING>)"
    return "[" + ", ".join(f"'{v}'" for v in values) + "]"


NO_PARTS = "CAST([] AS ARRAY<STRUCT<sku STRING, codes ARRAY<STRING>>>)"
NO_LINES = ("CAST([] AS ARRAY<STRUCT<qty INT64, parts ARRAY<STRUCT<sku STRING, codes "
            "ARRAY<STRING>>>, addr STRUCT<city STRING, tags ARRAY<STRING>>, tags ARRAY<STRING>>>)")


def part(sku, *codes):
    return f"STRUCT('{sku}' AS sku, {texts(codes)} AS codes)"


def line(qty, parts, city, city_tags=(), tags=()):
    parts_sql = "[" + ", ".join(parts) + "]" if parts else NO_PARTS
    return (f"STRUCT({qty} AS qty, {parts_sql} AS parts, "
            f"STRUCT('{city}' AS city, {texts(city_tags)} AS tags) AS addr, {texts(tags)} AS tags)")


def receipt(*lines):
    return f"STRUCT(0 AS total, {'[' + ', '.join(lines) + ']' if lines else NO_LINES} AS lines)"


@pytest.fixture(scope="module")
def invoices(eng, bq, dataset):
    """Lists of records inside the record r: i1 has two lines, one of them
    with a part whose codes are empty; i2 one line without parts; i3 no
    lines in the main table but one in its newer change-log row; i4 no r."""

    Invoices, main, log = with_tables(eng, bq, dataset, Invoice, "invoices")
    i1 = receipt(line(1, [part("p1", "c1"), part("p2")], "Oslo", ["north"], ["t1"]),
                 line(2, [part("p3", "c3")], "Rome"))
    i2 = receipt(line(1, [], "Rome", ["south"], ["t2"]))
    i3 = receipt(line(3, [part("p1", "c9")], "Bern"))
    for sql in [
        f"INSERT INTO `{main}` (id, name, r) VALUES ('i1', 'n1', {i1})",
        f"INSERT INTO `{main}` (id, name, r) VALUES ('i2', 'n2', {i2})",
        f"INSERT INTO `{main}` (id, name, r) VALUES ('i3', 'n3', {receipt()})",
        f"INSERT INTO `{main}` (id, name) VALUES ('i4', 'n4')",
        f"INSERT INTO `{log}` (id, name, r, _ins, _op) VALUES ('i3', 'n3', {i3}, "
        "TIMESTAMP '2024-01-01 00:00:01+00', 'U')",
    ]:
        bq.query(sql).result()
    return Invoices


@pytest.mark.parametrize("criteria, ids", [
    # the inner list of each line, the newest version included
    ({"r__lines__parts__sku": "p1"}, ["i1", "i3"]),
    ({"r__lines__parts__sku": "p2"}, ["i1"]),
    # three lists deep
    ({"r__lines__parts__codes": "c3"}, ["i1"]),
    ({"r__lines__parts__codes__ne__": "none"}, ["i1", "i3"]),
    # a record between two lists
    ({"r__lines__addr__tags": "south"}, ["i2"]),
    ({"r__lines__tags": "t2"}, ["i2"]),
    # both levels at once: the part must be one of that same line's
    ({"r__lines__qty": 2, "r__lines__parts__sku": "p3"}, ["i1"]),
    ({"r__lines__qty": 2, "r__lines__parts__sku": "p1"}, []),
    ({"r__lines__qty": 1, "r__lines__parts__sku": "p1"}, ["i1"]),
    # a line whose inner list is empty: found unless a condition reads that list
    ({"r__lines__qty": 1}, ["i1", "i2"]),
    ({"r__lines__addr__city": "Rome"}, ["i1", "i2"]),
    ({"r__lines__parts__sku__ne__": "none"}, ["i1", "i3"]),
])
def test_criteria_on_lists_inside_lists(eng, invoices, criteria, ids):
    assert sorted(eng.scan(invoices, **criteria)) == ids


@pytest.mark.parametrize("acl, criteria, ids", [
    ([{"r.lines.parts.sku": "p2"}], {}, ["i1"]),
    ([{"r.lines.parts.codes": "c9"}, {"r.lines.tags": "t2"}], {}, ["i2", "i3"]),
    ([{"r.lines.qty": 2, "r.lines.parts.sku": "p3"}], {}, ["i1"]),
    ([{"r.lines.qty": 2, "r.lines.parts.sku": "p1"}], {}, []),
    # the other alternative lets in the line without parts and the document without r
    ([{"r.lines.parts.sku": "p1"}, {"name": "n2"}, {"name": "n4"}], {},
     ["i1", "i2", "i3", "i4"]),
    # a criterion on the outer list and alternatives on the inner one: one line must meet both
    ([{"r.lines.parts.codes": "c1"}, {"name": "n2"}], {"r__lines__addr__city": "Rome"}, ["i2"]),
    ([{"r.lines.parts.codes": "c3"}], {"r__lines__addr__city": "Rome"}, ["i1"]),
])
def test_access_alternatives_on_lists_inside_lists(eng, invoices, acl, criteria, ids):
    assert sorted(eng.scan(invoices, acl, **criteria)) == ids


# ------------------------------------------------------------ IN lists

@pytest.mark.parametrize("criteria, ids", [
    ({"size__in__": [3, 5]}, ["a", "c"]),
    ({"size__in__": (5,)}, ["a"]),
    ({"title__in__": "main-c"}, ["c"]),
    ({"title__in__": ["v2", "back-d", "nope"]}, ["a", "d"]),
    ({"owner__not_in__": ("u1", "u3")}, ["a", "c"]),
    ({"team__not_in__": [7], "owner__in__": ["u1", "u2"]}, []),
])
def test_in_and_not_in(eng, notes, criteria, ids):
    assert sorted(eng.scan(notes, **criteria)) == ids


# ------------------------------------------------------------ control characters

HEX_ESCAPE_GAP = pytest.mark.xfail(
    reason="emulator gap: it does not decode BigQuery's \\x escapes in string literals "
           "(SELECT 'a\\x00b' answers the four characters a\\x00b); BigQuery reads them "
           "as the one character",
    raises=AssertionError, strict=True)


@HEX_ESCAPE_GAP
def test_the_emulator_decodes_hex_escapes(bq):
    (row,) = bq.query("SELECT 'a\\x00b' AS v").result()
    assert row["v"] == "a\x00b"


CONTROLS = {"k1": "nul\x00x", "k2": "tab\tx", "k3": "del\x7fx", "k4": "us\x1fx"}


@pytest.fixture(scope="module")
def controls(eng, bq, dataset):
    class Control(Document):
        _collection_name = f"controls_{uuid.uuid4().hex[:8]}"
        _address = {"_db": SLOT, "project": bq.project, "_dataset": dataset}
        _key_fields = ["id"]
        id = qf.StringField(required=True)
        title = qf.StringField()

    eng.create_table(Control)
    eng.create_table(Control, True)
    insert(bq, eng.get_bq_table_id(Control),
           [{"id": key, "title": text} for key, text in CONTROLS.items()])
    return Control


@HEX_ESCAPE_GAP
@pytest.mark.parametrize("key", sorted(CONTROLS))
def test_texts_with_control_characters_match_exactly(eng, controls, key):
    assert eng.scan(controls, title=CONTROLS[key]) == [key]
