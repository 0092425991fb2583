"""Rows serialised with the row message class arrive as the service decodes
them: with the writer schema copied from the class, read with proto2 rules."""

from __future__ import annotations

import struct

import pytest
import qem_fields as qf
from qem_dreb_proto import DrebProto
from qem_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField

from harness.rows import append_request, decode_rows, without_nulls, writer_schema
from qem_engine_bigquery.proto import DocToProto


class Point(EmbeddedDocument):
    x = qf.DoubleField()
    y = qf.Int32Field()


class Place(EmbeddedDocument):
    city = qf.StringField()
    open = qf.BooleanField()
    point = EmbeddedDocumentField(Point)


class Item(EmbeddedDocument):
    sku = qf.StringField()
    count = qf.UInt32Field()


class Order(Document):
    name = qf.StringField()
    total = qf.FloatField()
    amount = qf.DoubleField()
    quantity = qf.IntField()
    small = qf.Int32Field()
    big = qf.UInt64Field()
    fixed = qf.Fixed64Field()
    signed = qf.SFixed32Field()
    paid = qf.BooleanField()
    raw = qf.ByteField()
    created = qf.TimestampField()
    day = qf.DateField()
    at = qf.DateTimeField()
    price = qf.DecimalField()
    place = EmbeddedDocumentField(Place)
    items = ListField(EmbeddedDocumentField(Item))
    tags = ListField(qf.StringField())
    scores = ListField(qf.IntField())


ZEROS = {
    "name": "", "total": 0.0, "amount": 0.0, "quantity": 0, "small": 0, "big": 0,
    "fixed": 0, "signed": 0, "paid": False, "raw": b"", "created": 0, "day": 0,
    "at": "", "price": "",
    "place": {"city": "", "open": False, "point": {"x": 0.0, "y": 0}},
    "items": [{"sku": "", "count": 0}, {"sku": "a", "count": 2}],
    "tags": ["", "x"],
    "scores": [0, -3],
}
VALUES = {
    "name": "ada", "total": 1.5, "amount": -2.25, "quantity": -7, "small": -2**31,
    "big": 2**64 - 1, "fixed": 2**63, "signed": -5, "paid": True, "raw": b"\x00\xff",
    "created": 1_700_000_000_123_456, "day": 19_000, "at": "2024-01-02 03:04:05.000006",
    "price": "12.50",
    "place": {"city": "Oslo", "open": True, "point": {"x": 59.9, "y": 10}},
    "items": [{"sku": "b", "count": 1}],
    "tags": ["t"],
    "scores": [1],
}
SPARSE = {"name": "only", "place": {"point": {}}, "items": [{}], "tags": [], "quantity": None}


@pytest.mark.parametrize("docs", [[ZEROS], [VALUES, ZEROS, SPARSE]],
                         ids=["zeros", "mixed"])
def test_rows_decode_as_proto2_to_the_documents(docs):
    message_class = DocToProto.get_proto(Order)
    _, rows = DrebProto.serialize(docs if len(docs) > 1 else docs[0],
                                  message_class=message_class)
    assert decode_rows(append_request(writer_schema(message_class), rows)) == [without_nulls(d) for d in docs]


def test_change_log_rows_carry_ins_and_op():
    message_class = DocToProto.get_proto(Order, is_log_table=True)
    docs = [{**ZEROS, "_ins": 0, "_op": ""}, {**VALUES, "_ins": 1_700_000_000_000_001, "_op": "D"}]
    _, rows = DrebProto.serialize(docs, message_class=message_class)
    assert decode_rows(append_request(writer_schema(message_class), rows)) == docs


def test_scalar_zeros_are_on_the_wire():
    """Every zero that the serialiser sets is serialised: parsed back, the row
    has each field present, in field order."""
    message_class = DocToProto.get_proto(Order)
    flat = {k: v for k, v in ZEROS.items() if not isinstance(v, (dict, list))}
    _, (row,) = DrebProto.serialize(flat, message_class=message_class)
    decoded = message_class.FromString(row)
    assert [f.name for f, _ in decoded.ListFields()] == list(flat)


class Measure(Document):
    name = qf.StringField()
    single = qf.FloatField()
    double = qf.DoubleField()


# Values that a 32-bit float changes: rounding, underflow to zero, overflow
# to infinity, integers past 2**24, and the sign of a zero.
EXACT_FLOATS = [0.1, 1e-300, -1e-300, 1.7976931348623157e308, 16777217.0, 123456.789,
                5e-324, -0.0]


def bits(value):
    return struct.pack("<d", value)


@pytest.mark.parametrize("log", [False, True], ids=["main", "change_log"])
def test_float_values_arrive_bit_for_bit(log):
    message_class = DocToProto.get_proto(Measure, is_log_table=log)
    docs = [{"name": repr(v), "single": v, "double": v} for v in EXACT_FLOATS]
    _, rows = DrebProto.serialize(docs, message_class=message_class)
    decoded = decode_rows(append_request(writer_schema(message_class), rows))
    assert [(bits(d["single"]), bits(d["double"])) for d in decoded] == \
        [(bits(v), bits(v)) for v in EXACT_FLOATS]
