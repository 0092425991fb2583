"""Quick start: write documents into BigQuery with the engine, read them
back, replicate changes and scan for the newest versions, here against a
local BigQuery emulator.

Run it with ``bash scripts/run-example.sh``, which starts the emulator and
sets the endpoints below.
"""

from __future__ import annotations

import json
import os
import tempfile
import time

import grpc
import qem_fields as qf
from google.api_core.client_options import ClientOptions
from google.auth.credentials import AnonymousCredentials
from google.cloud import bigquery
from google.cloud.bigquery_storage_v1 import BigQueryWriteClient
from google.cloud.bigquery_storage_v1.services.big_query_write.transports import (
    BigQueryWriteGrpcTransport,
)
from qem_engine import Document, ListField

from qem_engine_bigquery.engine import BigqueryStreamEngine

REST_URL = os.environ["QEB_EXAMPLE_REST_URL"]
GRPC_ENDPOINT = os.environ["QEB_EXAMPLE_GRPC_ENDPOINT"]
PROJECT = os.environ["QEB_EXAMPLE_PROJECT"]
DATASET = "quickstart"


class Reading(Document):
    """One measurement of a sensor. The address names the project and the
    dataset of its table; the table is named after the class."""

    _address = {"project": PROJECT, "_dataset": DATASET}
    _key_fields = ["sensor"]

    sensor = qf.StringField(required=True, description="Sensor id")
    measured_at = qf.TimestampField(description="When it was measured")
    value = qf.FloatField()
    ok = qf.BooleanField()
    tags = ListField(qf.StringField())


def emulator_clients():
    """The query client and the Storage Write client, on the emulator."""
    query_client = bigquery.Client(
        project=PROJECT,
        credentials=AnonymousCredentials(),
        client_options=ClientOptions(api_endpoint=REST_URL),
    )
    writer = BigQueryWriteClient(
        transport=BigQueryWriteGrpcTransport(channel=grpc.insecure_channel(GRPC_ENDPOINT)))
    return query_client, writer


def stand_in_credentials():
    """The engine asks for the Google default credentials when it names a
    table. The emulator checks none, so when there are none configured, a
    throwaway set that never reaches the network stands in."""
    if os.environ.get("GOOGLE_APPLICATION_CREDENTIALS"):
        return
    path = os.path.join(tempfile.mkdtemp(), "emulator_credentials.json")
    with open(path, "w") as out:
        json.dump({"type": "authorized_user", "client_id": "emulator", "client_secret": "emulator",
                   "refresh_token": "emulator", "token": "emulator",
                   "expiry": "2999-01-01T00:00:00Z"}, out)
    os.environ["GOOGLE_APPLICATION_CREDENTIALS"] = path
    os.environ.setdefault("GOOGLE_CLOUD_PROJECT", PROJECT)
    os.environ.setdefault("NO_GCE_CHECK", "true")


def main() -> None:
    stand_in_credentials()
    query_client, writer = emulator_clients()
    query_client.create_dataset(DATASET, exists_ok=True)

    engine = BigqueryStreamEngine
    # Against real BigQuery this line is not needed: the first operation
    # finds the connection slot empty and `connect` builds both clients from
    # the Google default credentials. The emulator needs its own endpoints,
    # so its pair goes straight into the slot that writes and table
    # operations use.
    engine._database[""] = (query_client, writer)

    # Documents in the framework's database form: a timestamp is integer
    # microseconds, which the engine's converter makes of seconds.
    to_micros = engine.encoders[qf.TimestampField]
    now = time.time()
    documents = [
        {"sensor": "kitchen", "measured_at": to_micros(now), "value": 21.5, "ok": True,
         "tags": ["indoor"]},
        {"sensor": "garden", "measured_at": to_micros(now - 60), "value": -3.25, "ok": False,
         "tags": ["outdoor", "frost"]},
        {"sensor": "cellar", "measured_at": to_micros(now - 120), "value": 0.0, "ok": True,
         "tags": []},
    ]
    table_id = engine.get_bq_table_id(Reading)
    print("table", table_id, "exists:", engine.get_table_info(table_id) is not None)
    # The first write finds no table: create makes it and writes again.
    for document in documents:
        doc_id = engine.create(Reading, document, document["sensor"])
        print("created", doc_id)
    print("table", table_id, "exists:", engine.get_table_info(table_id) is not None)

    rows = query_client.query(
        f"SELECT sensor, measured_at, value, ok, tags FROM `{table_id}` ORDER BY sensor").result()
    for row in rows:
        print(dict(row))

    # Changes go to the change-log table beside the main one, one append per
    # batch, each row stamped with its insert time and operation letter. The
    # first batch finds no change-log table: replicate makes it and writes
    # again. Every task gets a status: 200 written, 400 the document no
    # longer fits the table, 500 the writes failed.
    changes = [
        {"id": "garden", "op": "U",
         "content": {"sensor": "garden", "measured_at": to_micros(time.time()), "value": 4.0,
                     "ok": True, "tags": ["outdoor"]}},
        {"id": "kitchen", "op": "D", "content": {"sensor": "kitchen"}},
    ]
    for result in engine.replicate(Reading, changes):
        print("replicated", result)

    # A scan reads the newest version of every sensor across both tables and
    # leaves deleted ones out: the garden's update counts, the kitchen is gone.
    print("sensors with value > 0:", engine.scan(Reading, value__gt__=0))


if __name__ == "__main__":
    main()
