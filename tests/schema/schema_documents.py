"""Document classes shared by the schema tests.

Each call makes fresh classes, so every test has memo pairs of its own and
no other test can have evicted them.
"""

from __future__ import annotations

from types import SimpleNamespace

from qem_engine import (
    Document,
    EmbeddedDocument,
    EmbeddedDocumentField,
    ExternalField,
    ListField,
)
from qem_fields import BaseField, IntField, StringField


class Photo(BaseField):
    """A field class that no BigQuery type covers."""


def person_classes(*, photo=True):
    """Person with every kind of attribute the column walk meets."""

    class Owner(Document):
        login = StringField()

    class Address(EmbeddedDocument):
        city = StringField()

    class Contact(EmbeddedDocument):
        phone = StringField()

    namespace = {
        "name": StringField(required=True, description="Full name"),
        "_key": StringField(),
        "age": IntField(),
        "home_address": EmbeddedDocumentField(Address),
        "tags": ListField(StringField()),
        "contacts": ListField(EmbeddedDocumentField(Contact)),
        "owner": ExternalField(Owner),
    }
    if photo:
        namespace["photo"] = Photo()
    namespace["version"] = "3"
    person = type("Person", (Document,), namespace)
    return SimpleNamespace(Person=person, Address=Address, Contact=Contact, Owner=Owner)


def column(name, type_=None, *, mode="NULLABLE", description="", fields=None):
    """A column entry with its keys in the order the mapping writes them."""
    entry = {"name": name, "mode": mode, "description": description}
    if fields is not None:
        entry["fields"] = fields
    if type_ is not None:
        entry["type"] = type_
    return entry


def with_key_order(entries):
    """Entries as (key, value) lists, so comparisons see the key order too."""
    return [
        [(k, with_key_order(v) if k == "fields" else v) for k, v in entry.items()]
        for entry in entries
    ]
