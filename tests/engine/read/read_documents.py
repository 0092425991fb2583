"""Document classes of the read-side tests."""

from __future__ import annotations

import qem_fields as qf
from qem_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField


class Ticket(Document):
    """Flat: the scan statement's example fields."""

    _collection_name = "tickets"
    _address = {"_db": "reads", "project": "p", "_dataset": "d"}
    _key_fields = ["id"]
    id = qf.StringField(required=True)
    status = qf.StringField()
    size = qf.IntField()
    owner = qf.StringField()
    team = qf.IntField()
    public = qf.BooleanField()
    title = qf.StringField()
    score = qf.FloatField()


class Part(EmbeddedDocument):
    sku = qf.StringField()


class Meta(EmbeddedDocument):
    color = qf.StringField()


class Item(EmbeddedDocument):
    size = qf.IntField()
    parts = ListField(EmbeddedDocumentField(Part))
    tags = ListField(qf.StringField())
    meta = EmbeddedDocumentField(Meta)


class Geo(EmbeddedDocument):
    lat = qf.FloatField()


class Line(EmbeddedDocument):
    text = qf.StringField()


class Address(EmbeddedDocument):
    city = qf.StringField()
    geo = EmbeddedDocumentField(Geo)
    lines = ListField(EmbeddedDocumentField(Line))
    tags = ListField(qf.StringField())


class Order(Document):
    """Lists at every depth; names chosen so that code-point order differs
    from declaration order (upper case sorts first)."""

    _collection_name = "orders"
    _address = {"_db": "reads", "project": "p", "_dataset": "d"}
    _key_fields = ["tenant", "id"]
    tenant = qf.StringField(required=True)
    id = qf.StringField(required=True)
    tags = ListField(qf.StringField())
    name = qf.StringField()
    items = ListField(EmbeddedDocumentField(Item))
    address = EmbeddedDocumentField(Address)
    Zeta = ListField(qf.IntField())
    _hidden = ListField(qf.StringField())


class Piece(EmbeddedDocument):
    sku = qf.StringField()
    codes = ListField(qf.StringField())


class Spot(EmbeddedDocument):
    city = qf.StringField()
    tags = ListField(qf.StringField())


class Entry(EmbeddedDocument):
    qty = qf.IntField()
    parts = ListField(EmbeddedDocumentField(Piece))
    addr = EmbeddedDocumentField(Spot)
    tags = ListField(qf.StringField())


class Receipt(EmbeddedDocument):
    total = qf.IntField()
    lines = ListField(EmbeddedDocumentField(Entry))


class Invoice(Document):
    """Lists inside lists: below a record (r.lines.parts, r.lines.parts.codes),
    with a record between two lists (r.lines.addr.tags), and below a
    top-level list (lines.parts)."""

    _collection_name = "invoices"
    _address = {"_db": "reads", "project": "p", "_dataset": "d"}
    _key_fields = ["id"]
    id = qf.StringField(required=True)
    name = qf.StringField()
    r = EmbeddedDocumentField(Receipt)
    lines = ListField(EmbeddedDocumentField(Entry))
