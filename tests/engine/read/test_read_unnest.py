"""List joins: the UNNEST pieces of a document class's list fields."""

from __future__ import annotations

import pytest

import qem_fields as qf
from qem_engine import EmbeddedDocument, EmbeddedDocumentField, ListField

from read_documents import Invoice, Order, Ticket
from read_support import LyingText


def piece(column_path, alias):
    return "\nLEFT JOIN UNNEST(" + column_path + ") AS " + alias


# Every list of Order, in the walk's order: names in code-point order
# ("Zeta" first), each list's piece before those of its item document, an
# embedded document's pieces at the place of its name.
ALL_ORDER_PIECES = [
    piece("Zeta", "Zeta"),
    piece("address.lines", "address__lines"),
    piece("address.tags", "address__tags"),
    piece("items", "items"),
    piece("items.parts", "items__parts"),
    piece("items.tags", "items__tags"),
    piece("tags", "tags"),
]


@pytest.mark.parametrize("field_list, expected", [
    # an empty set means every field, at any depth; "_hidden" never counts
    (set(), ALL_ORDER_PIECES),
    ({"tags"}, [piece("tags", "tags")]),
    # a path that ends at a list reads its elements, nothing inside them
    ({"items"}, [piece("items", "items")]),
    ({"items.size", "items.meta.color"}, [piece("items", "items")]),
    # each list on a path is joined, the outer one first
    ({"items.parts.sku"}, [piece("items", "items"), piece("items.parts", "items__parts")]),
    ({"items.tags", "items.parts"}, [piece("items", "items"), piece("items.parts", "items__parts"),
                                     piece("items.tags", "items__tags")]),
    # inside an embedded document only the lists that a path crosses
    ({"address.lines.text"}, [piece("address.lines", "address__lines")]),
    ({"address.tags"}, [piece("address.tags", "address__tags")]),
    ({"address.city"}, []),
    ({"address"}, []),
    ({"tags", "Zeta", "name"}, [piece("Zeta", "Zeta"), piece("tags", "tags")]),
    # value fields, unknown names and hidden fields select nothing
    ({"name"}, []),
    ({"nosuch.tags"}, []),
    ({"_hidden"}, []),
    ({7, "tags"}, [piece("tags", "tags")]),
])
def test_list_joins_of_a_class(engine, field_list, expected):
    assert engine.BigqueryEngine._get_unnest_sql(Order, field_list) == expected


# A list inside a list is unnested from the enclosing list's alias (a field
# of an ARRAY cannot be read), at every depth and across a record between
# the two lists; a top-level list's alias is its name. Aliases stay the
# dotted path joined with "__".
ALL_INVOICE_PIECES = [
    piece("lines", "lines"),
    piece("lines.addr.tags", "lines__addr__tags"),
    piece("lines.parts", "lines__parts"),
    piece("lines__parts.codes", "lines__parts__codes"),
    piece("lines.tags", "lines__tags"),
    piece("r.lines", "r__lines"),
    piece("r__lines.addr.tags", "r__lines__addr__tags"),
    piece("r__lines.parts", "r__lines__parts"),
    piece("r__lines__parts.codes", "r__lines__parts__codes"),
    piece("r__lines.tags", "r__lines__tags"),
]


@pytest.mark.parametrize("field_list, expected", [
    (set(), ALL_INVOICE_PIECES),
    ({"r.lines.parts.sku"}, [piece("r.lines", "r__lines"),
                             piece("r__lines.parts", "r__lines__parts")]),
    ({"r.lines.parts.codes"}, [piece("r.lines", "r__lines"),
                               piece("r__lines.parts", "r__lines__parts"),
                               piece("r__lines__parts.codes", "r__lines__parts__codes")]),
    ({"r.lines.addr.tags"}, [piece("r.lines", "r__lines"),
                             piece("r__lines.addr.tags", "r__lines__addr__tags")]),
    ({"r.lines.addr.city", "r.lines.qty"}, [piece("r.lines", "r__lines")]),
    ({"lines.parts.codes"}, [piece("lines", "lines"), piece("lines.parts", "lines__parts"),
                             piece("lines__parts.codes", "lines__parts__codes")]),
])
def test_a_list_inside_a_list_is_joined_from_the_enclosing_alias(engine, field_list, expected):
    assert engine.BigqueryEngine._get_unnest_sql(Invoice, field_list) == expected


def test_class_without_lists_gives_no_join(engine):
    assert engine.BigqueryEngine._get_unnest_sql(Ticket, set()) == []


def test_current_path_prefixes_column_paths_and_aliases(engine):
    from read_documents import Item

    got = engine.BigqueryEngine._get_unnest_sql(Item, set(), "order.items")
    assert got == [piece("order.items.parts", "order__items__parts"),
                   piece("order.items.tags", "order__items__tags")]


def test_inherited_lists_count(engine):
    class Extended(Order):
        alpha = ListField(qf.StringField())

    got = engine.BigqueryEngine._get_unnest_sql(Extended, {"alpha", "tags"})
    assert got == [piece("alpha", "alpha"), piece("tags", "tags")]


def walks(make_engine, field_list):
    calls = []
    base = make_engine()

    class Engine(base):
        @classmethod
        def _get_unnest_sql(cls, document_class, field_list, current_path=""):
            calls.append((document_class.__name__, field_list, current_path))
            return base._get_unnest_sql.__func__(cls, document_class, field_list, current_path)

    Engine._get_unnest_sql(Order, field_list)
    return calls


# Each nested walk is given how the statement names the document it walks:
# a record by its path, a list's item by the list's alias.
def test_nested_walks_go_through_the_class_with_the_rest_of_the_paths(make_engine):
    assert walks(make_engine, {"items.parts.sku", "address.city", "items.size", "tags"}) == [
        ("Order", {"items.parts.sku", "address.city", "items.size", "tags"}, ""),
        ("Address", {"city"}, "address"), ("Item", {"parts.sku", "size"}, "items"),
        ("Part", {"sku"}, "items__parts")]


def test_without_a_field_set_nested_walks_take_every_field(make_engine):
    assert walks(make_engine, set()) == [
        ("Order", set(), ""), ("Address", set(), "address"),
        ("Geo", set(), "address.geo"), ("Line", set(), "address__lines"),
        ("Item", set(), "items"), ("Meta", set(), "items.meta"),
        ("Part", set(), "items__parts")]


def test_field_set_members_are_read_by_their_exact_text(engine):
    assert engine.BigqueryEngine._get_unnest_sql(Order, {LyingText("items.tags")}) == [
        piece("items", "items"), piece("items.tags", "items__tags")]


class Broken:
    def __get__(self, instance, owner):
        raise LookupError("unreadable")


def test_every_listed_attribute_is_read_even_when_the_set_skips_it(engine):
    class WithBroken(Order):
        broken = Broken()

    with pytest.raises(LookupError, match="unreadable"):
        engine.BigqueryEngine._get_unnest_sql(WithBroken, {"tags"})


def test_a_class_that_holds_itself_fails_naming_the_cycle(engine):
    class Node(EmbeddedDocument):
        pass

    class Leaf(EmbeddedDocument):
        node = EmbeddedDocumentField(Node)

    Node.children = ListField(EmbeddedDocumentField(Leaf))
    with pytest.raises(RecursionError, match=r"holds itself \(Node -> Leaf -> Node\)"):
        engine.BigqueryEngine._get_unnest_sql(Node, set())
    # the record of the walk is cleared: an unrelated walk still works
    assert engine.BigqueryEngine._get_unnest_sql(Order, {"tags"}) == [piece("tags", "tags")]


@pytest.mark.parametrize("field_list, error", [(5, TypeError), ({"tags": 1}.keys(), None)])
def test_field_set_needs_to_be_iterable(engine, field_list, error):
    call = lambda: engine.BigqueryEngine._get_unnest_sql(Order, field_list)  # noqa: E731
    if error is None:
        assert call() == [piece("tags", "tags")]
    else:
        with pytest.raises(error):
            call()


@pytest.mark.parametrize("field, error", [
    (EmbeddedDocumentField.__new__(EmbeddedDocumentField), AttributeError),
    (ListField.__new__(ListField), AttributeError),
])
def test_fields_missing_their_class_or_item_fail(engine, field, error):
    class Odd(Order):
        pass

    Odd.odd = field
    with pytest.raises(error):
        engine.BigqueryEngine._get_unnest_sql(Odd, set())
