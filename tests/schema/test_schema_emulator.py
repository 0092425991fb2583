"""A table made from a document class's schema, read back from the emulator."""

from __future__ import annotations

import pytest
import qem_fields as qf
from google.cloud import bigquery
from qem_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField

from qem_engine_bigquery.schema import DocToSchema


class Geo(EmbeddedDocument):
    lat = qf.FloatField()
    lon = qf.FloatField()


class Place(EmbeddedDocument):
    city = qf.StringField()
    geo = EmbeddedDocumentField(Geo)


class Visit(EmbeddedDocument):
    seen_at = qf.TimestampField()
    place = EmbeddedDocumentField(Place)


class Traveller(Document):
    login = qf.StringField(required=True, description="Login name")
    home = EmbeddedDocumentField(Place)
    visits = ListField(EmbeddedDocumentField(Visit))
    scores = ListField(qf.IntField())
    active = qf.BooleanField()
    born = qf.DateField()


PATHS = {
    "root.login", "root.home.city", "root.home.geo.lat", "root.home.geo.lon",
    "root.visits.seen_at", "root.visits.place.city", "root.visits.place.geo.lat",
    "root.visits.place.geo.lon", "root.scores", "root.active", "root.born",
}


def shape(fields):
    # An empty description comes back as none at all.
    return [(f.name, f.field_type, f.mode, f.description or "", shape(f.fields))
            for f in fields]


@pytest.mark.parametrize("is_log_table, extra", [
    (False, set()),
    (True, {"root._ins", "root._op"}),
])
def test_table_from_document_schema_reads_back_alike(bq, dataset, is_log_table, extra):
    schema = DocToSchema.get_schema_bq(Traveller, is_log_table)
    name = "traveller_rlog" if is_log_table else "traveller"
    table_id = f"{bq.project}.{dataset}.{name}"
    # No retry: the client would retry an emulator error for minutes.
    bq.create_table(bigquery.Table(table_id, schema=schema), retry=None, timeout=60)

    stored = bq.get_table(table_id).schema
    assert DocToSchema.get_schema_fields(stored) == PATHS | extra
    assert DocToSchema.get_schema_fields(stored) == DocToSchema.get_schema_fields(schema)
    assert shape(stored) == shape(schema)
    login, visits, scores = stored[0], stored[2], stored[3]
    assert (login.mode, login.description) == ("REQUIRED", "Login name")
    assert (visits.field_type, visits.mode) == ("RECORD", "REPEATED")
    assert scores.mode == "REPEATED"
