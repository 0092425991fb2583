"""Column objects, change-log columns and leaf paths."""

from __future__ import annotations

import copy
from types import SimpleNamespace

import pytest
import qem_fields as qf
from google.cloud.bigquery import SchemaField
from qem_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField

from qem_engine_bigquery import schema
from qem_engine_bigquery.schema import DocToSchema
from schema_documents import column, person_classes


def api(name, type_, mode="NULLABLE", description="", fields=None):
    """What SchemaField.to_api_repr gives for a column."""
    out = {"name": name, "type": type_, "mode": mode, "description": description}
    if fields:
        out["fields"] = fields
    return out


PERSON_API = [
    api("name", "STRING", "REQUIRED", "Full name"),
    api("age", "INTEGER"),
    api("home_address", "RECORD", fields=[api("city", "STRING")]),
    api("tags", "STRING", "REPEATED"),
    api("contacts", "RECORD", "REPEATED", fields=[api("phone", "STRING")]),
]
CHANGE_LOG_API = [
    api("_ins", "TIMESTAMP", description="Insert ts"),
    api("_op", "STRING", description="Operation Type"),
]
PERSON_PATHS = {"root.name", "root.age", "root.home_address.city", "root.tags",
                "root.contacts.phone"}


def as_api(fields):
    return [f.to_api_repr() for f in fields]


@pytest.mark.parametrize("is_log_table, expected, paths", [
    (False, PERSON_API, PERSON_PATHS),
    (True, PERSON_API + CHANGE_LOG_API, PERSON_PATHS | {"root._ins", "root._op"}),
])
def test_person_schema(is_log_table, expected, paths):
    person = person_classes(photo=False).Person
    fields = DocToSchema.get_schema_bq(person, is_log_table)
    assert all(type(f) is SchemaField for f in fields)
    assert as_api(fields) == expected
    assert DocToSchema.get_schema_fields(fields) == paths


@pytest.mark.parametrize("is_log_table", [False, True])
def test_field_without_bigquery_type_fails_the_conversion(is_log_table):
    person = person_classes(photo=True).Person
    with pytest.raises(KeyError) as caught:
        DocToSchema.get_schema_bq(person, is_log_table=is_log_table)
    assert caught.value.args == ("type",)


@pytest.mark.parametrize("value, is_log", [
    (True, True), (1, True), ("yes", True), ([0], True),
    (False, False), (0, False), ("", False), (None, False), ([], False),
])
def test_log_table_by_truth_value(value, is_log):
    person = person_classes(photo=False).Person
    names = [f.name for f in DocToSchema.get_schema_bq(person, value)]
    change_log = ["_ins", "_op"] if is_log else []
    assert names == [c["name"] for c in PERSON_API] + change_log


def test_class_without_fields():
    class Bare(Document):
        _ins = qf.TimestampField()
        _op = qf.StringField()

    assert DocToSchema.get_schema_bq(Bare) == []
    assert as_api(DocToSchema.get_schema_bq(Bare, True)) == CHANGE_LOG_API


def test_record_of_a_class_without_fields_is_a_leaf():
    class Hollow(EmbeddedDocument):
        pass

    class Holder(Document):
        hollow = EmbeddedDocumentField(Hollow)
        many = ListField(EmbeddedDocumentField(Hollow))

    fields = DocToSchema.get_schema_bq(Holder)
    assert [(f.name, f.field_type, f.mode, f.fields) for f in fields] == [
        ("hollow", "RECORD", "NULLABLE", ()), ("many", "RECORD", "REPEATED", ())]
    assert DocToSchema.get_schema_fields(fields) == {"root.hollow", "root.many"}


def test_schema_bq_copies_and_leaves_the_memoised_list_alone():
    person = person_classes(photo=False).Person
    memoised = DocToSchema.get_schema_json(person)
    snapshot = copy.deepcopy(memoised)
    first = DocToSchema.get_schema_bq(person, True)
    second = DocToSchema.get_schema_bq(person, True)
    DocToSchema.get_schema_bq(person)
    assert first is not second and first == second
    assert DocToSchema.get_schema_json(person) is memoised
    assert memoised == snapshot
    assert [list(e) for e in memoised[2]["fields"]] == [["name", "mode", "description", "type"]]


def test_json_to_schema_goes_depth_first_and_changes_nothing():
    entries = [
        column("a", "STRING"),
        column("r", "RECORD", fields=[column("x", "INTEGER"),
                                      column("s", "RECORD", fields=[])]),
    ]
    snapshot = copy.deepcopy(entries)
    fields = DocToSchema.json_to_schema(entries)
    assert as_api(fields) == [
        api("a", "STRING"),
        api("r", "RECORD", fields=[api("x", "INTEGER"), api("s", "RECORD")]),
    ]
    assert entries == snapshot
    assert list(entries[1]) == ["name", "mode", "description", "fields", "type"]
    assert DocToSchema.json_to_schema([]) == []


@pytest.mark.parametrize("entries, missing", [
    ([{"type": "STRING"}], "name"),
    ([{"name": "a"}], "type"),
    # the nested entries are converted before the entry's own name is taken
    ([{"fields": [{"name": "x"}], "type": "RECORD"}], "type"),
    ([column("a", "STRING"), {"name": "b", "fields": [{"type": "INTEGER"}]}], "name"),
])
def test_json_to_schema_missing_key(entries, missing):
    with pytest.raises(KeyError) as caught:
        DocToSchema.json_to_schema(entries)
    assert caught.value.args == (missing,)


def test_schema_field_gets_name_and_type_positionally(monkeypatch):
    calls = []

    def recorder(*args, **kwargs):
        calls.append((args, list(kwargs.items())))
        return args[0]

    monkeypatch.setattr(schema, "SchemaField", recorder)
    entries = [
        column("r", "RECORD", mode="REQUIRED", description="d", fields=[column("x", "INTEGER")]),
        {"name": "extra", "type": "STRING", "max_length": 4},
    ]
    assert DocToSchema.json_to_schema(entries) == ["r", "extra"]
    assert calls == [
        (("x", "INTEGER"), [("mode", "NULLABLE"), ("description", "")]),
        (("r", "RECORD"), [("mode", "REQUIRED"), ("description", "d"), ("fields", ["x"])]),
        (("extra", "STRING"), [("max_length", 4)]),
    ]


def test_schema_field_errors_pass_through():
    with pytest.raises(TypeError):
        DocToSchema.json_to_schema([{"name": "a", "type": "STRING", "bogus": 1}])


def test_schema_bq_goes_through_the_calling_class():
    class Tracing(DocToSchema):
        seen = []

        @classmethod
        def get_schema_json(cls, document_class):
            cls.seen.append(("json", document_class.__name__))
            return [column("only", "STRING")]

        @classmethod
        def json_to_schema(cls, json_schema):
            cls.seen.append(("convert", [e["name"] for e in json_schema]))
            return super().json_to_schema(json_schema)

    person = person_classes().Person
    fields = Tracing.get_schema_bq(person, is_log_table=True)
    assert [f.name for f in fields] == ["only", "_ins", "_op"]
    assert Tracing.seen == [("json", "Person"), ("convert", ["only", "_ins", "_op"])]


def test_nested_conversion_goes_through_the_calling_class():
    class Upper(DocToSchema):
        @classmethod
        def json_to_schema(cls, json_schema):
            renamed = [{**e, "name": e["name"].upper()} for e in json_schema]
            return super().json_to_schema(renamed)

    fields = Upper.json_to_schema([column("r", "RECORD", fields=[column("x", "INTEGER")])])
    assert fields[0].name == "R" and fields[0].fields[0].name == "X"


def node(name, *fields):
    return SimpleNamespace(name=name, fields=list(fields))


@pytest.mark.parametrize("columns, path, expected", [
    ([], "root", set()),
    # a record without sub-columns is a leaf itself
    ([SchemaField("empty", "RECORD")], "root", {"root.empty"}),
    ([node("a", node("b", node("c"))), node("d")], "root", {"root.a.b.c", "root.d"}),
    ([node("a"), node("a"), node("r", node("a"))], "root", {"root.a", "root.r.a"}),
    ([node("Mixed.Case", node("x y"))], "root", {"root.Mixed.Case.x y"}),
    ([node("a", node("b"))], "", {".a.b"}),
    ([node("a", node("b"))], "top", {"top.a.b"}),
    # type and mode play no part
    ([SchemaField("t", "STRING", mode="REPEATED"), SchemaField("u", "BYTES")], "root",
     {"root.t", "root.u"}),
])
def test_leaf_paths(columns, path, expected):
    assert DocToSchema.get_schema_fields(columns, path) == expected


def test_leaf_paths_default_prefix_and_calling_class():
    class Counting(DocToSchema):
        prefixes = []

        @classmethod
        def get_schema_fields(cls, bq_schema, path="root"):
            cls.prefixes.append(path)
            return super().get_schema_fields(bq_schema, path)

    assert Counting.get_schema_fields([node("a", node("b", node("c")))]) == {"root.a.b.c"}
    assert Counting.prefixes == ["root", "root.a", "root.a.b"]


@pytest.mark.parametrize("columns, error", [
    ([SimpleNamespace(name="a")], AttributeError),
    ([SimpleNamespace(fields=[])], AttributeError),
    ([node(3)], TypeError),
])
def test_leaf_paths_of_unfit_columns(columns, error):
    with pytest.raises(error):
        DocToSchema.get_schema_fields(columns)


def test_document_and_table_sets_compare_by_inclusion():
    class Inner(EmbeddedDocument):
        x = qf.IntField()

    class Doc(Document):
        a = qf.StringField()
        r = EmbeddedDocumentField(Inner)
        l = ListField(qf.IntField())

    document = DocToSchema.get_schema_fields(DocToSchema.get_schema_bq(Doc))
    same = [SchemaField("a", "INT64"), SchemaField("r", "RECORD", fields=[
        SchemaField("x", "STRING", mode="REQUIRED")]), SchemaField("l", "STRING")]
    wider = same + [SchemaField("extra", "STRING")]
    assert DocToSchema.get_schema_fields(same) == document
    assert DocToSchema.get_schema_fields(wider) > document
    assert DocToSchema.get_schema_fields(same[:2]) < document
