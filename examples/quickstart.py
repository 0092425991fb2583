"""Quick start: the engine against a local BigQuery emulator.

Run it with ``bash scripts/run-example.sh``, which starts the emulator and
sets the endpoints below. Against real BigQuery, drop the endpoint settings:
the clients then use the Google default credentials.
"""

from __future__ import annotations

import os

import grpc
from google.api_core.client_options import ClientOptions
from google.auth.credentials import AnonymousCredentials
from google.cloud import bigquery
from google.cloud.bigquery_storage_v1 import BigQueryWriteClient
from google.cloud.bigquery_storage_v1.services.big_query_write.transports import (
    BigQueryWriteGrpcTransport,
)

from qem_engine_bigquery import engine, proto, schema

REST_URL = os.environ["QEB_EXAMPLE_REST_URL"]
GRPC_ENDPOINT = os.environ["QEB_EXAMPLE_GRPC_ENDPOINT"]
PROJECT = os.environ["QEB_EXAMPLE_PROJECT"]


def main() -> None:
    query_client = bigquery.Client(
        project=PROJECT,
        credentials=AnonymousCredentials(),
        client_options=ClientOptions(api_endpoint=REST_URL),
    )
    writer = BigQueryWriteClient(
        transport=BigQueryWriteGrpcTransport(channel=grpc.insecure_channel(GRPC_ENDPOINT)))
    query_client.create_dataset("quickstart", exists_ok=True)
    print("datasets:", [d.dataset_id for d in query_client.list_datasets()])
    print("writer:", type(writer).__name__)
    for module in (schema, proto, engine):
        print("imported", module.__name__, "from", os.path.basename(module.__file__))


if __name__ == "__main__":
    main()
