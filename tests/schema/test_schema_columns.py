"""Column entries and column lists of document classes."""

from __future__ import annotations

import pytest
import qem_fields as qf
from qem_engine import (
    Document,
    EmbeddedDocument,
    EmbeddedDocumentField,
    ExternalField,
    ListField,
)

from qem_engine_bigquery.schema import DocToSchema
from schema_documents import Photo, column, person_classes, with_key_order

TYPE_TABLE = [
    (qf.TimestampField, "TIMESTAMP"),
    (qf.DateField, "DATE"),
    (qf.TimeField, "TIME"),
    (qf.DateTimeField, "DATETIME"),
    (qf.FloatField, "FLOAT"),
    (qf.IntField, "INTEGER"),
    (qf.DecimalField, "BIGNUMERIC"),
    (qf.BooleanField, "BOOLEAN"),
    (qf.StringField, "STRING"),
    (qf.CompressedStringField, "BYTES"),
    (qf.ByteField, "BYTES"),
    (qf.JsonField, "JSON"),
]


def test_person_column_list():
    docs = person_classes()
    columns = DocToSchema.get_schema_json(docs.Person)

    city = [column("city", "STRING")]
    phone = [column("phone", "STRING")]
    assert with_key_order(columns) == with_key_order([
        column("name", "STRING", mode="REQUIRED", description="Full name"),
        column("age", "INTEGER"),
        column("home_address", "RECORD", fields=city),
        column("tags", "STRING", mode="REPEATED"),
        column("contacts", "RECORD", mode="REPEATED", fields=phone),
        column("photo"),
    ])
    # Record columns hold the embedded classes' memoised lists themselves.
    assert columns[2]["fields"] is DocToSchema.get_schema_json(docs.Address)
    assert columns[4]["fields"] is DocToSchema.get_schema_json(docs.Contact)


def test_type_dict_is_the_table_in_lookup_order():
    assert list(DocToSchema.type_dict.items()) == TYPE_TABLE


# Every derived value field class of qem_fields maps like its base; a class
# deriving from two table classes takes the earlier entry of the table,
# whatever the order of its bases.
class StringAndCompressed(qf.StringField, qf.CompressedStringField):
    pass


class CompressedAndString(qf.CompressedStringField, qf.StringField):
    pass


class DateAndDateTime(qf.DateField, qf.DateTimeField):
    pass


class DateTimeAndDate(qf.DateTimeField, qf.DateField):
    pass


class JsonAndTimestamp(qf.JsonField, qf.TimestampField):
    pass


@pytest.mark.parametrize("field_class, bq_type", TYPE_TABLE + [
    (qf.DoubleField, "FLOAT"),
    (qf.Int64Field, "INTEGER"),
    (qf.UInt32Field, "INTEGER"),
    (qf.SFixed64Field, "INTEGER"),
    (StringAndCompressed, "STRING"),
    (CompressedAndString, "STRING"),
    (DateAndDateTime, "DATE"),
    (DateTimeAndDate, "DATE"),
    (JsonAndTimestamp, "TIMESTAMP"),
])
def test_type_of_a_field_class(field_class, bq_type):
    entry = DocToSchema.get_field_json("f", field_class())
    assert entry["type"] == bq_type
    assert list(DocToSchema.get_field_json("l", ListField(field_class()))) == [
        "name", "mode", "description", "type"]
    assert DocToSchema.get_field_json("l", ListField(field_class()))["type"] == bq_type


class Both(ListField, EmbeddedDocumentField):
    """A list field that is also an embedded-document field."""

    def __init__(self, item, document_type):
        qf.BaseField.__init__(self)
        self.field = item
        self.document_type_class = document_type


class ExternalEmbedded(ExternalField, EmbeddedDocumentField):
    """A reference field that also derives from the embedded-document field."""

    def __init__(self, document_type):
        qf.BaseField.__init__(self)
        self.document_type_class = document_type


class Empty(EmbeddedDocument):
    pass


DESCRIPTION = object()  # a true value that is not a text


@pytest.mark.parametrize("field, expected", [
    # required and description by the truth test
    (qf.StringField(required=1), column("k", "STRING", mode="REQUIRED")),
    (qf.StringField(required="yes"), column("k", "STRING", mode="REQUIRED")),
    (qf.StringField(required=None), column("k", "STRING")),
    (qf.StringField(required=0), column("k", "STRING")),
    (qf.StringField(description=""), column("k", "STRING")),
    (qf.StringField(description=0), column("k", "STRING")),
    (qf.StringField(description=[]), column("k", "STRING")),
    (qf.StringField(description=7), column("k", "STRING", description=7)),
    (qf.StringField(description=DESCRIPTION), column("k", "STRING", description=DESCRIPTION)),
    # lists: always repeated, own description, the item's flags unread
    (ListField(qf.IntField(), required=True), column("k", "INTEGER", mode="REPEATED")),
    (ListField(qf.IntField(required=True, description="item"), description="list"),
     column("k", "INTEGER", mode="REPEATED", description="list")),
    (ListField(ExternalField(Empty)), column("k", mode="REPEATED")),
    (ListField(ListField(qf.StringField())), column("k", mode="REPEATED")),
    (ListField(Photo()), column("k", mode="REPEATED")),
    # records
    (EmbeddedDocumentField(Empty), column("k", "RECORD", fields=[])),
    (EmbeddedDocumentField(Empty, required=True, description="d"),
     column("k", "RECORD", mode="REQUIRED", description="d", fields=[])),
    (ListField(EmbeddedDocumentField(Empty), required=True),
     column("k", "RECORD", mode="REPEATED", fields=[])),
    # the kinds are tested list, record, reference, value
    (Both(qf.StringField(), Empty), column("k", "STRING", mode="REPEATED")),
    (ExternalEmbedded(Empty), column("k", "RECORD", fields=[])),
    # no table class: no "type"
    (Photo(required=True), column("k", mode="REQUIRED")),
    (qf.BaseField(), column("k")),
])
def test_column_entry(field, expected):
    assert with_key_order([DocToSchema.get_field_json("k", field)]) == with_key_order([expected])


def test_external_reference_has_no_column():
    assert DocToSchema.get_field_json("owner", ExternalField(Empty)) is None


def test_key_is_passed_unchanged():
    key = "Mixed Case.key"
    assert DocToSchema.get_field_json(key, qf.IntField())["name"] is key


@pytest.mark.parametrize("field, missing", [
    (qf.StringField(), "required"),
    (qf.StringField(), "description"),
    (ListField(qf.StringField()), "field"),
    (EmbeddedDocumentField(Empty), "document_type_class"),
])
def test_field_attribute_missing(field, missing):
    del field.__dict__[missing]
    with pytest.raises(AttributeError, match=missing):
        DocToSchema.get_field_json("k", field)


def test_walk_keeps_the_instances_listing_order():
    class Backwards(Document):
        a = qf.StringField()
        b = qf.IntField()
        c = qf.BooleanField()

        def __dir__(self):
            return ["c", "a", "b"]

    assert [e["name"] for e in DocToSchema.get_schema_json(Backwards)] == ["c", "a", "b"]


def test_walk_skips_private_names_non_fields_and_references():
    class Mixed(Document):
        _ins = qf.TimestampField()
        _op = qf.StringField()
        first = qf.StringField()
        link = ExternalField(Empty)
        plain = 5
        last = qf.IntField()

    assert [e["name"] for e in DocToSchema.get_schema_json(Mixed)] == ["first", "last"]


def test_walk_of_a_class_without_fields():
    class Nothing(Document):
        _hidden = qf.StringField()
        text = "no field"

    assert DocToSchema.get_schema_json(Nothing) == []


def test_walk_reads_with_the_generic_lookup():
    # The document's own attribute hooks would turn every name into a
    # field; the walk must see what object.__getattribute__ gives.
    class Hooked(Document):
        real = qf.StringField()
        text = "no field"

        def __getattribute__(self, name):
            if name in ("real", "text"):
                return qf.JsonField()
            return super().__getattribute__(name)

        def __getattr__(self, name):
            return qf.JsonField()

        def __dir__(self):
            return ["real", "text"]

    assert with_key_order(DocToSchema.get_schema_json(Hooked)) == with_key_order(
        [column("real", "STRING")])


@pytest.mark.parametrize("listed", ["_broken", "broken"])
def test_walk_reads_every_listed_name_before_testing_it(listed):
    class Broken(Document):
        ok = qf.StringField()

        def __dir__(self):
            return ["ok", listed]

    setattr(Broken, listed, property(lambda self: 1 / 0))
    with pytest.raises(ZeroDivisionError):
        DocToSchema.get_schema_json(Broken)


def test_walk_of_a_class_that_cannot_be_made():
    class NeedsArgument(Document):
        def __init__(self, value):
            super().__init__()

    with pytest.raises(TypeError):
        DocToSchema.get_schema_json(NeedsArgument)


def test_failed_walk_is_not_stored_but_finished_nested_walks_are():
    attempts = []

    class Inner(EmbeddedDocument):
        x = qf.IntField()

    class Outer(Document):
        inner = EmbeddedDocumentField(Inner)
        late = qf.StringField()

        def __dir__(self):
            attempts.append(1)
            names = ["inner", "late"]
            return names + ["boom"] if len(attempts) == 1 else names

    with pytest.raises(AttributeError, match="boom"):
        DocToSchema.get_schema_json(Outer)
    inner = DocToSchema.get_schema_json(Inner)
    columns = DocToSchema.get_schema_json(Outer)
    assert len(attempts) == 2
    assert columns[0]["fields"] is inner
    assert DocToSchema.get_schema_json(Outer) is columns


def test_calls_go_through_the_calling_class():
    class Renamed(DocToSchema):
        type_dict = {qf.StringField: "GEOGRAPHY", qf.BaseField: "ANY"}

        @classmethod
        def get_field_json(cls, key, field):
            entry = super().get_field_json(key, field)
            if entry is not None:
                entry["name"] = key.upper()
            return entry

    docs = person_classes()
    columns = Renamed.get_schema_json(docs.Person)
    assert [(e["name"], e["type"]) for e in columns] == [
        ("NAME", "GEOGRAPHY"), ("AGE", "ANY"), ("HOME_ADDRESS", "RECORD"),
        ("TAGS", "GEOGRAPHY"), ("CONTACTS", "RECORD"), ("PHOTO", "ANY")]
    # Nested lists come from the subclass too, under its own memo pairs.
    assert columns[2]["fields"] == [column("CITY", "GEOGRAPHY")]
    assert columns[2]["fields"] is Renamed.get_schema_json(docs.Address)
    assert DocToSchema.get_schema_json(docs.Address) == [column("city", "STRING")]


def test_type_table_may_be_any_mapping_of_the_calling_class():
    class Ordered(DocToSchema):
        type_dict = {qf.BaseField: "ANY", qf.StringField: "STRING"}

    assert Ordered.get_field_json("s", qf.StringField())["type"] == "ANY"
    assert "type" not in type("NoTypes", (DocToSchema,), {"type_dict": {}}).get_field_json(
        "s", qf.StringField())


def self_embedding(kind):
    """Classes whose walk would never end; the class that repeats first."""

    class Node(EmbeddedDocument):
        value = qf.IntField()

    class Left(EmbeddedDocument):
        pass

    class Right(EmbeddedDocument):
        pass

    if kind == "direct":
        Node.child = EmbeddedDocumentField(Node)
        return Node, Node, "Node -> Node"
    if kind == "list":
        Node.children = ListField(EmbeddedDocumentField(Node))
        return Node, Node, "Node -> Node"
    # Top embeds Left, which embeds Right, which embeds Left again.
    Left.right = EmbeddedDocumentField(Right)
    Right.left = ListField(EmbeddedDocumentField(Left))
    top = type("Top", (Document,), {"left": EmbeddedDocumentField(Left)})
    return top, Left, "Left -> Right -> Left"


@pytest.mark.parametrize("kind", ["direct", "list", "through_others"])
def test_self_embedding_class_is_refused_by_name(kind):
    document_class, repeated, cycle = self_embedding(kind)
    with pytest.raises(RecursionError) as caught:
        DocToSchema.get_schema_json(document_class)
    message = str(caught.value)
    assert repeated.__name__ in message and cycle in message
    # Nothing is left half-built: the same call fails the same way, and
    # other classes still map.
    with pytest.raises(RecursionError):
        DocToSchema.get_schema_json(document_class)
    assert DocToSchema.get_schema_json(person_classes().Person)


def test_endlessly_nested_classes_end_in_recursion_error():
    # Each level makes a new class, so no class repeats; the recursion
    # limit ends the walk as a Python error.
    class Deeper(EmbeddedDocumentField):
        def __init__(self):
            qf.BaseField.__init__(self)

        @property
        def document_type_class(self):
            return type("Level", (EmbeddedDocument,), {"next": Deeper()})

    endless = type("Endless", (Document,), {"next": Deeper()})
    with pytest.raises(RecursionError):
        DocToSchema.get_schema_json(endless)
