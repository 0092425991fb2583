"""The extension module: its class, its imported names, its import."""

from __future__ import annotations

import importlib.machinery
import inspect

import pytest
import qem_engine
import qem_fields as qf
from google.cloud import bigquery

from qem_engine_bigquery import schema
from qem_engine_bigquery.schema import DocToSchema
from harness import subproc
from schema_documents import person_classes

METHODS = ["get_field_json", "get_schema_json", "json_to_schema", "get_schema_bq",
           "get_schema_fields"]
FIELD_NAMES = ["BaseField", "TimestampField", "DateField", "TimeField", "DateTimeField",
               "FloatField", "IntField", "DecimalField", "BooleanField", "StringField",
               "CompressedStringField", "ByteField", "JsonField"]


def test_module_is_an_extension():
    assert isinstance(schema.__spec__.loader, importlib.machinery.ExtensionFileLoader)
    assert all(type(vars(DocToSchema)[name].__func__).__name__ != "function"
               for name in METHODS)


def test_class_shape():
    assert DocToSchema.__doc__ == "QEM Document to Bigquery Json Schema"
    assert DocToSchema.__bases__ == (object,) and type(DocToSchema) is type
    assert DocToSchema.__module__ == "qem_engine_bigquery.schema"
    assert DocToSchema.__qualname__ == "DocToSchema"
    assert [k for k in vars(DocToSchema) if not k.startswith("__")] == ["type_dict"] + METHODS
    for name in METHODS:
        assert isinstance(inspect.getattr_static(DocToSchema, name), classmethod)
        assert getattr(DocToSchema, name).__module__ == "qem_engine_bigquery.schema"


@pytest.mark.parametrize("method, parameters", [
    ("get_field_json", "key: object, field: object"),
    ("get_schema_json", "document_class: object"),
    ("json_to_schema", "json_schema: object"),
    ("get_schema_bq", "document_class: object, is_log_table: object = False"),
    ("get_schema_fields", "bq_schema: object, path: object = 'root'"),
])
def test_parameters(method, parameters):
    signature = getattr(DocToSchema, method).__doc__.splitlines()[0]
    assert signature.startswith(f"{method}(cls: object, {parameters})")


def test_keyword_calls():
    person = person_classes(photo=False).Person
    fields = DocToSchema.get_schema_bq(document_class=person, is_log_table=True)
    assert DocToSchema.get_schema_fields(bq_schema=fields, path="p") >= {"p._ins", "p.name"}
    assert DocToSchema.get_field_json(key="k", field=qf.IntField())["type"] == "INTEGER"
    assert DocToSchema.json_to_schema(json_schema=[]) == []


def test_memo_is_the_hosts_lru_cache():
    info = DocToSchema.get_schema_json.cache_info()
    assert info.maxsize == 1024


def test_imported_names_are_module_attributes():
    assert schema.SchemaField is bigquery.SchemaField
    for name in FIELD_NAMES:
        assert getattr(schema, name) is getattr(qf, name)
    for name in ("EmbeddedDocumentField", "ListField", "ExternalField"):
        assert getattr(schema, name) is getattr(qem_engine, name)


@pytest.mark.parametrize("name, replacement, expected", [
    # names are read from the module when a method runs
    ("BaseField", qem_engine.ListField, ["tags", "contacts"]),
    # age is now the "reference" and owner gets a column without type
    ("ExternalField", qf.IntField, ["name", "home_address", "tags", "contacts", "owner",
                                    "photo"]),
])
def test_module_attributes_are_read_at_call_time(monkeypatch, name, replacement, expected):
    monkeypatch.setattr(schema, name, replacement)
    person = person_classes().Person
    assert [e["name"] for e in DocToSchema.get_schema_json(person)] == expected


MISSING_NAMES = [
    ("qem_fields", "BaseField"),
    ("qem_fields", "JsonField"),
    ("qem_engine", "ExternalField"),
    ("google.cloud.bigquery", "SchemaField"),
]
FAILED_IMPORTS = subproc.MissingNames("qem_engine_bigquery.schema", MISSING_NAMES)


@pytest.mark.parametrize("package, name", MISSING_NAMES)
def test_missing_name_fails_the_import_with_its_own_error_and_leaves_nothing(package, name):
    result = FAILED_IMPORTS[package, name]
    message = f"cannot import name '{name}' from '{package}' ({result['source_file']})"
    # The statement's own ImportError, not a wrapper around it; the module
    # is neither loaded nor bound on the package, and the next import
    # starts over.
    assert result["first"] == {"error": ["ImportError", message, True], "loaded": False,
                               "bound": False}
    assert result["again"] == ["DocToSchema"]
