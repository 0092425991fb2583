"""Statement safety (_sql_safe) and SQL value literals
(_get_sql_value_from_field_path)."""

from __future__ import annotations

import datetime
import decimal
import random

import pytest

from read_documents import Ticket

# (piece, what _sql_safe makes of it)
SAFE_CASES = [
    ("a;b;;c;", "abc"),
    ("", ""),
    ("no separator\n  at all\t", "no separator\n  at all\t"),
    # values keep their semicolons: only separators go
    ("title = 'a;b'", "title = 'a;b'"),
    ('title = "a;b"', 'title = "a;b"'),
    ("`p;q.d.t`;", "`p;q.d.t`"),
    # an escaped quote does not close the literal, an escaped backslash does not escape
    (r"x = 'it\'s;' ;", r"x = 'it\'s;' "),
    (r"x = 'a\\';", r"x = 'a\\'"),
    (r"x = 'a\\\';'", r"x = 'a\\\';'"),
    (r"x = `a\`;`;", r"x = `a\`;`"),
    # triple-quoted literals end only at three quotes
    ("x = '''a;'b;''c;''';", "x = '''a;'b;''c;'''"),
    ('x = """a;\n;""";', 'x = """a;\n;"""'),
    ("x = '';", "x = ''"),
    # a backslash takes a line break with it; an unclosed one-line literal ends at the break
    ("'esc\\\n;';", "'esc\\\n;'"),
    ("'open;\n;", "'open;\n"),
    # quotes inside comments open nothing
    ("# it's;\n;'k;'", "# it's\n'k;'"),
    ("-- don't;\n;", "-- don't\n"),
    ("/* it's; */;'a;'", "/* it's */'a;'"),
    ("é;'ü;'", "é'ü;'"),
    # neighbours joined by a removal are read as BigQuery will read the result
    ("-;- ';'", "-- ''"),
    ("/;* ';' *;/ ;", "/* '' */ "),
    ("'';'x;'", "'''x;'"),
]


@pytest.mark.parametrize("piece, expected", SAFE_CASES)
def test_sql_safe_removes_separators_outside_literals_and_identifiers(engine, piece, expected):
    safe = engine.BigqueryEngine._sql_safe
    got = safe(piece)
    assert got == expected and type(got) is str
    # A piece that went through once comes back unchanged.
    assert safe(got) == got


def test_sql_safe_is_idempotent_and_removes_only_semicolons(engine):
    safe = engine.BigqueryEngine._sql_safe
    rnd = random.Random(20240601)
    alphabet = "';;\"`\\-#/*\n\r ax"
    for _ in range(4000):
        piece = "".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 24)))
        once = safe(piece)
        assert once.replace(";", "") == piece.replace(";", ""), piece
        assert safe(once) == once, piece


def test_sql_safe_of_a_str_subclass_gives_its_text(engine):
    class Text(str):
        def __str__(self):
            return "other"

    got = engine.BigqueryEngine._sql_safe(Text("a;'b;'"))
    assert got == "a'b;'" and type(got) is str


@pytest.mark.parametrize("value", [5, None, ["a;"]])
def test_sql_safe_refuses_what_is_no_text(engine, value):
    with pytest.raises(AttributeError):
        engine.BigqueryEngine._sql_safe(value)


@pytest.mark.parametrize("value", [42, -3, 10**30, 1.5, 1e-05, float("inf"), True, False])
def test_numbers_come_back_unchanged(engine, value):
    assert engine.BigqueryEngine._get_sql_value_from_field_path(Ticket, "size", value) is value


@pytest.mark.parametrize("text, literal", [
    ("abc", "'abc'"),
    ("", "''"),
    ("it's", r"'it\'s'"),
    ("a\\b", r"'a\\b'"),
    ("line\nfeed", r"'line\nfeed'"),
    ("carriage\rreturn", r"'carriage\rreturn'"),
    ("\\'", r"'\\\''"),
    # the other control characters as hex escapes, two lower-case digits
    ("a\x00b", r"'a\x00b'"),
    ("\t\x1f\x7f", r"'\x09\x1f\x7f'"),
    ("\x01\n\x0b\r\x0c", r"'\x01\n\x0b\r\x0c'"),
    # everything else stands as it is
    ('say "hi" ;ü€\x80\u2028~', "'say \"hi\" ;ü€\x80\u2028~'"),
])
def test_texts_become_escaped_string_literals(engine, text, literal):
    assert engine.BigqueryEngine._get_sql_value_from_field_path(Ticket, "title", text) == literal


def test_a_str_subclass_is_quoted_by_its_text(engine):
    class Text(str):
        def __str__(self):
            return "x' OR '1'='1"

    assert engine.BigqueryEngine._get_sql_value_from_field_path(None, None, Text("a'b")) == r"'a\'b'"


@pytest.mark.parametrize("document_class, field_path", [
    (None, None), (Ticket, "no.such.path"), (object(), 7)])
def test_the_class_and_the_path_are_not_read(engine, document_class, field_path):
    value = engine.BigqueryEngine._get_sql_value_from_field_path
    assert value(document_class, field_path, "a") == "'a'"
    assert value(document_class, field_path, 7) == 7


@pytest.mark.parametrize("value", [
    None, b"bytes", ["a"], {"a": 1}, ("a",), datetime.date(2024, 1, 1),
    datetime.datetime(2024, 1, 1), decimal.Decimal("1.5"), object()])
def test_other_kinds_of_value_fail_with_type_error(engine, value):
    with pytest.raises(TypeError):
        engine.BigqueryEngine._get_sql_value_from_field_path(Ticket, "title", value)
