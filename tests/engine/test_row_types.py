"""Every write carries every field of its own class, when classes meet
under one row-type label: two classes of one name, a class defined again
with a new field, a class named like another's change log."""

from __future__ import annotations

import pytest
import qem_fields as qf
from qem_engine import Document

from engine_documents import ADDRESS
from harness.rows import decode_rows

def document(name, module, **fields):
    attrs = {"__module__": module, "_collection_name": "people", "_address": ADDRESS,
             "_key_fields": ["k"], "k": qf.StringField(), **fields}
    return type(name, (Document,), attrs)


def two_of_one_name():
    return (document("Person", "crm", email=qf.StringField()),
            document("Person", "hr", email=qf.StringField(), age=qf.IntField()))


def defined_again():
    first = document("Person", "notebook", email=qf.StringField())
    return first, document("Person", "notebook", email=qf.StringField(), age=qf.IntField())


def beside_a_change_log():
    return (document("Person", "crm", email=qf.StringField()),
            document("PersonRlog", "crm", age=qf.IntField(), nick=qf.StringField()))


CONTENTS = {"k": "b1", "email": "b@x.org", "age": 41, "nick": "bee"}


def own_content(cls):
    return {name: CONTENTS[name] for name in cls.get_all_fields()}


@pytest.fixture
def writes(engine, make_engine, pair):
    """`write(how, cls)` writes one document of `cls` through the stream
    strategy, by create ("main") or replicate ("log"), and answers its rows
    as the service decodes them."""
    _, writer = pair
    eng = make_engine(base=engine.BigqueryStreamEngine, _database={"": pair})

    def write(how, cls):
        content = own_content(cls)
        if how == "main":
            assert eng.create(cls, dict(content), "id") == "id"
        else:
            (result,) = eng.replicate(cls, [{"id": "id", "op": "I", "content": dict(content)}])
            assert result["status"] == 200
        return decode_rows(writer.requests[-1])

    return write


@pytest.mark.parametrize("classes, first_how, second_how", [
    (two_of_one_name, "main", "main"),
    (two_of_one_name, "log", "log"),
    (defined_again, "main", "main"),
    (defined_again, "log", "log"),
    # Person's change log and the class PersonRlog share the label PersonRlog
    (beside_a_change_log, "log", "main"),
], ids=["two of one name, create", "two of one name, replicate", "defined again, create",
        "defined again, replicate", "PersonRlog beside the change log of Person"])
def test_each_write_carries_every_field_of_its_own_class(library, writes, classes, first_how,
                                                        second_how):
    first, second = classes()
    # Each class in turn, then the first again: an entry built for one class
    # serves no other.
    for cls, how in ((first, first_how), (second, second_how), (first, first_how)):
        (row,) = writes(how, cls)
        if how == "log":
            assert type(row.pop("_ins")) is int and row.pop("_op") == "I"
        assert row == own_content(cls)
