import re

import pytest
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

import qem_fields as qf
from qem_dreb_proto import DrebProto
from qem_engine import (
    Document,
    EmbeddedDocument,
    EmbeddedDocumentField,
    Engine,
    ExternalField,
    ListField,
)

# ---------------------------------------------------------------- fields

FIELD_PARENTS = {
    "BooleanField": qf.BaseField,
    "ByteField": qf.BaseField,
    "CompressedStringField": qf.BaseField,
    "DateField": qf.BaseField,
    "DateTimeField": qf.BaseField,
    "DecimalField": qf.BaseField,
    "DoubleField": qf.FloatField,
    "Fixed32Field": qf.IntField,
    "Fixed64Field": qf.IntField,
    "FloatField": qf.BaseField,
    "Int32Field": qf.IntField,
    "Int64Field": qf.IntField,
    "IntField": qf.BaseField,
    "JsonField": qf.BaseField,
    "SFixed32Field": qf.IntField,
    "SFixed64Field": qf.IntField,
    "StringField": qf.BaseField,
    "TimeField": qf.BaseField,
    "TimestampField": qf.BaseField,
    "UInt32Field": qf.IntField,
    "UInt64Field": qf.IntField,
}


@pytest.mark.parametrize("name,parent", sorted(FIELD_PARENTS.items()))
def test_field_class_tree(name, parent):
    cls = getattr(qf, name)
    # The engine dispatches on isinstance, so the exact base matters:
    # e.g. a DoubleField must not also look like an IntField.
    assert cls.__bases__ == (parent,)
    field = cls(required=True, description="d", stateful=False)
    assert isinstance(field, parent) and isinstance(field, qf.BaseField)
    assert (field.required, field.description, field.stateful) == (True, "d", False)


def test_base_field_defaults_and_keyword_only():
    field = qf.StringField()
    assert (field.required, field.description, field.stateful) == (False, None, True)
    with pytest.raises(TypeError):
        qf.StringField(True)


def test_container_fields():
    class Address(EmbeddedDocument):
        city = qf.StringField()

    class Team(Document):
        pass

    item = qf.Int64Field()
    embedded = EmbeddedDocumentField(Address, required=True)
    listed = ListField(item, description="tags")
    external = ExternalField(Team, stateful=False)
    assert embedded.document_type_class is Address and embedded.required
    assert listed.field is item and listed.description == "tags"
    assert external.document_type_class is Team and external.stateful is False
    for field in (embedded, listed, external):
        assert isinstance(field, qf.BaseField)


# ------------------------------------------------------------- documents


@pytest.fixture
def person_cls():
    class Base(Document):
        _key = qf.StringField()
        name = qf.StringField()

    class Person(Base):
        age = qf.IntField()
        name = qf.StringField(required=True)  # redefined: keeps its place
        tags = ListField(qf.StringField())

        def greet(self):
            return "hi"

    return Person


def test_dir_lists_fields_in_declaration_order_then_public_names(person_cls):
    # Called directly: the builtin dir() would sort the names.
    names = person_cls().__dir__()
    assert isinstance(names, list)
    assert names[:4] == ["_key", "name", "age", "tags"]
    rest = names[4:]
    assert "greet" in rest and "get_all_fields" in rest
    assert not any(n.startswith("_") for n in rest)
    assert len(set(names)) == len(names)


def test_field_names_resolve_to_field_objects_on_instances(person_cls):
    fields = person_cls.get_all_fields()
    assert list(fields) == ["_key", "name", "age", "tags"]
    assert fields["name"].required  # the redefinition wins
    person = person_cls(name="x", age=3)
    for name in ("_key", "name", "age", "tags"):
        assert object.__getattribute__(person, name) is fields[name]
    assert person._values == {"name": "x", "age": 3}


def test_document_rejects_unknown_values_and_reserved_field_names(person_cls):
    with pytest.raises(TypeError, match="nope"):
        person_cls(nope=1)
    with pytest.raises(TypeError, match="_values"):

        class Bad(Document):
            _values = qf.StringField()


def test_document_class_settings_defaults():
    class Plain(Document):
        pass

    class Sub(Plain):
        pass

    assert Plain.get_address(Engine) == {}
    assert Plain.get_collection_name(Engine) == "Plain"
    assert Sub.get_collection_name(Engine) == "Sub"
    assert Plain.get_meta_data() == {"key_fields": []}


def test_document_class_settings_configured():
    class Order(Document):
        _key_fields = ["shop", "number"]
        _address = {"_db": "sales", "project": "p"}
        _collection_name = "orders"
        _meta_data = {"cluster_fields": ["shop"], "partition_info": {"field": "day"}}

    class Override(Order):
        _meta_data = {"key_fields": ["number"]}

    assert Order.get_address(Engine) == {"_db": "sales", "project": "p"}
    assert Order.get_collection_name(Engine) == "orders"
    meta = Order.get_meta_data()
    assert meta == {
        "key_fields": ["shop", "number"],
        "cluster_fields": ["shop"],
        "partition_info": {"field": "day"},
    }
    meta["extra"] = 1
    assert "extra" not in Order.get_meta_data()
    assert Override.get_meta_data()["key_fields"] == ["number"]


@pytest.mark.parametrize(
    "key_fields,mapping,expected",
    [
        (["id"], {"id": 7, "other": 1}, "7"),
        (["shop", "number"], {"number": 2, "shop": "x", "other": 1}, "x|2"),
    ],
)
def test_dict_to_id(key_fields, mapping, expected):
    cls = type("Keyed", (Document,), {"_key_fields": key_fields})
    assert cls.dict_to_id(mapping) == expected


# ---------------------------------------------------------------- engine


def test_each_engine_class_has_its_own_database():
    class A(Engine):
        pass

    class B(A):
        pass

    A._database["x"] = 1
    assert B._database == {} and Engine._database == {}
    assert len({id(Engine._database), id(A._database), id(B._database)}) == 3


@pytest.fixture
def engine_cls():
    class Recording(Engine):
        calls = []

        @classmethod
        def connect(cls, *args):
            cls.calls.append(args)
            return "new"

    return Recording


def _doc(address):
    class Doc(Document):
        @classmethod
        def get_address(cls, engine):
            # The engine must pass itself so documents can vary per engine.
            assert issubclass(engine, Engine)
            return address

    return Doc


@pytest.mark.parametrize(
    "address,expected",
    [
        ({"_db": "sales"}, "sales-conn"),
        ({"project": "p"}, "default-conn"),
        ({}, "default-conn"),
        (None, "default-conn"),
    ],
)
def test_get_connection_uses_stored_slot(engine_cls, address, expected):
    engine_cls._database.update({"": "default-conn", "sales": "sales-conn"})
    assert engine_cls.get_connection(_doc(address)) == expected
    assert engine_cls.calls == []


@pytest.mark.parametrize("db", [None, 0, False])
def test_get_connection_looks_up_a_falsy_db_under_its_own_slot(engine_cls, db):
    # connect() stores the pair under the `_db` value itself, so that is
    # the slot to read, not the shared one.
    doc = _doc({"_db": db})
    engine_cls._database[""] = "shared-conn"
    assert engine_cls.get_connection(doc) == "new"
    engine_cls._database[db] = "own-conn"
    assert engine_cls.get_connection(doc) == "own-conn"
    assert engine_cls.calls == [(doc,)]


def test_get_connection_calls_connect_when_slot_empty(engine_cls):
    doc = _doc({"_db": "sales"})
    engine_cls._database[""] = "default-conn"
    assert engine_cls.get_connection(doc) == "new"
    assert engine_cls.get_connection() == "default-conn"
    del engine_cls._database[""]
    assert engine_cls.get_connection() == "new"
    assert engine_cls.calls == [(doc,), ()]


# The engine's operator keys carry their "__" markers on both sides.
OPS = {"__eq__": "=", "__gt__": ">", "__le__": "<=", "__in__": "IN", "__not_in__": "NOT IN"}


@pytest.mark.parametrize(
    "key,expected",
    [
        ("title", ("title", "=", None)),
        ("age__gt__", ("age", ">", None)),
        ("age__le__", ("age", "<=", None)),
        ("tags__in__", ("tags", "IN", None)),
        ("tags__not_in__", ("tags", "NOT IN", None)),
        ("owner__team__eq__", ("owner.team", "=", None)),
        ("owner__team", ("owner.team", "=", None)),
        ("age__nope__", None),
        ("age__gt", ("age.gt", "=", None)),
        ("__gt__", None),  # nothing left for a field name
    ],
)
def test_parse_search_option(key, expected):
    engine = type("OpsEngine", (Engine,), {"OPERATORS": OPS})
    if expected is None:
        with pytest.raises(ValueError):
            engine.parse_search_option(key)
        return
    result = engine.parse_search_option(key)
    assert type(result) is tuple and result == expected


def test_parse_search_option_reads_operators_from_the_class():
    engine = type("OpsEngine", (Engine,), {"OPERATORS": {"__gt__": ">"}})
    assert engine.parse_search_option("age__gt__") == ("age", ">", None)
    engine.OPERATORS = {}
    with pytest.raises(ValueError):
        engine.parse_search_option("age__gt__")


@pytest.mark.parametrize("key", ["", "a____b"])
def test_parse_search_option_rejects_empty_parts(key):
    engine = type("OpsEngine", (Engine,), {"OPERATORS": OPS})
    with pytest.raises(ValueError):
        engine.parse_search_option(key)


# ------------------------------------------------------------ serialiser


@pytest.fixture(scope="module")
def row_cls():
    F = descriptor_pb2.FieldDescriptorProto
    proto = descriptor_pb2.FileDescriptorProto(
        name="companions_row.proto", package="ct", syntax="proto2"
    )
    inner = proto.message_type.add(name="Inner")
    inner.field.add(name="team", number=1, type=F.TYPE_STRING, label=F.LABEL_OPTIONAL)
    inner.field.add(name="level", number=2, type=F.TYPE_INT32, label=F.LABEL_OPTIONAL)
    row = proto.message_type.add(name="Row")
    for number, (name, ftype, label) in enumerate(
        [
            ("name", F.TYPE_STRING, F.LABEL_OPTIONAL),
            ("age", F.TYPE_INT64, F.LABEL_OPTIONAL),
            ("score", F.TYPE_DOUBLE, F.LABEL_OPTIONAL),
            ("active", F.TYPE_BOOL, F.LABEL_OPTIONAL),
            ("blob", F.TYPE_BYTES, F.LABEL_OPTIONAL),
            ("inner", F.TYPE_MESSAGE, F.LABEL_OPTIONAL),
            ("tags", F.TYPE_STRING, F.LABEL_REPEATED),
            ("nums", F.TYPE_INT64, F.LABEL_REPEATED),
            ("items", F.TYPE_MESSAGE, F.LABEL_REPEATED),
        ],
        start=1,
    ):
        field = row.field.add(name=name, number=number, type=ftype, label=label)
        if ftype == F.TYPE_MESSAGE:
            field.type_name = ".ct.Inner"
    classes = message_factory.GetMessages([proto], pool=descriptor_pool.DescriptorPool())
    return classes["ct.Row"]


def test_serialize_nested_lists_none_and_ignored_keys(row_cls):
    row = {
        "name": "ann",
        "age": 1_700_000_000_000_000,
        "score": 3,  # ints are fine for float fields
        "active": None,
        "inner": {"team": "red", "level": 2, "unknown": "x"},
        "tags": ["a", "b"],
        "nums": [],
        "items": [{"team": "x"}, {"level": 5}],
        "not_a_column": object(),
    }
    messages, rows = DrebProto.serialize(row, message_class=row_cls)
    assert len(messages) == len(rows) == 1
    parsed = row_cls.FromString(rows[0])
    assert parsed == messages[0]
    assert (parsed.name, parsed.age, parsed.score) == ("ann", 1_700_000_000_000_000, 3.0)
    assert not parsed.HasField("active")
    assert (parsed.inner.team, parsed.inner.level) == ("red", 2)
    assert list(parsed.tags) == ["a", "b"] and list(parsed.nums) == []
    assert [(i.team, i.HasField("level"), i.level) for i in parsed.items] == [
        ("x", False, 0),
        ("", True, 5),
    ]


def test_serialize_list_of_rows(row_cls):
    messages, rows = DrebProto.serialize([{"age": 1}, {"age": 2}], row_cls)
    assert [row_cls.FromString(r).age for r in rows] == [1, 2]
    assert [m.age for m in messages] == [1, 2]
    assert DrebProto.serialize([], row_cls) == ([], [])


def test_serialize_sets_zero_values_explicitly(row_cls):
    row = {"name": "", "age": 0, "score": 0.0, "active": False, "blob": b"",
           "inner": {}, "items": [{"level": 0}]}
    _, rows = DrebProto.serialize(row, message_class=row_cls)
    parsed = row_cls.FromString(rows[0])
    for name in ("name", "age", "score", "active", "blob", "inner"):
        assert parsed.HasField(name), name
    assert parsed.items[0].HasField("level")


@pytest.mark.parametrize(
    "row,path",
    [
        ({"age": "12"}, "age"),
        ({"age": True}, "age"),
        ({"score": False}, "score"),
        ({"name": True}, "name"),
        ({"name": b"x"}, "name"),
        ({"blob": "text"}, "blob"),
        ({"active": 1}, "active"),
        ({"name": {"a": 1}}, "name"),
        ({"inner": 5}, "inner"),
        ({"inner": {"level": "x"}}, "inner.level"),
        ({"tags": "abc"}, "tags"),
        ({"tags": ["a", None]}, "tags[1]"),
        ({"nums": [1, 2.5]}, "nums[1]"),
        ({"items": [5]}, "items[0]"),
        ({"items": {"team": "x"}}, "items"),
        ({"items": [{"team": "x"}, {"team": 1}]}, "items[1].team"),
    ],
)
def test_serialize_wrong_kind_names_the_field(row_cls, row, path):
    with pytest.raises(TypeError, match=re.escape(repr(path))):
        DrebProto.serialize(row, message_class=row_cls)


@pytest.mark.parametrize(
    "row,path",
    [
        ({"inner": {"level": 2**40}}, "inner.level"),
        # A lone surrogate has no UTF-8 form.
        ({"name": "a\ud800"}, "name"),
        ({"inner": {"team": "\udfff"}}, "inner.team"),
        ({"tags": ["ok", "\ud800"]}, "tags[1]"),
    ],
)
def test_serialize_value_errors_name_the_field(row_cls, row, path):
    with pytest.raises(ValueError, match=re.escape(repr(path))):
        DrebProto.serialize(row, message_class=row_cls)


@pytest.mark.parametrize("content", [5, "row", [{"age": 1}, 3]])
def test_serialize_rejects_non_mapping_rows(row_cls, content):
    with pytest.raises(TypeError):
        DrebProto.serialize(content, message_class=row_cls)
