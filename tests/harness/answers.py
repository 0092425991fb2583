"""Answers of the services in the shapes they really send, and endpoints
that answer nothing, for the tests (and measurements) of the write road.

``refused_rows`` is the AppendRowsResponse with which the Storage Write
service refuses rows: a status (INVALID_ARGUMENT with the service's text,
which the official client's own writer raises on) together with the rows,
each a ``RowError`` with its index, the FIELDS_ERROR code and a message.
"""

from __future__ import annotations

import contextlib
import socket
import threading

from google.cloud.bigquery_storage_v1 import types

DEFAULT_STREAM = "projects/p1/datasets/sales/tables/people/streams/_default"

# What the service says beside the rows it refused.
REFUSAL_STATUS = ("Errors found while processing rows. Please refer to the row_errors field for "
                  "details. The list may not be complete because of the size limitations. "
                  "Entity: {stream}")

INVALID_ARGUMENT = 3


def refused_rows(*rows, stream=DEFAULT_STREAM, code=INVALID_ARGUMENT):
    """The service's answer to an append some of whose rows it refuses;
    ``rows`` are (index, message) pairs. ``code`` 0 gives the same rows with
    an OK status."""
    return types.AppendRowsResponse(
        error={"code": code, "message": REFUSAL_STATUS.format(stream=stream) if code else ""},
        row_errors=[{"index": index, "code": types.RowError.RowErrorCode.FIELDS_ERROR,
                     "message": message} for index, message in rows])


@contextlib.contextmanager
def mute_endpoint():
    """An endpoint "http://127.0.0.1:<port>" that accepts every connection,
    reads nothing and never answers, until the block ends."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    server.settimeout(0.05)
    accepted = []
    stopping = threading.Event()

    def accept():
        while not stopping.is_set():
            try:
                accepted.append(server.accept()[0])
            except OSError:
                continue

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.getsockname()[1]}"
    finally:
        stopping.set()
        thread.join()
        for connection in accepted:
            connection.close()
        server.close()


def unused_port():
    """A loopback port on which nothing listens (taken and let go at once),
    so a connection there is refused: a service that is down."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def down_write_client():
    """A real BigQueryWriteClient whose service is down: its channel points
    at a loopback port where nothing listens."""
    import grpc
    from google.cloud.bigquery_storage_v1 import BigQueryWriteClient
    from google.cloud.bigquery_storage_v1.services.big_query_write.transports import (
        BigQueryWriteGrpcTransport,
    )

    channel = grpc.insecure_channel(f"127.0.0.1:{unused_port()}")
    try:
        yield BigQueryWriteClient(transport=BigQueryWriteGrpcTransport(channel=channel))
    finally:
        channel.close()


def query_client_at(endpoint, project="p1"):
    """A real BigQuery client whose REST endpoint is ``endpoint``."""
    from google.auth.credentials import AnonymousCredentials
    from google.cloud import bigquery

    return bigquery.Client(project=project, credentials=AnonymousCredentials(),
                           client_options={"api_endpoint": endpoint})
