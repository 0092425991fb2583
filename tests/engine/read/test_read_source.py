"""The scan source: the newest version of every key across the change-log and
main tables, deleted keys left out."""

from __future__ import annotations

import pytest

from read_documents import Order, Ticket

SOURCE_LINES = [
    "(",
    "   SELECT * EXCEPT(_ins, _op, _row_number) FROM (",
    "      SELECT ",
    "      *, ROW_NUMBER() OVER (PARTITION BY {keys} ORDER BY _ins DESC) as _row_number",
    "      FROM (",
    "         SELECT ",
    "            {columns}, _ins, _op",
    "            FROM `{log}`",
    "         UNION ALL",
    "         SELECT",
    "            {columns}, null as _ins, 'I' as _op",
    "            FROM `{main}`",
    "      )",
    "   ) WHERE _row_number = 1 AND _op != 'D'",
    ")",
]


def source(keys, columns, main):
    return "\n".join(SOURCE_LINES).format(keys=keys, columns=columns, log=main + "_rlog",
                                          main=main)


@pytest.mark.parametrize("field_list, columns", [
    (set(), "id"),
    ({"id"}, "id"),
    # a key field in the set is not repeated
    ({"id", "status"}, "id, status"),
])
def test_source_for_one_key_field(engine, field_list, columns):
    got = engine.BigqueryEngine._get_scan_source_sql(Ticket, field_list)
    assert got == source("id", columns, "p.d.tickets")


def test_source_for_two_key_fields_keeps_the_sets_order_in_both_branches(engine):
    field_list = {"tags", "name", "id", "address"}
    extra = [name for name in field_list if name not in ("tenant", "id")]
    got = engine.BigqueryEngine._get_scan_source_sql(Order, field_list)
    assert got == source("tenant, id", ", ".join(["tenant", "id"] + extra), "p.d.orders")


def test_source_is_fifteen_lines_without_outer_line_breaks(engine):
    got = engine.BigqueryEngine._get_scan_source_sql(Ticket, set())
    lines = got.split("\n")
    assert len(lines) == 15 and lines[0] == "(" and lines[-1] == ")"
    assert lines[2] == "      SELECT " and lines[5] == "         SELECT "
    assert lines[9] == "         SELECT"


def test_every_piece_passes_the_classes_sql_safe_and_the_ids_are_asked_in_order(make_engine):
    seen = []

    class Engine(make_engine()):
        @classmethod
        def _sql_safe(cls, statement):
            seen.append(("safe", statement))
            return "<" + statement + ">"

        @classmethod
        def get_bq_table_id(cls, document_class, *args, **kwargs):
            seen.append(("id", document_class, args, kwargs))
            return "main" if not args[0] else "log"

    got = Engine._get_scan_source_sql(Ticket, ["status"])
    assert seen == [
        ("id", Ticket, (False,), {}), ("id", Ticket, (True,), {}),
        ("safe", "id"), ("safe", "id, status"), ("safe", "`log`"), ("safe", "id, status"),
        ("safe", "`main`"),
    ]
    # the pieces go in as they are: "<" and ">" and braces are not read
    assert "PARTITION BY <id> ORDER BY" in got
    assert "FROM <`log`>" in got and "FROM <`main`>" in got


def test_braces_in_a_piece_are_not_placeholders(engine):
    got = engine.BigqueryEngine._get_scan_source_sql(Ticket, ["{}", "{0}"])
    assert "id, {}, {0}, _ins, _op" in got


@pytest.mark.parametrize("document_class, field_list, error", [
    (object, set(), AttributeError),  # no _key_fields
    (type("Tupled", (Ticket,), {"_key_fields": ("id",)}), set(), TypeError),
    (Ticket, 5, TypeError),  # a field set that cannot be iterated
    (Ticket, {7}, TypeError),  # a member that is no text
])
def test_source_errors(engine, document_class, field_list, error):
    with pytest.raises(error):
        engine.BigqueryEngine._get_scan_source_sql(document_class, field_list)
