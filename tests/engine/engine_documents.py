"""Documents of the write tests (create, replicate, append-only, tables):
the address they share and a nested resident whose rows are decoded back
and compared, zeros, empty texts and missing values included; and the
readings that the emulator's write tests store."""

from __future__ import annotations

import qem_fields as qf
from qem_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField

ADDRESS = {"_db": "crm", "project": "p1", "_dataset": "sales"}
MAIN_ID = "p1.sales.people"


class Home(EmbeddedDocument):
    city = qf.StringField()
    floor = qf.IntField()
    lift = qf.BooleanField()


class Visit(EmbeddedDocument):
    at = qf.TimestampField()
    note = qf.StringField()


class Resident(Document):
    _collection_name = "residents"
    _address = ADDRESS
    _key_fields = ["name"]
    name = qf.StringField()
    age = qf.IntField()
    score = qf.FloatField()
    active = qf.BooleanField()
    home = EmbeddedDocumentField(Home)
    visits = ListField(EmbeddedDocumentField(Visit))
    tags = ListField(qf.StringField())


RESIDENTS = [
    {"name": "ada", "age": 36, "score": 1.5, "active": True,
     "home": {"city": "London", "floor": 3, "lift": True},
     "visits": [{"at": 1_700_000_000_000_000, "note": "x"}], "tags": ["a", "b"]},
    {"name": "", "age": 0, "score": 0.0, "active": False,
     "home": {"city": "", "floor": 0, "lift": False},
     "visits": [{"at": 0, "note": ""}, {}], "tags": ["", "z"]},
    {"name": "sparse", "age": None, "home": None, "visits": [], "tags": []},
]


# Readings as the emulator's flat documents take them: zeros, false and an
# empty text among them.
READINGS = [
    {"sensor": "a", "value": 1.5, "count": 7, "ok": True, "tags": ["x", "y"]},
    {"sensor": "b", "value": 0.0, "count": 0, "ok": False, "tags": [""]},
]
