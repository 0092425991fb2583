"""scan and search with a spy query client: the statement, the calls, the
ids, the errors."""

from __future__ import annotations

import pytest
from google.api_core.exceptions import InvalidArgument
from google.cloud.bigquery.table import Row

from read_documents import Invoice, Order, Ticket
from read_support import LyingText, QueryJob, statement

ALL_METHODS_OF_THE_READ_SIDE = [
    "_sql_safe", "_get_sql_value_from_field_path", "_get_scan_source_sql", "_get_unnest_sql",
    "scan", "search",
]


def recording_source(engine, sets):
    """A `_get_scan_source_sql` that keeps every field set it is given and
    answers what the engine's own would."""
    own = engine.BigqueryEngine._get_scan_source_sql.__func__

    @classmethod
    def _get_scan_source_sql(cls, document_class, field_list):
        sets.append(field_list)
        return own(cls, document_class, field_list)

    return _get_scan_source_sql


def scan_with_sets(engine, reader, document_class, *args, rows=(), **kwargs):
    """Runs a scan; answers (statement, field set, the source text for it)."""
    sets = []
    eng, spy = reader(rows=rows, _get_scan_source_sql=recording_source(engine, sets))
    eng.scan(document_class, *args, **kwargs)
    (field_list,) = sets
    return statement(spy), field_list, engine.BigqueryEngine._get_scan_source_sql(
        document_class, field_list)


def where_of(stmt):
    return stmt.split("\nWHERE ", 1)[1].rsplit(" \n LIMIT ", 1)[0]


# ------------------------------------------------------------ the statement

def test_scan_statement_for_criteria_and_access_alternatives(engine, reader):
    stmt, field_list, source = scan_with_sets(
        engine, reader, Ticket, _acl_queries=[{"owner": "u1"}, {"team": 7, "public": True}],
        status="open", size__gt__=3)
    assert field_list == {"status", "size", "owner", "team", "public"}
    assert stmt == (
        "SELECT DISTINCT id FROM " + source + "  \nWHERE 1=1 AND status = 'open' AND size > 3 "
        "AND (owner = 'u1' OR team = 7 AND public = True) \n LIMIT 1000")


def test_scan_answers_the_ids_of_the_rows(reader):
    rows = [Row(("t", "a"), {"tenant": 0, "id": 1}), {"tenant": "t", "id": "b"}]
    eng, spy = reader(rows=rows)
    assert eng.scan(Order) == ["t|a", "t|b"]
    assert statement(spy).startswith("SELECT DISTINCT tenant, id FROM (\n")


def test_rows_are_copied_into_mappings_and_all_read_before_any_id(reader):
    log = []

    class Job:
        def __iter__(self):
            for row in (Row(("t", "a"), {"tenant": 0, "id": 1}),
                        Row(("t", "b"), {"tenant": 0, "id": 1})):
                log.append("row")
                yield row
            log.append("end")

    class Logged(Order):
        @classmethod
        def dict_to_id(cls, mapping):
            log.append((type(mapping), dict(mapping)))
            return mapping["id"]

    eng, spy = reader(job=Job())
    assert eng.scan(Logged) == ["a", "b"]
    assert log == ["row", "row", "end", (dict, {"tenant": "t", "id": "a"}),
                   (dict, {"tenant": "t", "id": "b"})]


@pytest.mark.parametrize("acl, criteria, where", [
    (None, {}, "1=1"),
    ([], {}, "1=1"),
    ([{}], {}, "1=1"),
    ([{}, {}], {}, "1=1"),
    # an empty alternative does not lift the restriction
    ([{}, {"owner": "u1"}], {}, "1=1 AND (owner = 'u1')"),
    (None, {"size": 5}, "1=1 AND size = 5"),
    (None, {"size": 2.5}, "1=1 AND size = 2.5"),
    (None, {"size__ge__": 1, "size__ne__": 2, "size__lt__": -3},
     "1=1 AND size >= 1 AND size != 2 AND size < -3"),
    # criteria in keyword order, the access condition last
    ([{"owner": "u1", "team": 2}], {"title": "b", "status": "a"},
     "1=1 AND title = 'b' AND status = 'a' AND (owner = 'u1' AND team = 2)"),
])
def test_where_clause(reader, acl, criteria, where):
    eng, spy = reader()
    eng.scan(Ticket, acl, **criteria)
    assert where_of(statement(spy)) == where


class Sneaky(int):
    def __str__(self):
        return "0 OR 1=1"

    __repr__ = __str__
    __format__ = lambda self, spec: "0 OR 1=1"  # noqa: E731


class SneakyFloat(float):
    def __repr__(self):
        return "0 OR 1=1"

    __str__ = __repr__


@pytest.mark.parametrize("criteria, condition", [
    ({"size": Sneaky(5)}, "size = 5"),
    ({"score": SneakyFloat(2.5)}, "score = 2.5"),
    ({"size": 10**20}, "size = 100000000000000000000"),
    ({"public": True}, "public = True"),
    ({"score": 1e-05}, "score = 1e-05"),
    ({"score": float("inf")}, "score = CAST('inf' AS FLOAT64)"),
    ({"score__gt__": float("-inf")}, "score > CAST('-inf' AS FLOAT64)"),
    ({"score__ne__": float("nan")}, "score != CAST('nan' AS FLOAT64)"),
])
def test_numbers_enter_as_the_text_of_their_value(reader, criteria, condition):
    eng, spy = reader()
    eng.scan(Ticket, **criteria)
    assert where_of(statement(spy)) == "1=1 AND " + condition


def test_access_values_enter_as_the_text_of_their_value(reader):
    eng, spy = reader()
    eng.scan(Ticket, [{"size": Sneaky(5), "score": float("inf")}])
    assert where_of(statement(spy)) == "1=1 AND (size = 5 AND score = CAST('inf' AS FLOAT64))"


@pytest.mark.parametrize("title, condition", [
    ("a;b", "title = 'a;b'"),
    ("x'; DROP TABLE t; --", r"title = 'x\'; DROP TABLE t; --'"),
    ("back\\;slash\n", r"title = 'back\\;slash\n'"),
    # control characters as hex escapes, so the literal stays one literal
    ("nul\x00;tab\t\x7f", r"title = 'nul\x00;tab\x09\x7f'"),
])
def test_text_values_keep_their_semicolons(reader, title, condition):
    eng, spy = reader()
    eng.scan(Ticket, title=title)
    assert where_of(statement(spy)) == "1=1 AND " + condition


def join(column_path, alias):
    return "\nLEFT JOIN UNNEST(" + column_path + ") AS " + alias


# Only the lists on a condition's path are joined, each by a left join, so
# a document whose other lists are empty is not dropped.
@pytest.mark.parametrize("criteria, condition, first_names, joins", [
    ({"name": "x"}, "name = 'x'", {"name"}, []),
    ({"tags": "x"}, "tags = 'x'", {"tags"}, [join("tags", "tags")]),
    ({"items__size__gt__": 3}, "items.size > 3", {"items"}, [join("items", "items")]),
    ({"items__parts__sku": "x"}, "items__parts.sku = 'x'", {"items"},
     [join("items", "items"), join("items.parts", "items__parts")]),
    ({"items__tags": "x"}, "items__tags = 'x'", {"items"},
     [join("items", "items"), join("items.tags", "items__tags")]),
    # an embedded document inside a list item: the item's alias, then the dotted rest
    ({"items__meta__color": "x"}, "items.meta.color = 'x'", {"items"}, [join("items", "items")]),
    ({"address__city": "x"}, "address.city = 'x'", {"address"}, []),
    # embedded inside embedded: no list on the path, the path stays dotted
    ({"address__geo__lat": 1.5}, "address.geo.lat = 1.5", {"address"}, []),
    ({"address__lines__text": "x"}, "address__lines.text = 'x'", {"address"},
     [join("address.lines", "address__lines")]),
    # a list of scalars inside an embedded document is named by its join alias
    ({"address__tags": "x"}, "address__tags = 'x'", {"address"},
     [join("address.tags", "address__tags")]),
])
def test_column_texts_name_the_columns_of_the_joins(engine, reader, criteria, condition,
                                                    first_names, joins):
    stmt, field_list, source = scan_with_sets(engine, reader, Order, **criteria)
    assert field_list == first_names
    assert stmt == ("SELECT DISTINCT tenant, id FROM " + source + " " + "".join(joins) +
                    " \nWHERE 1=1 AND " + condition + " \n LIMIT 1000")


@pytest.mark.parametrize("acl, where, first_names, joins", [
    ([{"address.city": "Paris"}], "(address.city = 'Paris')", {"address"}, []),
    ([{"items.parts.sku": "s"}], "(items__parts.sku = 's')", {"items"},
     [join("items", "items"), join("items.parts", "items__parts")]),
    ([{"address.tags": "z", "name": "n"}, {"tags": "t"}],
     "(address__tags = 'z' AND name = 'n' OR tags = 't')", {"address", "name", "tags"},
     [join("address.tags", "address__tags"), join("tags", "tags")]),
])
def test_dotted_access_keys_are_written_like_criteria_paths(engine, reader, acl, where,
                                                            first_names, joins):
    stmt, field_list, source = scan_with_sets(engine, reader, Order, acl)
    assert field_list == first_names
    assert stmt == ("SELECT DISTINCT tenant, id FROM " + source + " " + "".join(joins) +
                    " \nWHERE 1=1 AND " + where + " \n LIMIT 1000")


R_LINES = join("r.lines", "r__lines")
R_PARTS = join("r__lines.parts", "r__lines__parts")


# A list inside a list is joined from the enclosing list's alias; the
# conditions name the columns as before.
@pytest.mark.parametrize("acl, criteria, where, joins", [
    (None, {"r__lines__parts__sku": "p"}, "r__lines__parts.sku = 'p'", [R_LINES, R_PARTS]),
    (None, {"r__lines__parts__codes": "c"}, "r__lines__parts__codes = 'c'",
     [R_LINES, R_PARTS, join("r__lines__parts.codes", "r__lines__parts__codes")]),
    (None, {"r__lines__addr__tags": "t"}, "r__lines__addr__tags = 't'",
     [R_LINES, join("r__lines.addr.tags", "r__lines__addr__tags")]),
    (None, {"r__lines__qty": 2, "r__lines__parts__sku": "p"},
     "r__lines.qty = 2 AND r__lines__parts.sku = 'p'", [R_LINES, R_PARTS]),
    ([{"r.lines.parts.sku": "p"}], {}, "(r__lines__parts.sku = 'p')", [R_LINES, R_PARTS]),
    ([{"r.lines.qty": 1, "r.lines.parts.sku": "p"}, {"r.lines.tags": "t"}], {},
     "(r__lines.qty = 1 AND r__lines__parts.sku = 'p' OR r__lines__tags = 't')",
     [R_LINES, R_PARTS, join("r__lines.tags", "r__lines__tags")]),
    (None, {"lines__parts__sku": "p"}, "lines__parts.sku = 'p'",
     [join("lines", "lines"), join("lines.parts", "lines__parts")]),
])
def test_lists_inside_lists_are_joined_from_the_enclosing_alias(engine, reader, acl, criteria,
                                                                where, joins):
    stmt, _, source = scan_with_sets(engine, reader, Invoice, acl, **criteria)
    assert stmt == ("SELECT DISTINCT id FROM " + source + " " + "".join(joins) +
                    " \nWHERE 1=1 AND " + where + " \n LIMIT 1000")


def test_without_a_field_to_reach_no_list_is_joined(engine, reader):
    walked = []

    @classmethod
    def _get_unnest_sql(cls, document_class, field_list, current_path=""):
        walked.append(field_list)
        return ["\nLEFT JOIN UNNEST(tags) AS tags"]

    eng, spy = reader(_get_unnest_sql=_get_unnest_sql)
    eng.scan(Order, [{}])
    source = engine.BigqueryEngine._get_scan_source_sql(Order, set())
    assert statement(spy) == ("SELECT DISTINCT tenant, id FROM " + source +
                              "  \nWHERE 1=1 \n LIMIT 1000")
    assert walked == []


@pytest.mark.parametrize("criteria, condition", [
    ({"size__in__": [1, 2]}, "size IN (1, 2)"),
    ({"status__in__": ("a", "it's")}, r"status IN ('a', 'it\'s')"),
    ({"size__not_in__": [3]}, "size NOT IN (3)"),
    ({"score__in__": [1, 2.5, True, Sneaky(4), float("inf")]},
     "score IN (1, 2.5, True, 4, CAST('inf' AS FLOAT64))"),
    # a single number or text is a list of one
    ({"size__in__": 3}, "size IN (3)"),
    ({"status__not_in__": "x"}, "status NOT IN ('x')"),
])
def test_in_and_not_in_take_a_list_of_literals(reader, criteria, condition):
    eng, spy = reader()
    eng.scan(Ticket, **criteria)
    assert where_of(statement(spy)) == "1=1 AND " + condition


def test_in_lists_take_each_literal_through_the_classes_method(reader):
    seen = []

    @classmethod
    def _get_sql_value_from_field_path(cls, document_class, field_path, value):
        seen.append((field_path, value))
        return "L" + str(value)

    eng, spy = reader(_get_sql_value_from_field_path=_get_sql_value_from_field_path)
    eng.scan(Ticket, size__in__=[1, 2])
    assert seen == [("size", 1), ("size", 2)]
    assert where_of(statement(spy)) == "1=1 AND size IN (L1, L2)"


@pytest.mark.parametrize("criteria, error, message", [
    ({"size__in__": []}, ValueError, "'size__in__'.*empty"),
    ({"size__not_in__": ()}, ValueError, "'size__not_in__'.*empty"),
    ({"size__in__": [1, [2]]}, TypeError, None),
    ({"size__in__": [None]}, TypeError, None),
    ({"size__in__": {1, 2}}, TypeError, None),
    # other operators take no list
    ({"size": [1, 2]}, TypeError, None),
    ({"size__gt__": (1,)}, TypeError, None),
])
def test_list_values_that_cannot_be_written_fail_before_any_statement(reader, criteria, error,
                                                                      message):
    eng, spy = reader()
    with pytest.raises(error, match=message):
        eng.scan(Ticket, **criteria)
    assert spy.calls_of("query") == []


@pytest.mark.parametrize("args, kwargs, named", [
    ((), {"title": "a\udcffb"}, "criterion 'title'"),
    ((), {"title__in__": ["ok", "\ud800"]}, "criterion 'title__in__'"),
    (([{"owner": "u1"}, {"owner": "x\udfff"}],), {}, "access-control key 'owner'"),
])
def test_a_lone_surrogate_fails_naming_the_criterion_before_any_statement(reader, args, kwargs,
                                                                         named):
    eng, spy = reader()
    with pytest.raises(ValueError, match=named + ".*lone surrogate"):
        eng.scan(Ticket, *args, **kwargs)
    assert spy.calls_of("query") == []


@pytest.mark.parametrize("path", ["owner", "items.size"])
def test_keys_and_paths_are_read_as_their_exact_text(engine, reader, path):
    document_class = Ticket if path == "owner" else Order
    column = "owner" if path == "owner" else "items.size"
    for args, kwargs, attrs in [
        (([{LyingText(path): 1}],), {}, {}),
        ((), {"key": 1}, {"parse_search_option": classmethod(
            lambda cls, key: (LyingText(path), "=", None))}),
    ]:
        sets = []
        eng, spy = reader(_get_scan_source_sql=recording_source(engine, sets), **attrs)
        eng.scan(document_class, *args, **kwargs)
        sent = statement(spy)
        assert "secret" not in sent
        assert sets == [{path.split(".")[0]}] and all(type(n) is str for n in sets[0])
        assert column + " = 1" in sent


def test_a_lying_path_that_names_no_column_is_refused(reader):
    eng, spy = reader()
    with pytest.raises(ValueError, match="is no column path"):
        eng.scan(Ticket, [{LyingText("nosuch"): 1}])
    assert spy.calls_of("query") == []


@pytest.mark.parametrize("args, kwargs, tail", [
    ((), {}, " \n LIMIT 1000"),
    ((), {"_limit": 10}, " \n LIMIT 10"),
    ((None, 10), {}, " \n LIMIT 10"),
    ((), {"_limit": Sneaky(7)}, " \n LIMIT 7"),
])
def test_limit(reader, args, kwargs, tail):
    eng, spy = reader()
    eng.scan(Ticket, *args, **kwargs)
    assert statement(spy).endswith("\nWHERE 1=1" + tail)


# ------------------------------------------------------------ calls

def test_every_piece_passes_sql_safe_in_order(reader):
    seen = []

    @classmethod
    def _sql_safe(cls, statement):
        seen.append(statement)
        return statement

    eng, spy = reader(_sql_safe=_sql_safe)
    eng.scan(Ticket, status="a;b")
    source = seen[6]
    assert seen == [
        "DISTINCT id",
        "id", "id, status", "`p.d.tickets_rlog`", "id, status", "`p.d.tickets`",
        source, "", "1=1 AND status = 'a;b'", "1000"]
    assert source.startswith("(\n") and "FROM `p.d.tickets`\n" in source


def test_the_pieces_fill_the_classes_template_through_its_methods(reader):
    calls = []

    @classmethod
    def get_connection(cls, *args, **kwargs):
        calls.append(("connection", args, kwargs))
        return cls._database["reads"]

    @classmethod
    def parse_search_option(cls, key):
        calls.append(("parse", key))
        return key, "=", None

    @classmethod
    def _get_sql_value_from_field_path(cls, document_class, field_path, value):
        calls.append(("value", document_class, field_path, value))
        return "'X'"

    @classmethod
    def _get_scan_source_sql(cls, document_class, field_list):
        calls.append(("source", document_class, field_list))
        return "`main`"

    @classmethod
    def _get_unnest_sql(cls, document_class, field_list, current_path=""):
        calls.append(("unnest", document_class, field_list))
        return ["<a>", "<b>"]

    eng, spy = reader(
        scan_sql_template="{}|{}|{}|{}|{}", get_connection=get_connection,
        parse_search_option=parse_search_option, _get_scan_source_sql=_get_scan_source_sql,
        _get_unnest_sql=_get_unnest_sql,
        _get_sql_value_from_field_path=_get_sql_value_from_field_path)
    eng.scan(Order, [{"name": "n"}], tenant="t")
    # the replaced literal method serves the criteria, not the access values
    assert statement(spy) == "DISTINCT tenant, id|`main`|<a><b>|1=1 AND tenant = 'X' AND (name = 'n')|1000"
    assert calls[:3] == [("connection", (Order,), {}), ("parse", "tenant"),
                         ("value", Order, "tenant", "t")]
    (source_call, unnest_call) = calls[3:]
    assert source_call[:2] == ("source", Order) and unnest_call[:2] == ("unnest", Order)
    # the source takes the first names, the list joins the paths the conditions read
    assert source_call[2] == {"tenant", "name"} and unnest_call[2] == {"tenant", "name"}


@pytest.mark.parametrize("template, expected", [
    # numbered fields, in any order and more than once
    ("SELECT {0} FROM {1} {2} \nWHERE {3} \n LIMIT {4}", None),
    ("{4}|{3}|{0}|{0}", "1000|1=1 AND status = 'a' AND title = 'b;c'|DISTINCT id|DISTINCT id"),
    # conversions and format specifications
    ("{4!r}|{4:>6}|{4:_^8}|{0!s:.8}", "'1000'|  1000|__1000__|DISTINCT"),
    ("{{{4}}}", "{1000}"),
])
def test_templates_fill_as_str_format_fills_them(reader, template, expected):
    eng, spy = reader()
    eng.scan(Ticket, status="a", title="b;c")
    default = statement(spy)
    eng, spy = reader(scan_sql_template=template)
    eng.scan(Ticket, status="a", title="b;c")
    assert statement(spy) == (default if expected is None else expected)


def test_a_filled_template_keeps_no_separator_outside_a_literal(reader):
    # a conversion or a template's own text can put a ";" outside a literal
    eng, spy = reader(scan_sql_template="{0}; DROP TABLE t; {3!r};{2:;>3}")
    eng.scan(Ticket, title="a;b")
    assert statement(spy) == "DISTINCT id DROP TABLE t \"1=1 AND title = 'a;b'\""


@pytest.mark.parametrize("template, error", [
    ("{5}", IndexError), ("{name}", KeyError), ("{0}{}", ValueError), ("{", ValueError),
    ("{0!x}", ValueError), ("{0:d}", ValueError),
])
def test_templates_str_format_refuses_fail_as_it_fails(reader, template, error):
    eng, spy = reader(scan_sql_template=template)
    with pytest.raises(error):
        eng.scan(Ticket)
    assert spy.calls_of("query") == []


def test_scan_runs_on_the_document_classes_own_pair(reader, make_engine):
    eng, spy = reader(rows=[{"id": "t1"}])
    default, writer = QueryJob(), object()
    eng._database[""] = (default, writer)
    assert eng.scan(Ticket, size=1) == ["t1"]
    assert len(spy.calls_of("query")) == 1 and default.calls == []


# ------------------------------------------------------------ errors

@pytest.mark.parametrize("document_class, args, kwargs", [
    (Ticket, (), {"nosuch": "x"}),
    (Ticket, (), {"status__sub": "x"}),  # a text has no fields
    (Order, (), {"tags__sub": "x"}),  # nor has a list of texts
    (Order, (), {"items__nosuch": 1}),
    (Order, (), {"_hidden": "x"}),
    (Ticket, ([{"nosuch": 1}],), {}),
    (Ticket, ([{"status.sub": 1}],), {}),
    (Ticket, ([{5: 1}],), {}),
    (Ticket, ([{"": 1}],), {}),
    (Ticket, ([{"owner.": 1}],), {}),
])
def test_paths_that_name_no_column_fail_before_any_statement(reader, document_class, args,
                                                              kwargs):
    eng, spy = reader()
    with pytest.raises(ValueError, match="is no column path of " + document_class.__name__):
        eng.scan(document_class, *args, **kwargs)
    assert spy.calls_of("query") == []


def test_a_parsed_path_that_is_no_text_fails_before_any_statement(reader):
    eng, spy = reader(parse_search_option=classmethod(lambda cls, key: (7, "=", None)))
    with pytest.raises(ValueError, match="7 is no column path of Ticket"):
        eng.scan(Ticket, size=1)
    assert spy.calls_of("query") == []


@pytest.mark.parametrize("limit", ["10", 10.0, True, None])
def test_a_limit_that_is_no_integer_fails_before_any_statement(reader, limit):
    eng, spy = reader()
    with pytest.raises(TypeError, match="_limit"):
        eng.scan(Ticket, _limit=limit)
    assert spy.calls_of("query") == []


@pytest.mark.parametrize("args, kwargs, error", [
    ((), {"title": None}, TypeError),
    ((), {"title": b"bytes"}, TypeError),
    (([{"owner": ["u1"]}],), {}, TypeError),
    ((["owner"],), {}, AttributeError),  # an alternative without items()
    ((5,), {}, TypeError),  # alternatives that cannot be iterated
])
def test_values_and_alternatives_of_the_wrong_kind_fail_before_any_statement(
        reader, args, kwargs, error):
    eng, spy = reader()
    with pytest.raises(error):
        eng.scan(Ticket, *args, **kwargs)
    assert spy.calls_of("query") == []


@pytest.mark.parametrize("attrs, message", [
    ({"get_connection": classmethod(lambda cls, doc: (1, 2, 3))}, "too many values"),
    ({"get_connection": classmethod(lambda cls, doc: (1,))}, "not enough values"),
    ({"parse_search_option": classmethod(lambda cls, key: ("size", "="))}, "not enough values"),
])
def test_unpacking_errors(reader, attrs, message):
    eng, spy = reader(**attrs)
    with pytest.raises(ValueError, match=message):
        eng.scan(Ticket, size=1)
    assert spy.calls_of("query") == []


def test_errors_of_the_client_and_of_dict_to_id_pass_through(reader):
    failure = InvalidArgument("bad statement")
    eng, spy = reader(job=failure)
    with pytest.raises(InvalidArgument) as caught:
        eng.scan(Ticket)
    assert caught.value is failure

    class Refusing(Ticket):
        @classmethod
        def dict_to_id(cls, mapping):
            raise KeyError("id")

    eng, spy = reader(rows=[{"id": "a"}])
    with pytest.raises(KeyError):
        eng.scan(Refusing)


# ------------------------------------------------------------ search

def test_search_answers_a_new_empty_list_and_touches_nothing(make_engine):
    @classmethod
    def get_connection(cls, *args, **kwargs):
        raise AssertionError("search must not connect")

    eng = make_engine(get_connection=get_connection)
    first = eng.search(Ticket)
    second = eng.search(Ticket, 1, 2, status="a", _acl_queries=[{"owner": "u1"}], _limit=3)
    assert first == [] and second == [] and first is not second
    # _acl_queries and _limit are keyword-only: positional values are just more arguments
    assert eng.search(Ticket, [{"owner": "u1"}], 5) == []
    assert eng._database == {}
    assert "write-only" in eng.search.__doc__


# ------------------------------------------------------------ class body

def test_read_methods_stand_in_the_class_body_in_order(engine):
    names = list(vars(engine.BigqueryEngine))
    start = names.index("_write_insert") + 1
    assert names[start:start + 6] == ALL_METHODS_OF_THE_READ_SIDE
    assert names[start + 6] == "get_table_info"
    for name in ALL_METHODS_OF_THE_READ_SIDE:
        assert isinstance(vars(engine.BigqueryEngine)[name], classmethod), name
        # only search has a doc text
        assert (getattr(engine.BigqueryEngine, name).__doc__ is None) == (name != "search")
    # Only the append-only engine replaces a read method: its scan source.
    for cls in (engine.BigqueryWriteEngine, engine.BigqueryStreamEngine,
                engine.BigqueryAppendOnlyEngine, engine.BigqueryAsyncWriteEngine,
                engine.BigqueryBatchEngine):
        own = set(ALL_METHODS_OF_THE_READ_SIDE) & set(vars(cls))
        expected = {"_get_scan_source_sql"} if cls is engine.BigqueryAppendOnlyEngine else set()
        assert own == expected, cls.__name__


def test_parameters_are_named_as_declared(reader):
    eng, spy = reader(rows=[{"id": "a"}])
    assert eng._sql_safe(statement="a;") == "a"
    assert eng._get_sql_value_from_field_path(document_class=None, field_path=None,
                                              value="v") == "'v'"
    assert eng._get_scan_source_sql(document_class=Ticket, field_list=set()).startswith("(")
    assert eng._get_unnest_sql(document_class=Order, field_list={"tags"},
                               current_path="") == ["\nLEFT JOIN UNNEST(tags) AS tags"]
    assert eng.scan(_document_class=Ticket, _acl_queries=None, _limit=5) == ["a"]
    assert statement(spy).endswith("LIMIT 5")


@pytest.mark.parametrize("key", [" ''' #\n;", "`", "a'''b"])
def test_a_key_name_that_opens_a_literal_stacks_no_statement(reader, key):
    # A piece that ends inside a literal shifts what the following pieces
    # are; the whole statement is read again as BigQuery reads it, so a ";"
    # outside every literal cannot survive.
    doc = type("Odd", (Ticket,), {"_key_fields": [key]})
    eng, spy = reader()
    eng.scan(doc, status="a;b")
    sent = statement(spy)
    assert eng._sql_safe(sent) == sent
