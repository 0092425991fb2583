"""How the engine's class methods take their arguments: as a Python function
whose parameters all take a position or a keyword, with its defaults, its
TypeErrors and the errors of its body."""

from __future__ import annotations

import types

import pytest

import qem_fields as qf
from qem_engine import Document


class Person(Document):
    _collection_name = "people"

    @classmethod
    def get_address(cls, engine):
        return {"project": "p", "_dataset": "d"}


@pytest.fixture
def eng(make_engine):
    return make_engine()


@pytest.mark.parametrize("call, expected", [
    (lambda e: e.get_bq_table_id(Person), "p.d.people"),
    (lambda e: e.get_bq_table_id(Person, True), "p.d.people_rlog"),
    (lambda e: e.get_bq_table_id(Person, is_log_table=True), "p.d.people_rlog"),
    (lambda e: e.get_bq_table_id(is_log_table=True, document_class=Person), "p.d.people_rlog"),
    # keyword names made at run time are equal to the parameter's, not it
    (lambda e: e.get_bq_table_id(**{"".join(["document_", "class"]): Person,
                                    "is_log" + "_table": 1}), "p.d.people_rlog"),
    (lambda e: e.get_project_id(document_class=Person), ("p", "d")),
])
def test_arguments_bind_by_position_or_keyword(eng, call, expected):
    assert call(eng) == expected


@pytest.mark.parametrize("call, message", [
    (lambda e: e.get_bq_table_id(Person, False, 3),
     "get_bq_table_id() takes 3 positional arguments but 4 were given"),
    (lambda e: e.get_bq_table_id(),
     "get_bq_table_id() missing required argument 'document_class'"),
    (lambda e: e.get_bq_table_id(Person, document_class=Person),
     "get_bq_table_id() got multiple values for argument 'document_class'"),
    (lambda e: e.get_bq_table_id(Person, log=True),
     "get_bq_table_id() got an unexpected keyword argument 'log'"),
    (lambda e: e.get_bq_table_id(Person, cls=Person),
     "get_bq_table_id() got multiple values for argument 'cls'"),
    (lambda e: e.encoders[qf.TimestampField](),
     "encode_timestamp() missing required argument 'value'"),
])
def test_arguments_that_do_not_fit_raise_type_error(eng, call, message):
    with pytest.raises(TypeError) as raised:
        call(eng)
    assert str(raised.value) == message


def test_the_class_is_the_one_called_on_and_body_errors_come_through(eng):
    class Sub(eng):
        @classmethod
        def get_project_id(cls, document_class=None):
            return cls.answer

    Sub.answer = ("x", "y")
    assert Sub.get_bq_table_id(Person) == "x.y.people"
    Sub.answer = 7
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        Sub.get_bq_table_id(Person)
    Sub.answer = ("x",)
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        Sub.get_bq_table_id(Person)
    assert eng.encoders[qf.TimestampField](value=1.5) == 1_500_000


def test_module_names_and_module_attributes_are_read_at_each_call(engine, eng, monkeypatch):
    # The reads of `google.auth.default` are kept while the namespaces they
    # come from stand unchanged; every change to one is seen by the next call.
    import google.auth

    def default_of(project):
        return lambda: (None, project)

    class Anywhere(Document):
        _collection_name = "things"

    monkeypatch.setattr(google.auth, "default", default_of("first"))
    assert eng.get_bq_table_id(Anywhere) == "first.default.things"
    monkeypatch.setattr(google.auth, "default", default_of("second"))
    assert eng.get_bq_table_id(Anywhere) == "second.default.things"

    auth = types.ModuleType("auth")
    auth.default = default_of("third")
    google_module = types.ModuleType("google")
    google_module.auth = auth
    monkeypatch.setattr(engine, "google", google_module)
    assert eng.get_bq_table_id(Anywhere) == "third.default.things"
    auth.default = default_of("fourth")
    assert eng.get_bq_table_id(Anywhere) == "fourth.default.things"
    del auth.default
    with pytest.raises(AttributeError, match="default"):
        eng.get_bq_table_id(Anywhere)
    # not a module: an ordinary attribute look-up
    monkeypatch.setattr(engine, "google", types.SimpleNamespace(
        auth=types.SimpleNamespace(default=default_of("fifth"))))
    assert eng.get_bq_table_id(Anywhere) == "fifth.default.things"
    monkeypatch.undo()
    monkeypatch.setattr(google.auth, "default", default_of("sixth"))
    assert eng.get_bq_table_id(Anywhere) == "sixth.default.things"
