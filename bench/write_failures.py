"""How long a failing write takes to fail, measured with real clients,
real sleeps and services on 127.0.0.1.

1. Refused rows: a Storage Write service that refuses the row of every
   append in the service's own answer shape (an INVALID_ARGUMENT status
   together with `row_errors`), and a REST endpoint that answers the table
   look-up and update as BigQuery does. `create` must raise BadRequest
   naming the row and `replicate` must report status 500 for every task,
   each after one wait and two appends.
2. A writer service that is down (nothing listens on its port) and a REST
   endpoint that accepts connections and never answers, at
   WRITE_TIMEOUT = 2: `create` and `replicate` must fail with the
   transport's timeout (no RetryError) within two bounds.

Run after `bash scripts/setup-env.sh`:

    .venv/bin/python bench/write_failures.py

Prints one line per case; a failed check prints why and the run exits
with status 1.
"""

from __future__ import annotations

import contextlib
import io
import json
import os
import sys
import threading
import time
from concurrent import futures
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from offline_credentials import offline_credentials

offline_credentials()

# The services' answer shapes and the silent endpoints are the tests' own.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import grpc  # noqa: E402
import qem_fields as qf  # noqa: E402
import requests  # noqa: E402
from google.api_core import exceptions  # noqa: E402
from google.cloud import bigquery  # noqa: E402
from google.cloud.bigquery_storage_v1 import BigQueryWriteClient, types  # noqa: E402
from google.cloud.bigquery_storage_v1.services.big_query_write.transports import (  # noqa: E402
    BigQueryWriteGrpcTransport,
)
from qem_engine import Document  # noqa: E402

from harness.answers import (  # noqa: E402
    down_write_client,
    mute_endpoint,
    query_client_at,
    refused_rows,
)

from qem_engine_bigquery import engine  # noqa: E402
from qem_engine_bigquery.schema import DocToSchema  # noqa: E402

SERVICE = "google.cloud.bigquery.storage.v1.BigQueryWrite"
ROW_MESSAGE = "Field name is REQUIRED but is NULL"
STRATEGIES = ["BigqueryStreamEngine", "BigqueryWriteEngine", "BigqueryBatchEngine"]
MUTE_TIMEOUT = 2


class Person(Document):
    _collection_name = "people"
    _address = {"project": "p1", "_dataset": "sales"}
    _key_fields = ["name"]
    name = qf.StringField()
    age = qf.IntField()


failures: list[str] = []


def check(condition: bool, what: str) -> None:
    if not condition:
        failures.append(what)
        print(f"  CHECK FAILED: {what}")


# ------------------------------------------------------------ services

@contextlib.contextmanager
def refusing_write_service():
    """A Storage Write service that refuses row 0 of every append; yields a
    real client on it and the list of appends it received."""
    appends: list[str] = []

    def append_rows(request_iterator, context):
        for request in request_iterator:
            appends.append(request.write_stream)
            yield refused_rows((0, ROW_MESSAGE), stream=request.write_stream)

    def create_write_stream(request, context):
        return types.WriteStream(name=request.parent + "/streams/s1",
                                 type_=request.write_stream.type_)

    def unary(function, request_type, response_type):
        return grpc.unary_unary_rpc_method_handler(
            function, request_deserializer=request_type.deserialize,
            response_serializer=response_type.serialize)

    handlers = {
        "AppendRows": grpc.stream_stream_rpc_method_handler(
            append_rows, request_deserializer=types.AppendRowsRequest.deserialize,
            response_serializer=types.AppendRowsResponse.serialize),
        "CreateWriteStream": unary(create_write_stream, types.CreateWriteStreamRequest,
                                   types.WriteStream),
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    server.add_generic_rpc_handlers([grpc.method_handlers_generic_handler(SERVICE, handlers)])
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    grpc.channel_ready_future(channel).result(timeout=30)
    try:
        yield BigQueryWriteClient(transport=BigQueryWriteGrpcTransport(channel=channel)), appends
    finally:
        channel.close()
        server.stop(None)


def table_resource(table_id: str) -> dict:
    """The REST resource of a live table with the document's columns."""
    is_log = table_id.endswith("_rlog")
    schema = DocToSchema.get_schema_bq(Person, is_log_table=True) if is_log else \
        DocToSchema.get_schema_bq(Person)
    return bigquery.Table(table_id, schema=schema).to_api_repr()


@contextlib.contextmanager
def table_endpoint():
    """A BigQuery REST endpoint that answers table look-ups and updates
    with the table as it stands (the document's columns)."""

    class Handler(BaseHTTPRequestHandler):
        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            self.rfile.read(length)
            # .../projects/<p>/datasets/<d>/tables/<t>
            pieces = self.path.split("?")[0].strip("/").split("/")
            project, dataset, table = pieces[-5], pieces[-3], pieces[-1]
            body = json.dumps(table_resource(f"{project}.{dataset}.{table}")).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        do_GET = do_PATCH = do_PUT = answer

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()


def engine_class(name: str, db_con, writer):
    return type("Bench" + name, (getattr(engine, name),), {"_database": {"": (db_con, writer)}})


TASKS = [{"id": "a", "op": "I", "content": {"age": 1}},
         {"id": "b", "op": "U", "content": {"age": 2}}]


# ------------------------------------------------------------ the cases

def refused_row_case() -> None:
    print("Refused row, the service's answer shape (status INVALID_ARGUMENT and row_errors):")
    for name in STRATEGIES:
        for call in ("create", "replicate"):
            with refusing_write_service() as (writer, appends), table_endpoint() as endpoint:
                eng = engine_class(name, query_client_at(endpoint), writer)
                printed = io.StringIO()
                outcome = None
                started = time.monotonic()
                with contextlib.redirect_stdout(printed):
                    try:
                        if call == "create":
                            eng.create(Person, {"age": 1})
                        else:
                            outcome = eng.replicate(Person, TASKS)
                    except Exception as error:  # noqa: BLE001 - reported and checked
                        outcome = error
                elapsed = time.monotonic() - started
                lines = len(printed.getvalue().splitlines())
                shown = (f"{type(outcome).__name__}: {outcome}" if isinstance(outcome, Exception)
                         else f"statuses {[r['status'] for r in outcome or []]}")
                print(f"  {name}.{call}: failed after {elapsed:.2f} s, {len(appends)} appends, "
                      f"{lines} lines printed; {shown[:110]}")
                check(len(appends) == 2 and lines == 0 and elapsed < 5,
                      f"{name}.{call}: one wait and two appends expected")
                if call == "create":
                    check(type(outcome) is exceptions.BadRequest
                          and f"row 0: {ROW_MESSAGE}" in str(outcome),
                          f"{name}.create: BadRequest naming row 0 expected")
                else:
                    check(isinstance(outcome, list)
                          and [r["status"] for r in outcome] == [500, 500]
                          and all(f"row 0: {ROW_MESSAGE}" in r["msg"] for r in outcome),
                          f"{name}.replicate: status 500 naming row 0 for every task expected")


def down_writer_mute_rest_case() -> None:
    print(f"Writer service down, REST endpoint mute, WRITE_TIMEOUT = {MUTE_TIMEOUT}:")
    engine.WRITE_TIMEOUT = MUTE_TIMEOUT
    try:
        for name in STRATEGIES:
            for call in ("create", "replicate"):
                with down_write_client() as writer, mute_endpoint() as endpoint:
                    eng = engine_class(name, query_client_at(endpoint), writer)
                    outcome = None
                    started = time.monotonic()
                    try:
                        if call == "create":
                            eng.create(Person, {"name": "ada"})
                        else:
                            outcome = eng.replicate(Person, TASKS)
                    except Exception as error:  # noqa: BLE001 - reported and checked
                        outcome = error
                    elapsed = time.monotonic() - started
                    print(f"  {name}.{call}: failed after {elapsed:.2f} s with "
                          f"{type(outcome).__module__}.{type(outcome).__name__}")
                    check(isinstance(outcome, requests.exceptions.Timeout),
                          f"{name}.{call}: the transport's timeout expected")
                    check(not isinstance(outcome, exceptions.RetryError),
                          f"{name}.{call}: no RetryError")
                    # The writer's retry and the look-up, one bound each, and
                    # a second of slack for a loaded machine.
                    check(elapsed < 2 * MUTE_TIMEOUT + 1,
                          f"{name}.{call}: failed within two bounds")
    finally:
        engine.WRITE_TIMEOUT = 60.0


def main() -> int:
    refused_row_case()
    down_writer_mute_rest_case()
    if failures:
        print(f"{len(failures)} checks failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
