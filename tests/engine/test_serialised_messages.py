"""create and replicate let the serialiser's messages go as soon as they
hold the serialised rows: the messages serve nothing in the append, and a
large batch would otherwise keep all of them alive through it."""

from __future__ import annotations

import weakref

import pytest
import qem_fields as qf
from qem_dreb_proto import DrebProto
from qem_engine import Document

from engine_documents import ADDRESS
from harness.spies import Scripted


class Person(Document):
    _address = ADDRESS
    name = qf.StringField()


class Messages(list):
    """The serialiser's message list, made weakly referable."""


@pytest.fixture
def messages_alive(engine, monkeypatch):
    """Whether the messages of the last serialisation are still alive."""
    watched = []

    class Watched:
        @staticmethod
        def serialize(content, message_class):
            messages, rows = DrebProto.serialize(content, message_class=message_class)
            messages = Messages(messages)
            watched.append(weakref.ref(messages))
            return messages, rows

    monkeypatch.setattr(engine, "DrebProto", Watched)
    return lambda: watched[-1]() is not None


WRITES = {
    "create": lambda eng: eng.create(Person, {"name": "ada"}, "p-1"),
    "replicate": lambda eng: eng.replicate(
        Person, [{"id": f"p-{i}", "op": "I", "content": {"name": "ada"}} for i in range(3)]),
}


@pytest.mark.parametrize("write", WRITES)
def test_the_messages_are_gone_before_the_append(eng, hook, messages_alive, write):
    during_append = []
    hook.fallback("_write_insert",
                  Scripted(lambda *args, **kwargs: during_append.append(messages_alive())))
    WRITES[write](eng)
    assert during_append == [False]
