"""Reaching the local BigQuery emulator with the real Google clients."""

from __future__ import annotations

import datetime
import glob
import os
import uuid


def preinstall_spatial() -> None:
    """Install DuckDB's spatial extension from its PyPI package.

    The emulator runs ``INSTALL spatial`` at start-up, which downloads the
    extension unless it is already installed; installing it from the wheel
    first keeps start-up offline.
    """
    import duckdb
    import duckdb_extension_spatial

    here = os.path.dirname(duckdb_extension_spatial.__file__)
    files = glob.glob(os.path.join(here, "extensions", f"v{duckdb.__version__}",
                                   "spatial.duckdb_extension"))
    if not files:
        raise RuntimeError(f"no spatial extension for DuckDB {duckdb.__version__} in {here}")
    duckdb.connect().execute(f"INSTALL '{files[0]}'")


def query_client(endpoint):
    from google.api_core.client_options import ClientOptions
    from google.auth.credentials import AnonymousCredentials
    from google.cloud import bigquery

    return bigquery.Client(
        project=endpoint.project_id,
        credentials=AnonymousCredentials(),
        client_options=ClientOptions(api_endpoint=endpoint.rest_url),
    )


def write_client(endpoint):
    import grpc
    from google.cloud.bigquery_storage_v1 import BigQueryWriteClient
    from google.cloud.bigquery_storage_v1.services.big_query_write.transports import (
        BigQueryWriteGrpcTransport,
    )

    channel = grpc.insecure_channel(endpoint.grpc_endpoint)
    return BigQueryWriteClient(transport=BigQueryWriteGrpcTransport(channel=channel))


def async_write_client(endpoint):
    import grpc
    from google.cloud.bigquery_storage_v1.services.big_query_write import BigQueryWriteAsyncClient
    from google.cloud.bigquery_storage_v1.services.big_query_write.transports import (
        BigQueryWriteGrpcAsyncIOTransport,
    )

    channel = grpc.aio.insecure_channel(endpoint.grpc_endpoint)
    return BigQueryWriteAsyncClient(transport=BigQueryWriteGrpcAsyncIOTransport(channel=channel))


def make_table(bq, dataset, name, schema):
    from google.cloud import bigquery

    table_id = f"{bq.project}.{dataset}.{name}"
    bq.create_table(bigquery.Table(table_id, schema=schema))
    return table_id


def append_default(writer, table_id, desc, rows):
    """One append of serialised rows to the table's default stream, as a
    streaming write sends it; the responses."""
    from harness.rows import append_request

    stream = writer.table_path(*table_id.split(".")) + "/streams/_default"
    responses = writer.append_rows(iter([append_request(desc, rows, stream)]), retry=None,
                                   metadata=(("x-goog-request-params", f"write_stream={stream}"),))
    return list(responses)


def new_dataset(client, prefix="ds"):
    """A dataset of its own for one test module, so tests do not meet."""
    from google.cloud import bigquery

    name = f"{prefix}_{uuid.uuid4().hex[:10]}"
    client.create_dataset(bigquery.Dataset(f"{client.project}.{name}"))
    return name


def query_parameter(name, value):
    from google.cloud import bigquery

    if isinstance(value, list):
        return bigquery.ArrayQueryParameter(name, "STRING", value)
    kind = {str: "STRING", int: "INT64", float: "FLOAT64", bool: "BOOL",
            datetime.datetime: "TIMESTAMP"}[type(value)]
    return bigquery.ScalarQueryParameter(name, kind, value)


def insert_rows(bq, table_id, rows):
    """One INSERT per row, every value a query parameter, so the rows do not
    depend on the engine's own literals."""
    from google.cloud import bigquery

    for row in rows:
        names = list(row)
        config = bigquery.QueryJobConfig(
            query_parameters=[query_parameter(name, row[name]) for name in names])
        bq.query(f"INSERT INTO `{table_id}` ({', '.join(names)}) "
                 f"VALUES ({', '.join('@' + name for name in names)})",
                 job_config=config).result()


def engine_class(name, base, clients, *slots):
    """A fresh subclass of ``base`` whose default connection slot and each of
    ``slots`` hold ``clients``."""
    cls = type(name, (base,), {})
    for slot in ("", *slots):
        cls._database[slot] = clients
    return cls


def rows_of(bq, table_id, order_by="sensor"):
    return [dict(r) for r in bq.query(f"SELECT * FROM `{table_id}` ORDER BY {order_by}").result()]


def columns(bq, table_id):
    return [f.name for f in bq.get_table(table_id).schema]
