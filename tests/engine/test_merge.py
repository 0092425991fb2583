"""merge with a spy query client: the purge and MERGE statements, when the
purge runs, the order of the jobs, the report, the errors."""

from __future__ import annotations

import datetime
import re

import pytest
import qem_fields as qf
from qem_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ExternalField

from harness.spies import SpyJob, SpyQueryClient, SpyWriter
from qem_engine_bigquery.engine import BigqueryEngine

SLOT = "merges"
ADDRESS = {"_db": SLOT, "project": "p", "_dataset": "d"}


class Address(EmbeddedDocument):
    city = qf.StringField()


class Note(Document):
    _collection_name = "notes"
    _address = ADDRESS
    _key_fields = ["id"]
    id = qf.StringField(required=True)
    title = qf.StringField()
    size = qf.IntField()
    score = qf.FloatField()
    public = qf.BooleanField()
    address = EmbeddedDocumentField(Address)


class Rich(Document):
    """Fields that do not all become merged columns."""

    _collection_name = "notes"
    _address = ADDRESS
    _key_fields = ["tenant", "id"]
    tenant = qf.StringField(required=True)
    id = qf.StringField(required=True, stateful=False)  # a key whatever its flag
    title = qf.StringField()
    note = qf.StringField(stateful=False)  # kept as the main table has it
    owner = ExternalField(Note)  # no column at all
    _secret = qf.StringField()  # no column either
    size = qf.IntField()


class KeysOnly(Document):
    _collection_name = "notes"
    _address = ADDRESS
    _key_fields = ["tenant", "id"]
    tenant = qf.StringField()
    id = qf.StringField()
    note = qf.StringField(stateful=False)


T0 = datetime.datetime(2024, 1, 2, 3, 4, 5, 200000, tzinfo=datetime.timezone.utc)


class Job(SpyJob):
    """A query job with the statistics the report reads; ``result()``
    answers, or raises, ``result``."""

    def __init__(self, log=None, *, duration=datetime.timedelta(seconds=1.2345), result=None,
                 **attrs):
        stats = {"state": "DONE", "total_bytes_billed": 10485760, "slot_millis": 321,
                 "started": T0, "ended": T0 + duration, "total_bytes_processed": 2048}
        super().__init__(**{**stats, **attrs})
        if result is not None:
            self._scripts["result"].clear()
            self.script("result", result)
        if log is not None:
            object.__setattr__(self, "log", log)


@pytest.fixture
def merger(make_engine):
    """``merger(*jobs, **attrs)``: a fresh engine class whose document slot
    holds a query spy answering ``query`` with the jobs in turn (by default
    two finished ones). The default slot holds a spy that must stay unused."""

    def make(*jobs, **attrs):
        eng = make_engine(name="MergeEngine", **attrs)
        spy = SpyQueryClient()
        spy.script("query", *(jobs or (Job(), Job())))
        eng._database[SLOT] = (spy, None)
        eng._database[""] = (SpyQueryClient(), SpyWriter())
        return eng, spy

    return make


def statements(spy):
    """The statements sent, each the only argument of its query call."""
    calls = spy.calls_of("query")
    assert all(c.kwargs == {} and len(c.args) == 1 for c in calls)
    return [c.args[0] for c in calls]


TEMPLATE_PATTERN = re.compile(
    "".join("(.*?)" if part == "{}" else re.escape(part)
            for part in re.split(r"(\{\})", BigqueryEngine.merge_sql_template)),
    re.DOTALL)
PIECES = ["table", "partition", "log_table", "log_where", "on", "insert", "values", "update"]


def pieces_of(merge_statement):
    match = TEMPLATE_PATTERN.fullmatch(merge_statement)
    assert match, merge_statement
    return dict(zip(PIECES, match.groups()))


def merge_pieces(eng, spy, *args, **kwargs):
    eng.merge(*args, **kwargs)
    return pieces_of(statements(spy)[-1])


# ------------------------------------------------------------ the statements

def test_merge_statement_of_a_plain_call(merger):
    eng, spy = merger()
    eng.merge(Note)
    assert statements(spy) == [
        "\nMERGE INTO `p.d.notes` AS origin\nUSING (\n"
        "   SELECT * EXCEPT(_ins, _row_number) FROM (\n"
        "         SELECT \n"
        "         *, ROW_NUMBER() OVER (PARTITION BY id ORDER BY _ins DESC) as _row_number\n"
        "         FROM `p.d.notes_rlog`\n"
        "         WHERE 1=1\n"
        "      ) WHERE _row_number = 1\n"
        ") as log_table\n"
        "ON origin.id = log_table.id\n"
        "WHEN NOT MATCHED AND _op != 'D' THEN \n"
        "INSERT (id, title, size, score, public, address)\n"
        "VALUES (id, title, size, score, public, address)\n"
        "WHEN MATCHED AND _OP = 'D' THEN DELETE\n"
        "WHEN MATCHED AND _OP != 'D' THEN \n"
        "UPDATE SET origin.title = log_table.title, \n"
        "origin.size = log_table.size, \n"
        "origin.score = log_table.score, \n"
        "origin.public = log_table.public, \n"
        "origin.address = log_table.address\n"
        "    "]


def test_purge_statement_then_merge_statement(merger):
    eng, spy = merger()
    eng.merge(Note, 100, None, True, {"title": "x"})
    purge, merge = statements(spy)
    assert purge == ("DELETE FROM `p.d.notes_rlog` WHERE 1=1 AND title = 'x' "
                     "AND _ins < TIMESTAMP_MICROS(100000000)")
    assert pieces_of(merge)["log_where"] == (
        "1=1 AND title = 'x' AND _ins >= TIMESTAMP_MICROS(100000000)")


def test_composite_keys_partition_and_match_in_their_order(merger):
    eng, spy = merger()
    pieces = merge_pieces(eng, spy, Rich)
    assert pieces["partition"] == "tenant, id"
    assert pieces["on"] == "origin.tenant = log_table.tenant\nAND origin.id = log_table.id"


def test_only_columns_are_merged_and_keys_always_inserted(merger):
    # The id key is not stateful: a new row without it would be matched by
    # no later merge. The external reference and the "_" field have no
    # column; naming them would fail every merge of the class.
    eng, spy = merger()
    pieces = merge_pieces(eng, spy, Rich)
    assert pieces["insert"] == pieces["values"] == "tenant, id, title, size"
    assert pieces["update"] == ("origin.title = log_table.title, \n"
                                "origin.size = log_table.size")


def test_a_class_of_keys_alone_assigns_its_keys_to_themselves(merger):
    # "UPDATE SET" followed by nothing is no statement.
    eng, spy = merger()
    pieces = merge_pieces(eng, spy, KeysOnly)
    assert pieces["insert"] == "tenant, id"
    assert pieces["update"] == ("origin.tenant = log_table.tenant, \n"
                                "origin.id = log_table.id")


# ------------------------------------------------------------ window and purge

@pytest.mark.parametrize("start, end, log_where", [
    (None, None, "1=1"),
    (10, None, "1=1 AND _ins >= TIMESTAMP_MICROS(10000000)"),
    (None, 20, "1=1 AND _ins <= TIMESTAMP_MICROS(20000000)"),
    (1.5, 2.5, "1=1 AND _ins >= TIMESTAMP_MICROS(1500000) AND _ins <= TIMESTAMP_MICROS(2500000)"),
    # truncated toward zero, not rounded
    (10.0000009, -1.5000009,
     "1=1 AND _ins >= TIMESTAMP_MICROS(10000000) AND _ins <= TIMESTAMP_MICROS(-1500000)"),
    # the product in float arithmetic, as the change-log stamps are made
    (1.000001, None, "1=1 AND _ins >= TIMESTAMP_MICROS(1000000)"),
    (0, None, "1=1 AND _ins >= TIMESTAMP_MICROS(0)"),
    (False, True, "1=1 AND _ins >= TIMESTAMP_MICROS(0) AND _ins <= TIMESTAMP_MICROS(1000000)"),
    (1704067200123456, None, "1=1 AND _ins >= TIMESTAMP_MICROS(1704067200123456000000)"),
    ("10", b"20", "1=1"),
    ([1], {}, "1=1"),
])
def test_the_window_bounds_numbers_only(merger, start, end, log_where):
    eng, spy = merger()
    assert merge_pieces(eng, spy, Note, start, end)["log_where"] == log_where


def sneaky(base):
    """A ``base`` number whose text and products are SQL, not a number."""

    def sql(*_):
        return "0) OR (1=1"

    return type(f"Sneaky{base.__name__.capitalize()}", (base,),
                {"__mul__": sql, "__rmul__": sql, "__repr__": sql, "__str__": sql})


SneakyInt, SneakyFloat = sneaky(int), sneaky(float)


def test_window_times_enter_as_the_text_of_their_value(merger):
    eng, spy = merger()
    pieces = merge_pieces(eng, spy, Note, SneakyInt(2), SneakyFloat(3.5))
    assert pieces["log_where"] == (
        "1=1 AND _ins >= TIMESTAMP_MICROS(2000000) AND _ins <= TIMESTAMP_MICROS(3500000)")


@pytest.mark.parametrize("purge, start, purged", [
    (True, 5, True),
    (True, 2.5, True),
    (True, True, True),
    (1, -5, True),
    (True, 0, False),
    (True, 0.0, False),
    (True, -0.0, False),
    (True, False, False),
    (True, None, False),
    (True, "5", False),
    (False, 5, False),
    (None, 5, False),
    ("", 5, False),
])
def test_a_purge_runs_when_asked_for_and_start_is_a_number_other_than_zero(
        merger, purge, start, purged):
    eng, spy = merger()
    report = eng.merge(Note, start=start, purge=purge)
    sent = statements(spy)
    assert len(sent) == (2 if purged else 1)
    assert report["purge_state"] == ("DONE" if purged else "NONE")
    if purged:
        micros = int(start * 1000000)
        assert sent[0] == ("DELETE FROM `p.d.notes_rlog` WHERE 1=1 "
                           f"AND _ins < TIMESTAMP_MICROS({micros})")
    # The window's lower bound does not depend on the purge.
    has_bound = isinstance(start, (int, float))
    assert ("_ins >= TIMESTAMP_MICROS(" in pieces_of(sent[-1])["log_where"]) == has_bound


def test_the_purge_is_awaited_before_the_merge_is_sent(merger):
    log = []
    purge_job = Job(log, state="PURGED")
    merge_job = Job(log)
    eng, spy = merger(purge_job, merge_job)
    object.__setattr__(spy, "log", log)
    report = eng.merge(Note, 5, 10, True)
    assert [(who, call.name) for who, call in log] == [
        (spy, "query"), (purge_job, "result"), (spy, "query"), (merge_job, "result")]
    assert all(call.args == () and call.kwargs == {}
               for who, call in log if call.name == "result")
    assert report["purge_state"] == "PURGED"


# ------------------------------------------------------------ criteria

@pytest.mark.parametrize("criteria, conditions", [
    (None, []),
    ({}, []),
    ({"size__gt__": 5}, ["size > 5"]),
    ({"score__le__": 2.5}, ["score <= 2.5"]),
    ({"public": True}, ["public = True"]),
    ({"size": SneakyInt(7)}, ["size = 7"]),
    ({"score": float("inf")}, ["score = CAST('inf' AS FLOAT64)"]),
    ({"title": "it's"}, [r"title = 'it\'s'"]),
    # a semicolon inside a literal is part of the value, not a separator
    ({"title": "a;b"}, ["title = 'a;b'"]),
    ({"title": "x'; DROP TABLE t; --"}, [r"title = 'x\'; DROP TABLE t; --'"]),
    # in the order of the mapping
    ({"title__ne__": "b", "size": 1}, ["title != 'b'", "size = 1"]),
    # IN and NOT IN take a list, a tuple or a single value
    ({"size__in__": [1, 2]}, ["size IN (1, 2)"]),
    ({"title__not_in__": ("a", "b")}, ["title NOT IN ('a', 'b')"]),
    ({"size__in__": 3}, ["size IN (3)"]),
    # control characters as hex escapes
    ({"title": "a\x00b\x1f"}, [r"title = 'a\x00b\x1f'"]),
])
def test_criteria_choose_change_log_rows_and_purged_rows(merger, criteria, conditions):
    eng, spy = merger()
    eng.merge(Note, 7, purge=True, criteria=criteria)
    purge, merge = statements(spy)
    where = " AND ".join(["1=1"] + conditions)
    assert purge == (f"DELETE FROM `p.d.notes_rlog` WHERE {where} "
                     "AND _ins < TIMESTAMP_MICROS(7000000)")
    pieces = pieces_of(merge)
    assert pieces["log_where"] == where + " AND _ins >= TIMESTAMP_MICROS(7000000)"
    # A main row matches by its key alone: with the criteria there, a row
    # that no longer meets them would be "not matched" and inserted again.
    assert pieces["on"] == "origin.id = log_table.id"


# The purge takes the merge's criteria, so one that merge does not apply
# would widen the purge to rows the caller meant to keep: with a purge it is
# refused before any statement runs, without one it is ignored.
# (criteria, how the error names the one merge does not apply, the
# conditions merge applies without a purge)
NESTED_CRITERIA = [
    ({"address__city": "Paris"}, "'address__city' (nested path 'address.city')", ""),
    # made up, after a criterion that applies; its value is never looked at
    ({"size": 1, "title__city__ne__": object()}, "'title__city__ne__' (nested path 'title.city')",
     " AND size = 1"),
]


@pytest.mark.parametrize("criteria, named, applied", NESTED_CRITERIA)
@pytest.mark.parametrize("start, purge", [(7, True), (-0.5, 1), (float("nan"), "yes")])
def test_a_purge_refuses_a_criterion_that_merge_does_not_apply(merger, criteria, named, applied,
                                                               start, purge):
    eng, spy = merger()
    with pytest.raises(ValueError, match=re.escape(named) + ".* not applied by merge"):
        eng.merge(Note, start, purge=purge, criteria=criteria)
    assert statements(spy) == []


@pytest.mark.parametrize("criteria, named, applied", NESTED_CRITERIA)
@pytest.mark.parametrize("start, purge, log_bound", [
    (7, False, " AND _ins >= TIMESTAMP_MICROS(7000000)"),
    (0, True, " AND _ins >= TIMESTAMP_MICROS(0)"),
    (None, True, ""),
])
def test_without_a_purge_a_nested_criterion_is_ignored(merger, criteria, named, applied, start,
                                                       purge, log_bound):
    eng, spy = merger()
    eng.merge(Note, start, purge=purge, criteria=criteria)
    (merge,) = statements(spy)
    assert pieces_of(merge)["log_where"] == "1=1" + applied + log_bound


def test_a_nested_criterion_is_never_converted(merger):
    seen = []

    @classmethod
    def _get_sql_value_from_field_path(cls, document_class, field_path, value):
        seen.append((document_class, field_path, value))
        return 1

    eng, spy = merger(_get_sql_value_from_field_path=_get_sql_value_from_field_path)
    eng.merge(Note, criteria={"address__city": object(), "size": "s"})
    assert seen == [(Note, "size", "s")]
    assert pieces_of(statements(spy)[0])["log_where"] == "1=1 AND size = 1"


# ------------------------------------------------------------ through the class

def test_every_step_goes_through_the_calling_class(merger):
    parsed = []

    @classmethod
    def parse_search_option(cls, key):
        parsed.append(key)
        return key, "~", "ordering"

    @classmethod
    def get_bq_table_id(cls, document_class, is_log_table=False):
        assert document_class is Note
        return "log!" if is_log_table else "main!"

    eng, spy = merger(
        merge_sql_template="[{}|{}|{}|{}|{}|{}|{}|{}]",
        _sql_safe=classmethod(lambda cls, statement: "<" + statement + ">"),
        _get_sql_value_from_field_path=classmethod(lambda cls, dc, path, value: f"L({value})"),
        parse_search_option=parse_search_option,
        get_bq_table_id=get_bq_table_id)
    eng.merge(Note, 1, 2, True, {"size": 3})
    assert parsed == ["size"]
    assert statements(spy) == [
        "DELETE FROM `<log!>` WHERE <1=1 AND size ~ L(3) AND _ins < TIMESTAMP_MICROS(1000000)>",
        "[<main!>|<id>|<log!>|<1=1 AND size ~ L(3) AND _ins >= TIMESTAMP_MICROS(1000000) "
        "AND _ins <= TIMESTAMP_MICROS(2000000)>|<origin.id = log_table.id>"
        "|<id, title, size, score, public, address>|<id, title, size, score, public, address>"
        "|<origin.title = log_table.title, \norigin.size = log_table.size, \n"
        "origin.score = log_table.score, \norigin.public = log_table.public, \n"
        "origin.address = log_table.address>]"]


def test_the_document_classs_own_connection_is_used(merger):
    eng, spy = merger()
    asked = []
    real = eng.get_connection.__func__

    def get_connection(cls, *args):
        asked.append(args)
        return real(cls, *args)

    eng.get_connection = classmethod(get_connection)
    eng.merge(Note)
    assert asked == [(Note,)]
    default_spy, _ = eng._database[""]
    assert default_spy.calls == [] and len(statements(spy)) == 1


# ------------------------------------------------------------ the report

def test_report_keys_in_order_with_the_merge_jobs_statistics(merger):
    merge_job = Job(state="DONE", total_bytes_billed=None, slot_millis=42.9,
                    total_bytes_processed="123")
    eng, spy = merger(Job(state="PURGE-DONE"), merge_job)
    report = eng.merge(Note, 5, 9.5, True)
    assert list(report.items()) == [
        ("data_model", "Note"),
        ("state", "DONE"),
        ("purge_state", "PURGE-DONE"),
        ("start", 5),
        ("end", 9.5),
        ("billed_bytes", None),
        ("slot_time_ms", 42),
        ("started_dt", "2024-01-02T03:04:05"),
        ("ended_dt", "2024-01-02T03:04:06"),
        ("duration_ms", 1234),
        ("processed_bytes", "123"),
    ]
    assert type(report) is dict and type(report["slot_time_ms"]) is int


@pytest.mark.parametrize("start, end, reported", [
    (None, None, (None, None)),
    ("5", b"6", (None, None)),
    (0, False, (0, False)),
    (True, 2.5, (True, 2.5)),
])
def test_report_window_holds_the_numbers_given(merger, start, end, reported):
    eng, spy = merger()
    report = eng.merge(Note, start, end)
    assert (report["start"], report["end"]) == reported
    assert report["purge_state"] == "NONE"
    assert list(report) == ["data_model", "state", "purge_state", "start", "end", "billed_bytes",
                            "slot_time_ms", "started_dt", "ended_dt", "duration_ms",
                            "processed_bytes"]


@pytest.mark.parametrize("duration, ms", [
    (datetime.timedelta(seconds=1.2345), 1234),
    # exact: seconds since the epoch as floats would make these 0, 1 and 1233
    (datetime.timedelta(microseconds=1000), 1),
    (datetime.timedelta(microseconds=2000), 2),
    (datetime.timedelta(microseconds=1234000), 1234),
    (datetime.timedelta(microseconds=999), 0),
    (datetime.timedelta(days=3, microseconds=5500), 259200005),
    # toward zero when the clock went back
    (datetime.timedelta(microseconds=-1500), -1),
])
def test_duration_in_whole_milliseconds(merger, duration, ms):
    eng, spy = merger(Job(duration=duration))
    assert eng.merge(Note)["duration_ms"] == ms


def test_slot_millis_is_made_an_int(merger):
    class Millis(int):
        pass

    eng, spy = merger(Job(slot_millis=Millis(7)))
    millis = eng.merge(Note)["slot_time_ms"]
    assert millis == 7 and type(millis) is int


@pytest.mark.parametrize("missing, error", [
    ({"slot_millis": None}, TypeError),
    ({"started": None}, AttributeError),
    ({"ended": None}, AttributeError),
])
def test_a_job_without_timing_fails_after_both_statements(merger, missing, error):
    eng, spy = merger(Job(), Job(**missing))
    with pytest.raises(error):
        eng.merge(Note, 1, purge=True)
    assert len(statements(spy)) == 2


# ------------------------------------------------------------ errors

class NoStateful(qf.BaseField):
    def __init__(self):
        pass


class Other(Document):
    _collection_name = "notes"
    _address = ADDRESS
    _key_fields = ["id"]
    id = qf.StringField()
    owner = ExternalField(Note)
    _secret = qf.StringField()


def wrong_pair(eng):
    eng._database[SLOT] = (SpyQueryClient(),)


def wrong_parse(eng):
    eng.parse_search_option = classmethod(lambda cls, key: (key, "="))


@pytest.mark.parametrize("document_class, criteria, setup, error", [
    (Note, {"nope": 1}, None, ValueError),
    (Note, {"Title": 1}, None, ValueError),
    (Other, {"owner": "u"}, None, ValueError),  # a field without a column
    (Other, {"_secret": "s"}, None, ValueError),
    (Note, {"size": None}, None, TypeError),
    (Note, {"size": [1]}, None, TypeError),
    (Note, {"title": b"x"}, None, TypeError),
    (Note, {"size": 1}, wrong_pair, ValueError),
    (Note, {"size": 1}, wrong_parse, ValueError),
    (type("NoKeys", (Note,), {"get_meta_data": classmethod(lambda cls: {})}), None, None,
     KeyError),
    (type("Odd", (Note,), {"odd": NoStateful()}), None, None, AttributeError),
    (Note, "not a mapping", None, AttributeError),
])
def test_failures_before_any_statement(merger, document_class, criteria, setup, error):
    eng, spy = merger()
    if setup:
        setup(eng)
    with pytest.raises(error):
        eng.merge(document_class, 5, 6, True, criteria)
    assert statements(spy) == []


@pytest.mark.parametrize("criteria, error, message", [
    ({"size__in__": []}, ValueError, "criterion 'size__in__'.*empty"),
    ({"title": "a\udcffb"}, ValueError, "criterion 'title'.*lone surrogate"),
    ({"title__in__": ["a", "\ud800"]}, ValueError, "criterion 'title__in__'.*lone surrogate"),
    ({"size__in__": [[1]]}, TypeError, None),
])
def test_criteria_values_that_no_statement_can_carry_fail_before_any_statement(
        merger, criteria, error, message):
    eng, spy = merger()
    with pytest.raises(error, match=message):
        eng.merge(Note, 5, 6, True, criteria)
    assert statements(spy) == []


class LyingField(str):
    """A field whose methods answer something else than its text."""

    def __contains__(self, item):
        return False

    def __eq__(self, other):
        return True

    def __hash__(self):
        return hash("size")

    def __str__(self):
        return "size"


@pytest.mark.parametrize("field", ["size", "title FROM `p.d.secret`", "address.city"])
def test_a_criterion_field_is_read_as_its_exact_text(merger, field):
    eng, spy = merger(parse_search_option=classmethod(
        lambda cls, key: (LyingField(field), "=", None)))
    if field == "size":
        assert merge_pieces(eng, spy, Note, criteria={"k": 1})["log_where"] == "1=1 AND size = 1"
    elif "." in field:
        # nested: skipped by its text, whatever its own "in" answers
        assert merge_pieces(eng, spy, Note, criteria={"k": 1})["log_where"] == "1=1"
    else:
        with pytest.raises(ValueError, match="is no column of Note"):
            eng.merge(Note, criteria={"k": 1})
        assert statements(spy) == []


def test_merge_templates_fill_as_str_format_fills_them(merger):
    eng, spy = merger()
    default = merge_pieces(eng, spy, Note, 1, 2)
    numbered = "".join("{%d}|" % i for i in reversed(range(8))) + "{0!r:>4}"
    eng, spy = merger(merge_sql_template=numbered)
    eng.merge(Note, 1, 2)
    assert statements(spy) == ["|".join(default[name] for name in reversed(PIECES)) +
                               "|" + repr(default["table"])]


def test_a_path_that_is_no_text_is_refused(merger):
    eng, spy = merger(parse_search_option=classmethod(lambda cls, key: (3, "=", None)))
    with pytest.raises(ValueError, match="3 is no column of Note"):
        eng.merge(Note, criteria={"x": 1})
    assert statements(spy) == []


@pytest.mark.parametrize("start, end, purge, sent, error", [
    (float("inf"), None, True, 0, OverflowError),
    (float("nan"), None, True, 0, ValueError),
    (float("-inf"), None, False, 0, OverflowError),
    # the window's end is bounded after the purge has run
    (5, float("inf"), True, 1, OverflowError),
    (5, float("nan"), True, 1, ValueError),
])
def test_a_time_without_an_integer_form_fails_when_its_bound_is_made(
        merger, start, end, purge, sent, error):
    eng, spy = merger()
    with pytest.raises(error):
        eng.merge(Note, start, end, purge)
    assert len(statements(spy)) == sent


def test_a_failed_purge_stops_before_the_merge(merger):
    failure = RuntimeError("purge failed")
    eng, spy = merger(Job(result=failure), Job())
    with pytest.raises(RuntimeError) as caught:
        eng.merge(Note, 5, purge=True)
    assert caught.value is failure
    assert len(statements(spy)) == 1


def test_a_failed_merge_leaves_the_purge_done(merger):
    failure = RuntimeError("merge failed")
    eng, spy = merger(Job(), Job(result=failure))
    with pytest.raises(RuntimeError) as caught:
        eng.merge(Note, 5, purge=True)
    assert caught.value is failure
    assert [s.split(" ", 1)[0] for s in statements(spy)] == ["DELETE", "\nMERGE"]


def test_a_query_that_raises_propagates(merger):
    failure = ValueError("rejected")
    eng, spy = merger(failure)
    with pytest.raises(ValueError) as caught:
        eng.merge(Note)
    assert caught.value is failure


def test_parameters_by_keyword(merger):
    eng, spy = merger()
    report = eng.merge(document_class=Note, start=1, end=2, purge=True, criteria={"size": 1})
    assert report["purge_state"] == "DONE" and len(statements(spy)) == 2
    with pytest.raises(TypeError):
        eng.merge(Note, 1, 2, True, {}, "surplus")


class Stacked(Document):
    # A table name that closes the template's backticks and stacks statements.
    _collection_name = "notes`; DROP TABLE d.victim; SELECT `x"
    _address = ADDRESS
    _key_fields = ["id"]
    id = qf.StringField(required=True)
    title = qf.StringField()


def test_a_name_that_leaves_the_templates_backticks_stacks_no_statement(merger):
    # Each piece is made safe on its own, but inside the template's backticks
    # a piece's own lexing misjudges what is code; the whole statement is
    # read again, so no ";" reaches BigQuery outside a literal.
    eng, spy = merger()
    eng.merge(Stacked, 100, None, True)
    sent = [call.args[0] for call in spy.calls_of("query")]
    assert len(sent) == 2
    assert all(";" not in text for text in sent)
