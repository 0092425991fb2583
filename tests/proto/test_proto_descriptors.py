"""DocToProto: the row message type of a document class, its file descriptor
kept per label, and the message class made from it on every call."""

from __future__ import annotations

import copy
import gc
import sys
import weakref

import pytest
import qem_fields as qf
from google.protobuf import descriptor_pb2
from qem_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField

from harness import subproc
from harness.rows import writer_schema
from qem_engine_bigquery import proto
from qem_engine_bigquery.proto import DocToProto

F = descriptor_pb2.FieldDescriptorProto


class GeoPoint(EmbeddedDocument):
    lat = qf.DoubleField()
    lon = qf.DoubleField()


class Address(EmbeddedDocument):
    city = qf.StringField()
    geo_point = EmbeddedDocumentField(GeoPoint)


class Contact(EmbeddedDocument):
    phone = qf.StringField()


class Unmapped(qf.BaseField):
    """A field class that no type table entry covers."""


class Person(Document):
    name = qf.StringField()
    _key = qf.StringField()
    age = qf.IntField()
    home_address = EmbeddedDocumentField(Address)
    tags = ListField(qf.StringField())
    contacts = ListField(EmbeddedDocumentField(Contact))
    photo = Unmapped()
    version = "1.0"


def fields_of(desc):
    """(number, name, label, type, type_name) per field, type_name "" when unset."""
    return [(f.number, f.name, f.label, f.type, f.type_name) for f in desc.field]


PERSON_FIELDS = [
    (1, "name", 1, 9, ""),
    (2, "age", 1, 3, ""),
    (3, "home_address", 1, 11, "{}.Home_Address"),
    (4, "tags", 3, 9, ""),
    (5, "contacts", 3, 11, "{}.Contacts"),
]


def check_person_nested(desc):
    home, contacts = desc.nested_type
    assert home.name == "Home_Address"
    assert fields_of(home) == [(1, "city", 1, 9, ""),
                               (2, "geo_point", 1, 11, "Home_Address.Geo_Point")]
    (geo,) = home.nested_type
    assert geo.name == "Geo_Point"
    assert fields_of(geo) == [(1, "lat", 1, 1, ""), (2, "lon", 1, 1, "")]
    assert not geo.nested_type
    assert contacts.name == "Contacts"
    assert fields_of(contacts) == [(1, "phone", 1, 9, "")]
    assert not contacts.nested_type


@pytest.mark.parametrize("label, is_log_table, tail", [
    ("Person", False, []),
    ("PersonRlog", True, [(6, "_ins", 1, 3, ""), (7, "_op", 1, 9, "")]),
])
def test_worked_example_field_by_field(label, is_log_table, tail):
    desc = DocToProto._doc_to_pb(label, Person, is_log_table)
    assert isinstance(desc, descriptor_pb2.DescriptorProto)
    assert desc.name == label
    expected = [(n, name, lab, typ, tn.format(label)) for n, name, lab, typ, tn in PERSON_FIELDS]
    assert fields_of(desc) == expected + tail
    # the declared order, not the sorted one; _key, photo and version take no number
    check_person_nested(desc)


def test_message_class_descriptor_holds_the_whole_row_type():
    main = writer_schema(DocToProto.get_proto(Person))
    log = writer_schema(DocToProto.get_proto(Person, is_log_table=True))
    for desc, label in ((main, "Person"), (log, "PersonRlog")):
        assert desc.name == label
        # resolved by protobuf into full names inside the message
        assert [f.type_name for f in desc.field if f.type == F.TYPE_MESSAGE] == [
            f".{label}.Home_Address", f".{label}.Contacts"]
        home, contacts = desc.nested_type
        assert [n.name for n in desc.nested_type] == ["Home_Address", "Contacts"]
        assert home.field[1].type_name == f".{label}.Home_Address.Geo_Point"
        assert [f.name for f in home.nested_type[0].field] == ["lat", "lon"]
        assert [f.name for f in contacts.field] == ["phone"]
    assert [f.name for f in main.field] == ["name", "age", "home_address", "tags", "contacts"]
    assert [(f.name, f.number) for f in log.field][-2:] == [("_ins", 6), ("_op", 7)]


def test_library_holds_one_file_descriptor_per_label(library):
    DocToProto.get_proto(Person)
    DocToProto.get_proto(Person, is_log_table=True)
    assert list(library) == ["Person", "PersonRlog"]
    for label, file_name in (("Person", "person.proto"), ("PersonRlog", "personrlog.proto")):
        fdp = library[label]
        assert isinstance(fdp, descriptor_pb2.FileDescriptorProto)
        assert fdp.name == file_name
        assert fdp.package == ""
        assert [m.name for m in fdp.message_type] == [label]
        assert fdp.message_type[0] == DocToProto._doc_to_pb(label, Person, label != "Person")
        assert not fdp.dependency and not fdp.HasField("options")


def test_row_type_tracks_presence_of_every_field(library):
    """proto2: set zero values are serialised; nothing is required."""
    DocToProto.get_proto(Person, is_log_table=True)
    fdp = library["PersonRlog"]
    assert fdp.syntax == "proto2"

    def labels(desc):
        yield from (f.label for f in desc.field)
        for nested in desc.nested_type:
            yield from labels(nested)

    assert set(labels(fdp.message_type[0])) == {F.LABEL_OPTIONAL, F.LABEL_REPEATED}
    assert not any(f.proto3_optional for f in fdp.message_type[0].field)


@pytest.mark.parametrize("attribute, nested_name", [
    ("home_address", "Home_Address"),
    ("homeAddress", "Homeaddress"),
    ("geo2point", "Geo2Point"),
    ("ADDRESS", "Address"),
    ("x", "X"),
    ("a__b", "A__B"),
    ("v2_0beta", "V2_0Beta"),
    ("mIxEd_CaSe9z", "Mixed_Case9Z"),
    ("ABC123def", "Abc123Def"),
])
def test_nested_names_are_title_cased_field_names_kept(attribute, nested_name):
    doc = type("Doc", (Document,), {attribute: EmbeddedDocumentField(Contact)})
    desc = DocToProto._doc_to_pb("Doc", doc)
    assert fields_of(desc) == [(1, attribute, 1, 11, f"Doc.{nested_name}")]
    assert [n.name for n in desc.nested_type] == [nested_name]
    assert DocToProto.get_proto(doc).DESCRIPTOR.nested_types_by_name[nested_name]


EXPECTED_TYPES = [
    (qf.DoubleField, 1), (qf.FloatField, 1), (qf.Int64Field, 3), (qf.DateField, 3),
    (qf.TimestampField, 3), (qf.UInt64Field, 4), (qf.Int32Field, 5), (qf.Fixed64Field, 6),
    (qf.Fixed32Field, 7), (qf.DateTimeField, 9), (qf.TimeField, 9), (qf.ByteField, 12),
    (qf.CompressedStringField, 12), (qf.UInt32Field, 13), (qf.SFixed32Field, 15),
    (qf.SFixed64Field, 16), (qf.IntField, 3), (qf.BooleanField, 8), (qf.StringField, 9),
    (qf.DecimalField, 9), (qf.JsonField, 9),
]


def test_class_attributes_and_type_table():
    assert list(DocToProto.type_dict.items()) == EXPECTED_TYPES
    assert (DocToProto.MESSAGE, DocToProto.REFERENCE) == (11, 9)
    names = [n for n in vars(DocToProto) if not n.startswith("__")]
    assert names == ["type_dict", "MESSAGE", "REFERENCE", "library", "get_proto", "_doc_to_pb"]
    assert DocToProto.__module__ == "qem_engine_bigquery.proto"
    assert DocToProto.__qualname__ == "DocToProto" and DocToProto.__bases__ == (object,)


LIBRARY_AFTER_IMPORT = subproc.Snippet("""
    def run():
        from qem_engine_bigquery.proto import DocToProto as D
        return [type(D.library).__name__, len(D.library)]
""")


def test_library_is_empty_after_import():
    assert LIBRARY_AFTER_IMPORT.result == ["dict", 0]


MISSING_NAMES = [
    ("qem_fields", "BaseField"),
    ("qem_fields", "SFixed64Field"),     # known to the row types alone
    ("qem_engine", "ListField"),
    ("google.protobuf.descriptor_pb2", "FileDescriptorProto"),
    ("google.protobuf", "message_factory"),
]
FAILED_IMPORTS = subproc.MissingNames("qem_engine_bigquery.proto", MISSING_NAMES)


@pytest.mark.parametrize("source, name", MISSING_NAMES)
def test_missing_name_fails_the_import_with_its_own_error_and_leaves_nothing(source, name):
    result = FAILED_IMPORTS[source, name]
    if name == "message_factory":   # a submodule: its import is what fails
        error = ["ModuleNotFoundError",
                 "import of google.protobuf.message_factory halted; None in sys.modules", True]
    else:
        error = ["ImportError",
                 f"cannot import name '{name}' from '{source}' ({result['source_file']})", True]
    # The step's own error, not a wrapper around it; the module is neither
    # loaded nor bound on the package, and the next import starts over.
    assert result["first"] == {"error": error, "loaded": False, "bound": False}
    assert result["again"] == ["DocToProto"]


class BothTextAndInt(qf.StringField, qf.IntField):
    pass


class ListThatIsText(ListField, qf.StringField):
    pass


class EmbeddedList(EmbeddedDocumentField, ListField):
    def __init__(self, document_type):
        qf.BaseField.__init__(self)
        self.document_type_class = document_type
        self.field = qf.StringField()


@pytest.mark.parametrize("field, expected", [
    *[(cls(), (1, typ, "")) for cls, typ in EXPECTED_TYPES],
    *[(ListField(cls()), (3, typ, "")) for cls, typ in EXPECTED_TYPES],
    # a class deriving from two table classes takes the earlier entry
    (type("SubText", (qf.StringField,), {})(), (1, 9, "")),
    (BothTextAndInt(), (1, 3, "")),
    # embedded before list before table
    (ListThatIsText(qf.BooleanField()), (3, 8, "")),
    (EmbeddedList(Contact), (1, 11, "Doc.F")),
], ids=lambda v: type(v).__name__ if not isinstance(v, tuple) else None)
def test_field_kinds_and_table_order(field, expected):
    doc = type("Doc", (Document,), {"f": field})
    (got,) = fields_of(DocToProto._doc_to_pb("Doc", doc))
    assert got[2:] == expected


class Sparse(Document):
    _ins = qf.TimestampField()      # a document's own _ins is skipped
    a = qf.StringField()
    nothing = Unmapped()
    b = ListField(Unmapped())        # list of unmapped items: left out entirely
    note = "text"
    c = ListField(ListField(qf.StringField()))  # the item is a list: no table entry
    _op = qf.StringField()
    d = qf.BooleanField()


class Empty(Document):
    _hidden = qf.StringField()
    label = "no field"


@pytest.mark.parametrize("doc, is_log_table, expected", [
    (Sparse, False, [(1, "a", 1, 9, ""), (2, "d", 1, 8, "")]),
    (Sparse, True, [(1, "a", 1, 9, ""), (2, "d", 1, 8, ""),
                    (3, "_ins", 1, 3, ""), (4, "_op", 1, 9, "")]),
    (Empty, False, []),
    (Empty, True, [(1, "_ins", 1, 3, ""), (2, "_op", 1, 9, "")]),
])
def test_numbers_stay_consecutive_past_skipped_attributes(doc, is_log_table, expected):
    desc = DocToProto._doc_to_pb(doc.__name__, doc, is_log_table)
    assert desc.name == doc.__name__
    assert fields_of(desc) == expected
    assert not desc.nested_type


@pytest.mark.parametrize("value, label", [
    (True, "PersonRlog"), (1, "PersonRlog"), ("yes", "PersonRlog"),
    (False, "Person"), (None, "Person"), (0, "Person"), ("", "Person"),
])
def test_is_log_table_by_truth(library, value, label):
    cls = DocToProto.get_proto(Person, value)
    assert cls.DESCRIPTOR.full_name == label
    assert list(library) == [label]


def test_one_embedded_class_under_two_attributes_gives_two_nested_types():
    doc = type("Two", (Document,), {"home": EmbeddedDocumentField(Address),
                                    "work": EmbeddedDocumentField(Address)})
    desc = writer_schema(DocToProto.get_proto(doc))
    assert [n.name for n in desc.nested_type] == ["Home", "Work"]
    home, work = desc.nested_type
    assert [f.name for f in home.field] == [f.name for f in work.field] == ["city", "geo_point"]
    assert (home.field[1].type_name, work.field[1].type_name) == (
        ".Two.Home.Geo_Point", ".Two.Work.Geo_Point")


def test_dotted_label_names_the_message_by_its_last_part():
    desc = DocToProto._doc_to_pb("pkg.Person", Person, True)
    assert desc.name == "Person"
    assert [f.type_name for f in desc.field if f.type_name] == [
        "pkg.Person.Home_Address", "pkg.Person.Contacts"]
    # below the top the label is the attribute's, so the nested names are unchanged
    assert desc.nested_type[0].field[1].type_name == "Home_Address.Geo_Point"


class Counted(Document):
    """Counts its instances, so a test sees whether the class was walked."""
    made = 0
    name = qf.StringField()

    def __init__(self, **kw):
        super().__init__(**kw)
        type(self).made += 1


@pytest.fixture
def factory_calls(monkeypatch):
    """Records every GetMessages call made through the module's attribute."""
    calls = []
    real = proto.message_factory

    class Spy:
        @staticmethod
        def GetMessages(files):
            calls.append(files)
            return real.GetMessages(files)

    monkeypatch.setattr(proto, "message_factory", Spy)
    monkeypatch.setattr(Counted, "made", 0)
    return calls


def test_second_call_reuses_the_file_descriptor_and_calls_the_factory_again(
        library, factory_calls):
    first = DocToProto.get_proto(Counted)
    assert Counted.made == 1
    stored = library["Counted"]
    second = DocToProto.get_proto(Counted)
    assert Counted.made == 1
    assert library["Counted"] is stored
    assert len(factory_calls) == 2
    for files in factory_calls:
        assert type(files) is list and len(files) == 1 and files[0] is stored
    assert factory_calls[0] is not factory_calls[1]
    for cls in (first, second):
        assert cls.DESCRIPTOR.full_name == "Counted"
        assert cls(name="x").name == "x"


def field_names(message_class):
    return [f.name for f in message_class.DESCRIPTOR.fields]


def test_an_entry_serves_only_the_class_it_was_built_from(library):
    other = type("Person", (Document,), {"other": qf.IntField()})
    person_fields = field_names(DocToProto.get_proto(Person))
    built = library["Person"]
    # Another class of the label builds its own type and takes the entry.
    assert field_names(DocToProto.get_proto(other)) == ["other"]
    assert library["Person"] is not built and list(library) == ["Person"]
    taken = library["Person"]
    assert field_names(DocToProto.get_proto(other)) == ["other"]
    assert library["Person"] is taken  # its own entry is used again
    assert field_names(DocToProto.get_proto(Person)) == person_fields


def test_an_entry_keeps_no_class_alive(library):
    def defined():
        return type("Passing", (Document,), {"a": qf.IntField()})

    passing = defined()
    DocToProto.get_proto(passing)
    gone = weakref.ref(passing)
    del passing
    gc.collect()
    assert gone() is None and list(library) == ["Passing"]
    # A class defined again, even at the address of the one gone, is not it.
    again = type("Passing", (Document,), {"a": qf.IntField(), "b": qf.StringField()})
    assert field_names(DocToProto.get_proto(again)) == ["a", "b"]


def test_labels_differing_in_case_share_a_file_name_in_separate_entries(library):
    lower = type("person", (Document,), {"n": qf.IntField()})
    DocToProto.get_proto(Person)
    DocToProto.get_proto(lower)
    assert [library[k].name for k in ("Person", "person")] == ["person.proto", "person.proto"]
    assert library["person"].message_type[0].field[0].name == "n"


def test_class_name_with_a_dot_fails_with_key_error_and_stays_stored(library, factory_calls):
    dotted = type("app.Order", (Counted,), {"made": 0})
    for _ in range(2):
        with pytest.raises(KeyError, match="app.Order"):
            DocToProto.get_proto(dotted)
    assert dotted.made == 1
    assert library["app.Order"].message_type[0].name == "Order"
    assert len(factory_calls) == 2


def test_two_nested_types_of_one_name_fail_in_the_factory_and_keep_failing(
        library, factory_calls):
    twice = type("Twice", (Document,), {"home_address": EmbeddedDocumentField(Address),
                                        "Home_address": EmbeddedDocumentField(Address)})
    desc = DocToProto._doc_to_pb("Twice", twice)
    assert [n.name for n in desc.nested_type] == ["Home_Address", "Home_Address"]
    for _ in range(2):
        with pytest.raises(TypeError, match="Twice.Home_Address"):
            DocToProto.get_proto(twice)
    assert list(library) == ["Twice"]
    assert len(factory_calls) == 2 and factory_calls[1][0] is library["Twice"]


def test_failed_walk_stores_nothing_and_the_next_call_builds_again(library):
    class Flaky(Document):
        fail = True
        name = qf.StringField()

        def __init__(self):
            if type(self).fail:
                type(self).fail = False
                raise ValueError("not yet")
            super().__init__()

    with pytest.raises(ValueError, match="not yet"):
        DocToProto.get_proto(Flaky)
    assert library == {}
    assert DocToProto.get_proto(Flaky).DESCRIPTOR.fields_by_name["name"].number == 1
    assert list(library) == ["Flaky"]


class Node(EmbeddedDocument):
    name = qf.StringField()


Node.child = EmbeddedDocumentField(Node)


class Branch(EmbeddedDocument):
    pass


class Leaf(EmbeddedDocument):
    up = EmbeddedDocumentField(Branch)


Branch.leaves = ListField(EmbeddedDocumentField(Leaf))


class Tree(Document):
    root = EmbeddedDocumentField(Branch)


@pytest.mark.parametrize("doc, cycle", [
    (Node, "document class Node embeds itself: Node -> Node"),
    (Tree, "document class Branch embeds itself: Branch -> Leaf -> Branch"),
])
@pytest.mark.parametrize("limit", [None, 50_000])
def test_self_embedding_class_ends_in_an_error_naming_it(library, doc, cycle, limit):
    saved = sys.getrecursionlimit()
    if limit:
        sys.setrecursionlimit(limit)  # a raised limit must not turn into a crash
    try:
        for _ in range(2):
            with pytest.raises(RecursionError) as info:
                DocToProto.get_proto(doc)
            assert str(info.value) == cycle
    finally:
        sys.setrecursionlimit(saved)
    assert library == {}
    # the walk's record of classes in progress is cleared: other walks work
    assert writer_schema(DocToProto.get_proto(Person)).nested_type[0].name == "Home_Address"


def test_attributes_are_read_with_the_generic_lookup_in_listing_order():
    class Guarded(Document):
        zeta = qf.StringField()
        alpha = qf.IntField()

        def __getattribute__(self, name):
            if name in ("zeta", "alpha"):
                raise AssertionError("the walk must bypass the document's hook")
            return super().__getattribute__(name)

    assert fields_of(DocToProto._doc_to_pb("G", Guarded)) == [
        (1, "zeta", 1, 9, ""), (2, "alpha", 1, 3, "")]


@pytest.mark.parametrize("listed, error", [
    (["name", "_missing"], AttributeError),   # names beginning with "_" are read too
    (["name", 5], TypeError),
])
def test_attribute_read_errors_reach_the_caller(library, listed, error):
    doc = type("Listed", (Document,), {"name": qf.StringField(), "__dir__": lambda self: listed})
    with pytest.raises(error):
        DocToProto.get_proto(doc)
    assert library == {}


@pytest.mark.parametrize("broken, attribute", [
    (EmbeddedDocumentField(Contact), "document_type_class"),
    (ListField(qf.StringField()), "field"),
    (ListField(EmbeddedDocumentField(Contact)), "field"),
])
def test_container_fields_without_their_attribute_fail(broken, attribute):
    broken = copy.copy(broken)
    delattr(broken, attribute)
    doc = type("Broken", (Document,), {"f": broken})
    with pytest.raises(AttributeError, match=attribute):
        DocToProto._doc_to_pb("Broken", doc)


def test_subclass_attributes_change_the_mapping_for_its_calls(library):
    class AsBytes(DocToProto):
        type_dict = {qf.StringField: 12, qf.TimestampField: 16}
        MESSAGE = 11

    desc = AsBytes._doc_to_pb("PersonRlog", Person, True)
    # IntField is not in the subclass's table: age is left out
    assert [(f.name, f.type) for f in desc.field] == [
        ("name", 12), ("home_address", 11), ("tags", 12), ("contacts", 11),
        ("_ins", 16), ("_op", 12)]
    assert [(f.name, f.type) for f in desc.nested_type[0].nested_type[0].field] == []
    # no library of its own: the base class's mapping is shared
    AsBytes.get_proto(Person)
    assert list(library) == ["Person"] and "library" not in vars(AsBytes)

    class NoText(DocToProto):
        type_dict = {qf.TimestampField: 3}

    with pytest.raises(KeyError):
        NoText._doc_to_pb("Empty", Empty, True)


def test_subclass_walk_is_used_at_every_level(library):
    seen = []

    class Tracing(DocToProto):
        @classmethod
        def _doc_to_pb(cls, *args):
            seen.append(args[:2] + (len(args),))
            return super()._doc_to_pb(*args)

    Tracing.get_proto(Person, is_log_table=True)
    assert seen == [("PersonRlog", Person, 3), ("Home_Address", Address, 2),
                    ("Geo_Point", GeoPoint, 2), ("Contacts", Contact, 2)]


def test_parameters_by_keyword():
    desc = DocToProto._doc_to_pb(label="P", document_class=Person, is_log_table=True)
    assert desc.field[-1].name == "_op"
    cls = DocToProto.get_proto(document_class=Person, is_log_table=True)
    assert cls.DESCRIPTOR.full_name == "PersonRlog"
