"""What the engine's writes cost beside hand-written Storage Write code.

Starts a minimal BigQuery Storage Write service on 127.0.0.1 in a child
process, so that none of its work lands on a contender's side (every append
succeeds at once), points the real ``BigQueryWriteClient`` at it and times,
in interleaved rounds on the same rows:

- ``BigqueryStreamEngine.create`` and ``BigqueryWriteEngine.create`` per
  document, against the code a competent user writes by hand (row type built
  once, rows serialised once, one ``AppendRowsRequest`` per batch, the
  response read);
- ``BigqueryStreamEngine.replicate`` of batches of 1, 100 and 10,000 tasks,
  against the same change-log rows written by hand;
- both against a plain-Python transcription of the calls that the engine
  makes (the same look-ups, a credentials look-up per table id, a new message
  class per write, the descriptor copy, the request from mappings, the
  response read with the same options), which sends the same bytes.

The same rounds run again on a spy writer that answers every append at once
without any network, so that the ratios of the contenders' own CPU work are
printed beside the loopback ones.

It prints medians, the engine/hand-written ratios, where the engine's time
goes per call (each library call it makes, timed on its own, and the rest)
and the memory per task of one 100,000-task replicate, each contender's in
a fresh process of its own. Before timing anything it checks
that the engine, the transcription and the hand-written code send the same
bytes per row (and the engine and the transcription the same requests), and
exits non-zero when they do not (``tests/bench`` runs the same check).

    .venv/bin/python bench/write_overhead.py            # full run, a few minutes
    .venv/bin/python bench/write_overhead.py --quick    # a short run
"""

from __future__ import annotations

import argparse
import datetime
import gc
import math
import multiprocessing
import os
import resource
import statistics
import sys
import time
import tracemalloc
import uuid
import weakref
from concurrent import futures
from typing import NamedTuple

from offline_credentials import offline_credentials

import google.api_core.exceptions
import google.api_core.retry
import google.auth
import grpc
import qem_fields as qf
from google.auth.credentials import AnonymousCredentials
from google.cloud import bigquery
from google.cloud.bigquery_storage_v1 import BigQueryWriteClient, types
from google.cloud.bigquery_storage_v1.types import (
    AppendRowsRequest, ProtoRows, ProtoSchema, WriteStream,
)
from google.cloud.bigquery_storage_v1.services.big_query_write.transports import (
    BigQueryWriteGrpcTransport,
)
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
from google.protobuf.descriptor_pb2 import DescriptorProto
from qem_dreb_proto import DrebProto
from qem_engine import Document, EmbeddedDocument, EmbeddedDocumentField, Engine, ListField

from qem_engine_bigquery import engine as engine_module
from qem_engine_bigquery.engine import BigqueryStreamEngine, BigqueryWriteEngine
from qem_engine_bigquery.proto import DocToProto

PROJECT, DATASET = "bench-project", "bench"
SERVICE = "google.cloud.bigquery.storage.v1.BigQueryWrite"
# Room for a 100,000-row request (the service itself allows 10 MB).
MESSAGE_LIMITS = [("grpc.max_receive_message_length", 64 << 20),
                  ("grpc.max_send_message_length", 64 << 20)]


# --- the documents -----------------------------------------------------------

class Place(EmbeddedDocument):
    city = qf.StringField()
    floor = qf.IntField()


class Reading(Document):
    _address = {"project": PROJECT, "_dataset": DATASET}
    _key_fields = ["sensor"]

    sensor = qf.StringField(required=True)
    measured_at = qf.TimestampField()
    value = qf.FloatField()
    count = qf.IntField()
    ok = qf.BooleanField()
    tags = ListField(qf.StringField())
    place = EmbeddedDocumentField(Place)


def documents(n: int) -> list[dict]:
    """Rows in the framework's database form (timestamps in microseconds)."""
    return [{"sensor": f"sensor-{i:06d}", "measured_at": 1_700_000_000_000_000 + i * 1_000,
             "value": 20.5 + i % 7, "count": i + 1, "ok": i % 3 != 0,
             "tags": ["indoor", f"zone-{i % 5}"], "place": {"city": "Lyon", "floor": i % 4 + 1}}
            for i in range(n)]


def tasks(docs: list[dict]) -> list[dict]:
    ops = "IUDL"
    return [{"id": d["sensor"], "op": ops[i % 4], "content": d} for i, d in enumerate(docs)]


# --- the server --------------------------------------------------------------

class Sent(NamedTuple):
    """One append as its writer got it: the request's bytes, the routing
    metadata, and the call options where the writer sees them (the spy
    writer; the server sees none)."""
    request: bytes
    metadata: tuple
    options: tuple | None


ROUTING_KEY = "x-goog-request-params"


class WriteService:
    """Answers every call at once; keeps what the appends sent only while
    ``captured`` is a list. The appends arrive as bytes, decoded only by
    whoever reads the capture."""

    def __init__(self):
        self.captured: list[Sent] | None = None
        self.streams = 0
        self.ok = types.AppendRowsResponse.serialize(
            types.AppendRowsResponse(append_result=types.AppendRowsResponse.AppendResult()))

    def append_rows(self, requests, context):
        for request in requests:
            if self.captured is not None:
                metadata = tuple((m.key, m.value) for m in context.invocation_metadata()
                                 if m.key == ROUTING_KEY)
                self.captured.append(Sent(request, metadata, None))
            yield self.ok

    def create_write_stream(self, request, context):
        self.streams += 1
        return types.WriteStream(name=f"{request.parent}/streams/s{self.streams}",
                                 type_=request.write_stream.type_)

    def get_write_stream(self, request, context):
        return types.WriteStream(name=request.name, type_=types.WriteStream.Type.COMMITTED)

    def finalize_write_stream(self, request, context):
        return types.FinalizeWriteStreamResponse(row_count=0)

    def batch_commit_write_streams(self, request, context):
        return types.BatchCommitWriteStreamsResponse(commit_time={"seconds": int(time.time())})

    def start(self):
        def unary(method, request_type, response_type):
            return grpc.unary_unary_rpc_method_handler(
                method, request_deserializer=request_type.deserialize,
                response_serializer=response_type.serialize)

        handlers = {
            "AppendRows": grpc.stream_stream_rpc_method_handler(self.append_rows),
            "CreateWriteStream": unary(self.create_write_stream,
                                       types.CreateWriteStreamRequest, types.WriteStream),
            "GetWriteStream": unary(self.get_write_stream,
                                    types.GetWriteStreamRequest, types.WriteStream),
            "FinalizeWriteStream": unary(self.finalize_write_stream,
                                         types.FinalizeWriteStreamRequest,
                                         types.FinalizeWriteStreamResponse),
            "BatchCommitWriteStreams": unary(self.batch_commit_write_streams,
                                             types.BatchCommitWriteStreamsRequest,
                                             types.BatchCommitWriteStreamsResponse),
        }
        server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), options=MESSAGE_LIMITS)
        server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, handlers),))
        port = server.add_insecure_port("127.0.0.1:0")
        server.start()
        return server, f"127.0.0.1:{port}"


def serve(conn) -> None:
    """The child process: runs the service and answers the parent's
    commands on ``conn`` until told to stop."""
    service = WriteService()
    server, address = service.start()
    conn.send((os.getpid(), address))
    while True:
        command = conn.recv()
        if command == "capture":
            service.captured = []
            service.streams = 0
            conn.send(None)
        elif command == "take":
            captured, service.captured = service.captured, None
            conn.send(captured)
        else:
            break
    server.stop(None)


class ChildService:
    """The loopback service in a process of its own, so that its work lands
    on no contender's side of a timing."""

    def __init__(self):
        context = multiprocessing.get_context("spawn")
        self.conn, child_end = context.Pipe()
        self.process = context.Process(target=serve, args=(child_end,), daemon=True)
        self.process.start()
        self.pid, self.address = self.conn.recv()
        if self.pid == os.getpid():
            raise RuntimeError("the service runs in the benchmark's own process")

    def start_capture(self):
        self.conn.send("capture")
        self.conn.recv()

    def take_capture(self) -> list[Sent]:
        self.conn.send("take")
        return self.conn.recv()

    def close(self):
        self.conn.send("stop")
        self.process.join(10)


def install(writer) -> None:
    """Gives every contender's engine class the connection pair with
    ``writer``. The query client is only used by a recovery, which never
    runs here."""
    query_client = bigquery.Client(project=PROJECT, credentials=AnonymousCredentials())
    for engine in (BigqueryStreamEngine, BigqueryWriteEngine, TranscribedStreamEngine,
                   TranscribedWriteEngine):
        engine._database[""] = (query_client, writer)


def write_client(address: str) -> BigQueryWriteClient:
    channel = grpc.insecure_channel(address, options=MESSAGE_LIMITS)
    return BigQueryWriteClient(transport=BigQueryWriteGrpcTransport(channel=channel))


class SpyWriter:
    """A writer without a network: the real client's path helpers, every
    append answered at once with success. What it costs is the same for
    every contender, so the timings on it are the contenders' own CPU work.
    While ``captured`` is a list it keeps what each append sent."""

    table_path = staticmethod(BigQueryWriteClient.table_path)
    write_stream_path = staticmethod(BigQueryWriteClient.write_stream_path)

    def __init__(self):
        self.captured: list[Sent] | None = None
        self.streams = 0
        self.ok = types.AppendRowsResponse(append_result=types.AppendRowsResponse.AppendResult())

    def append_rows(self, requests, retry=None, timeout=None, metadata=()):
        for request in requests:
            if self.captured is not None:
                self.captured.append(Sent(types.AppendRowsRequest.serialize(request),
                                          tuple(metadata), (repr(retry), timeout)))
            yield self.ok

    def create_write_stream(self, parent, write_stream, retry=None, timeout=None):
        self.streams += 1
        return types.WriteStream(name=f"{parent}/streams/s{self.streams}",
                                 type_=write_stream.type_)

    # The byte check's side; the stream numbers start again with each
    # capture, so two contenders' committed streams get the same names.
    def start_capture(self):
        self.captured = []
        self.streams = 0

    def take_capture(self) -> list[Sent]:
        captured, self.captured = self.captured, None
        return captured


# --- the hand-written contender ----------------------------------------------

# How the FloatField column travels: a double, as the engine declares it
# (BigQuery's FLOAT is 64 bits wide).
VALUE_TYPE = descriptor_pb2.FieldDescriptorProto.TYPE_DOUBLE


def row_descriptor(name: str, log: bool, value_type: int = VALUE_TYPE) -> descriptor_pb2.DescriptorProto:
    """The row type as its user writes it down once."""
    F = descriptor_pb2.FieldDescriptorProto
    desc = descriptor_pb2.DescriptorProto(name=name)
    fields = [("sensor", F.TYPE_STRING), ("measured_at", F.TYPE_INT64), ("value", value_type),
              ("count", F.TYPE_INT64), ("ok", F.TYPE_BOOL), ("tags", F.TYPE_STRING),
              ("place", F.TYPE_MESSAGE)]
    if log:
        fields += [("_ins", F.TYPE_INT64), ("_op", F.TYPE_STRING)]
    for number, (field, kind) in enumerate(fields, 1):
        desc.field.add(name=field, number=number, type=kind,
                       label=F.LABEL_REPEATED if field == "tags" else F.LABEL_OPTIONAL,
                       type_name=f".{name}.Place" if kind == F.TYPE_MESSAGE else None)
    place = desc.nested_type.add(name="Place")
    place.field.add(name="city", number=1, type=F.TYPE_STRING, label=F.LABEL_OPTIONAL)
    place.field.add(name="floor", number=2, type=F.TYPE_INT64, label=F.LABEL_OPTIONAL)
    return desc


def message_class(desc: descriptor_pb2.DescriptorProto):
    # proto2, as the service decodes rows: a zero or false that is set goes
    # on the wire instead of arriving as NULL.
    pool = descriptor_pool.DescriptorPool()
    file = descriptor_pb2.FileDescriptorProto(name=desc.name.lower() + ".proto", syntax="proto2")
    file.message_type.add().CopyFrom(desc)
    pool.Add(file)
    return message_factory.GetMessageClass(pool.FindMessageTypeByName(desc.name))


class HandWritten:
    """Row types, schemas and stream paths made once; per write, the rows
    serialised once and one request sent on the default stream (or on a new
    committed stream for ``committed``)."""

    def __init__(self, writer, value_type: int = VALUE_TYPE):
        self.writer = writer
        main = row_descriptor("Reading", False, value_type)
        log = row_descriptor("ReadingRlog", True, value_type)
        self.Row, self.LogRow = message_class(main), message_class(log)
        self.main_schema = types.ProtoSchema(proto_descriptor=main)
        self.log_schema = types.ProtoSchema(proto_descriptor=log)
        self.main_table = writer.table_path(PROJECT, DATASET, "Reading")
        self.main_stream = writer.write_stream_path(PROJECT, DATASET, "Reading", "_default")
        self.log_stream = writer.write_stream_path(PROJECT, DATASET, "Reading_rlog", "_default")

    def main_rows(self, docs):
        return [self.Row(**doc).SerializeToString() for doc in docs]

    def log_rows(self, batch, stamps=None):
        stamps = stamps or [int(time.time() * 1_000_000) for _ in batch]
        return [self.LogRow(**task["content"], _ins=stamp, _op=task["op"]).SerializeToString()
                for task, stamp in zip(batch, stamps)]

    def append(self, stream, schema, rows, offset=None):
        request = types.AppendRowsRequest(
            write_stream=stream, offset=offset,
            proto_rows=types.AppendRowsRequest.ProtoData(
                writer_schema=schema, rows=types.ProtoRows(serialized_rows=rows)))
        metadata = (("x-goog-request-params", "write_stream=" + stream),)
        for response in self.writer.append_rows(iter((request,)), metadata=metadata):
            if "error" in response or response.row_errors:
                raise RuntimeError(f"append refused: {response}")

    def create(self, doc):
        self.append(self.main_stream, self.main_schema, self.main_rows([doc]))

    def create_committed(self, doc):
        stream = self.writer.create_write_stream(
            parent=self.main_table,
            write_stream=types.WriteStream(type_=types.WriteStream.Type.COMMITTED))
        self.append(stream.name, self.main_schema, self.main_rows([doc]), offset=0)

    def replicate(self, batch):
        self.append(self.log_stream, self.log_schema, self.log_rows(batch))


# --- the transcription ------------------------------------------------------

_LAST_STAMPS: dict[str, int] = {}
_INT64 = range(-(1 << 63), 1 << 63)


def next_stamp(table: str, reading: int) -> int:
    """One past the last stamp given to the same table unless the reading is
    beyond it, as the engine moves its stamps."""
    last = _LAST_STAMPS.get(table)
    stamp = reading if last is None or reading > last else last + 1
    _LAST_STAMPS[table] = stamp
    return stamp


def write_timeout() -> float:
    """The engine module's WRITE_TIMEOUT, checked where it is read, as the
    engine checks it."""
    value = engine_module.WRITE_TIMEOUT
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"WRITE_TIMEOUT must be an int or a float number of seconds, "
                        f"not {type(value).__name__}")
    try:
        seconds = float(value)
    except OverflowError:
        seconds = math.inf
    if not math.isfinite(seconds) or not seconds > 0.0:
        raise ValueError(f"WRITE_TIMEOUT must be a positive finite number of seconds, "
                         f"not {value!r}")
    return seconds


# The class each library entry was built for, as DocToProto remembers it:
# label -> (file descriptor, weak reference to the class, change log or not).
_ORIGINS: dict = {}


def transcribed_get_proto(document_class, is_log_table=False):
    """``DocToProto.get_proto`` once its row type is known: the file
    descriptor from the library, checked to have been built for this very
    class (and for the main table or the change log), and a new message
    class from protobuf's factory on every call. An entry missing or built
    for another class is built by ``DocToProto`` itself (the walk of the
    class, once)."""
    cls = DocToProto
    log_table = bool(is_log_table)
    label = document_class.__name__
    if log_table:
        label = label + "Rlog"
    file_proto = None
    if label in cls.library:
        file_proto = cls.library[label]
    origin = _ORIGINS.get(label)
    if (file_proto is None or origin is None or origin[0] is not file_proto
            or origin[1]() is not document_class or origin[2] is not log_table):
        cls.get_proto(document_class, is_log_table=is_log_table)
        file_proto = cls.library[label]
        _ORIGINS[label] = (file_proto, weakref.ref(document_class), log_table)
    return message_factory.GetMessages([file_proto])[label]


def append_payload(cls, writer, stream_name, message_class, payload, mapping):
    """The row data and the request made from ``mapping`` ("offset" first
    where the stream takes one), one append without the client's retry,
    bounded by the engine's timeout, with the routing header; the first
    response checked and the stream read to its end."""
    mapping["write_stream"] = stream_name
    mapping["proto_rows"] = cls._get_proto_data(message_class, payload)
    request = AppendRowsRequest(mapping)
    responses = writer.append_rows(
        iter((request,)), retry=None, timeout=write_timeout(),
        metadata=((ROUTING_KEY, "write_stream={}".format(stream_name)),))
    for response in responses:
        has_error = "error" in response
        if response.row_errors or has_error:
            raise RuntimeError(f"append refused: {response}")
        for _ in responses:
            pass
        return
    raise RuntimeError(f"the append to {stream_name} got no answer")


class TranscribedStreamEngine(Engine):
    """What ``BigqueryStreamEngine.create`` and ``replicate`` do on a
    successful first append, call for call, written in plain Python from
    what the engine sends: the framework's connection, the table ids with a
    credentials look-up for each, a new message class per write, the
    serialiser, the default stream's path, the descriptor copy, the row data
    and request made from mappings, one append with the engine's options,
    the first response checked and the stream read to its end. The recovery
    after a failed append is left out: it never runs here."""

    default_dataset = "default"
    encoders = BigqueryStreamEngine.encoders  # the same converters

    @classmethod
    def get_project_id(cls, document_class):
        address = {}
        if document_class:
            address = document_class.get_address(cls)
        get = address.get
        default_project = google.auth.default()[1]
        return get("project", default_project), get("_dataset", cls.default_dataset)

    @classmethod
    def get_bq_table_id(cls, document_class, is_log_table=False):
        table_name = document_class.get_collection_name(cls)
        project_id, dataset_id = cls.get_project_id(document_class)
        if is_log_table:
            table_name = table_name + "_rlog"
        return ".".join((project_id, dataset_id, table_name))

    @classmethod
    def _get_proto_data(cls, message_class, payload):
        proto_descriptor = DescriptorProto()
        message_class().DESCRIPTOR.CopyToProto(proto_descriptor)
        rows = ProtoRows({"serialized_rows": payload})
        writer_schema = ProtoSchema(proto_descriptor=proto_descriptor)
        return AppendRowsRequest.ProtoData({"rows": rows, "writer_schema": writer_schema})

    @classmethod
    def _get_write_stream(cls, writer, table_id):
        return writer.write_stream_path(*table_id.split("."), "_default")

    @classmethod
    def _write_insert(cls, writer, table_id, message_class, payload, offset=0):
        stream_name = cls._get_write_stream(writer, table_id)
        append_payload(cls, writer, stream_name, message_class, payload, {})

    @classmethod
    def insert_time(cls, table):
        encode = cls.encoders[qf.TimestampField]
        reading = encode(datetime.datetime.now().timestamp())
        if not isinstance(reading, int) or isinstance(reading, bool) or reading not in _INT64:
            return reading
        return next_stamp(table, reading)

    @classmethod
    def create(cls, document_class, db_content, doc_id=None):
        db_con, db_writer = cls.get_connection()
        db_content.pop("_unknown", None)
        db_content.pop("_id", None)
        table_id = cls.get_bq_table_id(document_class, is_log_table=False)
        message_class = transcribed_get_proto(document_class)
        messages, payload = DrebProto.serialize(db_content, message_class=message_class)
        del messages
        cls._write_insert(db_writer, table_id, message_class, payload)
        if doc_id is not None:
            return doc_id
        return str(uuid.uuid4())

    @classmethod
    def replicate(cls, document_class, task_list):
        db_con, db_writer = cls.get_connection()
        table_id = cls.get_bq_table_id(document_class, is_log_table=False)
        log_table_id = cls.get_bq_table_id(document_class, is_log_table=True)
        tasks_ = list(task_list)
        stamp_table = str(log_table_id)
        rows = []
        results = []
        for task in tasks_:
            results.append({"id": task.get("id", ""), "op": task["op"]})
        for task in tasks_:
            row = task["content"].copy()
            row.pop("_unknown", None)
            row.pop("_id", None)
            row.update({"_ins": cls.insert_time(stamp_table), "_op": task["op"]})
            rows.append(row)
        message_class = transcribed_get_proto(document_class, is_log_table=True)
        messages, payload = DrebProto.serialize(rows, message_class=message_class)
        del messages
        status, msg = 200, ""
        cls._write_insert(db_writer, log_table_id, message_class, payload)
        for result in results:
            result["status"] = status
            result["msg"] = msg
        return results


class TranscribedWriteEngine(TranscribedStreamEngine):
    """``BigqueryWriteEngine``: a new committed stream per write, opened with
    the engine's bounds, and the offset in the request."""

    @classmethod
    def _get_write_stream(cls, writer, table_id):
        write_path = writer.table_path(*table_id.split("."))
        write_stream = WriteStream()
        write_stream.type_ = WriteStream.Type.COMMITTED
        timeout = write_timeout()
        exceptions = google.api_core.exceptions
        retry = google.api_core.retry.Retry(
            predicate=google.api_core.retry.if_exception_type(
                exceptions.ResourceExhausted, exceptions.ServiceUnavailable),
            timeout=timeout)
        try:
            stream = writer.create_write_stream(parent=write_path, write_stream=write_stream,
                                                retry=retry, timeout=timeout)
        except exceptions.RetryError as error:
            raise error.cause from None
        return stream.name

    @classmethod
    def _write_insert(cls, writer, table_id, message_class, payload, offset=0):
        stream_name = cls._get_write_stream(writer, table_id)
        append_payload(cls, writer, stream_name, message_class, payload, {"offset": offset})


# --- measuring ---------------------------------------------------------------

def per_op(fn, items) -> float:
    """Seconds per item of calling ``fn`` on each item."""
    start = time.perf_counter()
    for item in items:
        fn(item)
    return (time.perf_counter() - start) / len(items)


def interleaved(contenders: dict, rounds: int) -> dict[str, list[float]]:
    """Seconds per unit, one sample per round; each round runs every
    contender once, in an order that rotates so none always runs first. The
    first round warms up and is not kept."""
    names = list(contenders)
    samples = {name: [] for name in names}
    for r in range(rounds + 1):
        shift = r % len(names)
        for name in names[shift:] + names[:shift]:
            gc.collect()
            seconds = contenders[name]()
            if r:
                samples[name].append(seconds)
    return samples


def paired(a: list[float], b: list[float], op) -> float:
    """The median over rounds of ``op`` of two contenders' samples of the
    same round, so that the machine's load, which drifts between rounds,
    weighs on both sides alike."""
    return statistics.median(op(x, y) for x, y in zip(a, b))


def ratio(a, b) -> float:
    return paired(a, b, lambda x, y: x / y)


class ByteCheckFailed(Exception):
    """The contenders do not send the same bytes: their timings would
    compare different work."""


def request_of(sent: Sent):
    """The raw protobuf message of an append request."""
    message = types.AppendRowsRequest.pb()()
    message.ParseFromString(sent.request)
    return message


def rows_of(captured: list[Sent]) -> list[bytes]:
    return [row for sent in captured for row in request_of(sent).proto_rows.rows.serialized_rows]


def without_rows(sent: Sent) -> tuple:
    """What an append sent besides its rows: the request with its rows
    taken out, the routing metadata and the call options."""
    message = request_of(sent)
    message.proto_rows.rows.Clear()
    return message.SerializeToString(deterministic=True), sent.metadata, sent.options


def byte_check(writer, hand: HandWritten, contenders: dict, docs: list[dict]) -> list[str]:
    """Captures on ``writer`` (its ``start_capture``, ``take_capture``) what
    each contender sends for one create per document and one replicate of
    their tasks, and compares it with the hand-written rows: create's rows as
    they are, one request per document; replicate's with each contender's
    own insert stamps (the one value that differs between two runs), all in
    one request. Every contender but the first must also send what the first
    sends besides the rows (row type, stream, offset, routing metadata, call
    options). ``contenders`` maps a name to its (create, replicate)
    callables. Answers the lines that report a pass; raises
    ByteCheckFailed listing every difference."""
    batch = tasks(docs)
    expected_main = hand.main_rows(docs)
    lines, failures, first = [], [], None
    for name, (create, replicate) in contenders.items():
        writer.start_capture()
        for doc in docs:
            create(dict(doc))
        created = writer.take_capture()
        writer.start_capture()
        replicate(batch)
        replicated = writer.take_capture()

        if len(created) != len(docs):
            failures.append(f"{name} create: {len(created)} requests for {len(docs)} documents")
        elif rows_of(created) != expected_main:
            failures.append(f"{name} create rows: DIFFERENT BYTES from the hand-written rows")
        else:
            lines.append(f"{name} create rows: same bytes ({len(created)} rows)")

        log_rows = rows_of(replicated)
        try:
            stamps = [getattr(hand.LogRow.FromString(row), "_ins") for row in log_rows]
        except Exception as exc:  # a row the hand-written type cannot read
            failures.append(f"{name} replicate rows: unreadable as hand-written rows ({exc})")
        else:
            if len(replicated) != 1:
                failures.append(f"{name} replicate: {len(replicated)} requests for one batch")
            elif log_rows != hand.log_rows(batch, stamps):
                failures.append(f"{name} replicate rows: DIFFERENT BYTES from the hand-written rows")
            else:
                lines.append(f"{name} replicate rows: same bytes ({len(log_rows)} rows, "
                             f"insert stamps taken from its own rows)")

        sent = [without_rows(s) for s in created[:1] + replicated[:1]]
        if first is None:
            first = (name, sent)
        elif sent != first[1]:
            failures.append(f"{name}: its requests differ from {first[0]}'s besides the rows "
                            f"(row type, stream, offset, metadata or call options)")
        else:
            lines.append(f"{name}: the rest of its requests the same as {first[0]}'s")
    if failures:
        raise ByteCheckFailed("; ".join(failures))
    return lines


def contender(engine):
    """The (create, replicate) callables of an engine class."""
    return (lambda doc: engine.create(Reading, doc, doc["sensor"]),
            lambda batch: engine.replicate(Reading, batch))


def check_contenders(writer, hand: HandWritten, docs: int = 50) -> list[str]:
    """The byte check of every timed contender: each engine class beside its
    transcription, both against the hand-written rows."""
    lines = byte_check(writer, hand, {
        "BigqueryStreamEngine": contender(BigqueryStreamEngine),
        "stream transcription": contender(TranscribedStreamEngine)}, documents(docs))
    lines += byte_check(writer, hand, {
        "BigqueryWriteEngine": contender(BigqueryWriteEngine),
        "write transcription": contender(TranscribedWriteEngine)}, documents(docs))
    return lines


def build_request_from_mappings(message_class_, payload, stream):
    """The row data and the request as the engine makes them on every write:
    a new descriptor copy, messages made from mappings."""
    return AppendRowsRequest({"write_stream": stream, "proto_rows":
                              TranscribedStreamEngine._get_proto_data(message_class_, payload)})


def round_trip(writer, request, stream):
    """One append as the engine sends it: no client retry, the routing
    header, the first response checked, the stream read to its end."""
    responses = iter(writer.append_rows(
        iter((request,)), retry=None, timeout=write_timeout(),
        metadata=((ROUTING_KEY, "write_stream=" + stream),)))
    for response in responses:
        if "error" in response or response.row_errors:
            raise RuntimeError(f"append refused: {response}")


def steps_of_create(engine, writer, doc, committed) -> list[tuple[str, object]]:
    """The library calls of one successful create, each as a callable that
    repeats it on its own."""
    mc = DocToProto.get_proto(Reading)
    payload = DrebProto.serialize(dict(doc), message_class=mc)[1]
    table = "Reading"
    stream = writer.write_stream_path(PROJECT, DATASET, table, "_default")
    request = build_request_from_mappings(mc, payload, stream)
    steps = [
        ("framework look-ups (connection, address, collection name)",
         lambda: (engine.get_connection(), Reading.get_address(engine),
                  Reading.get_collection_name(engine))),
        ("google.auth.default()", google.auth.default),
        ("DocToProto.get_proto", lambda: DocToProto.get_proto(Reading)),
        ("DrebProto.serialize", lambda: DrebProto.serialize(dict(doc), message_class=mc)),
    ]
    if committed:
        def open_stream():
            write_stream = types.WriteStream()
            write_stream.type_ = types.WriteStream.Type.COMMITTED
            return writer.create_write_stream(parent=writer.table_path(PROJECT, DATASET, table),
                                              write_stream=write_stream).name
        steps.append(("table_path + create_write_stream round trip", open_stream))
    else:
        steps.append(("write_stream_path",
                      lambda: writer.write_stream_path(PROJECT, DATASET, table, "_default")))
    steps += [
        ("descriptor copy + ProtoData + AppendRowsRequest from mappings",
         lambda: build_request_from_mappings(mc, payload, stream)),
        ("append_rows round trip (response read)", lambda: round_trip(writer, request, stream)),
    ]
    return steps


def steps_of_replicate(engine, writer, batch) -> list[tuple[str, object]]:
    mc = DocToProto.get_proto(Reading, is_log_table=True)
    to_micros = engine.encoders[qf.TimestampField]
    rows = [dict(t["content"], _ins=to_micros(time.time()), _op=t["op"]) for t in batch]
    payload = DrebProto.serialize(rows, message_class=mc)[1]
    stream = writer.write_stream_path(PROJECT, DATASET, "Reading_rlog", "_default")
    request = build_request_from_mappings(mc, payload, stream)

    def copy_row(task):
        row = task["content"].copy()
        row.pop("_unknown", None)
        row.pop("_id", None)
        row.update({"_ins": 0, "_op": task["op"]})
        return row

    return [
        ("framework look-ups (connection, address, collection name)",
         lambda: (engine.get_connection(), Reading.get_address(engine),
                  Reading.get_collection_name(engine))),
        ("google.auth.default() x2", lambda: (google.auth.default(), google.auth.default())),
        ("DocToProto.get_proto (change log)",
         lambda: DocToProto.get_proto(Reading, is_log_table=True)),
        ("TimestampField converter, one per task",
         lambda: [to_micros(time.time()) for _ in batch]),
        ("row copies: copy, two pops, update per task (as Python code)",
         lambda: [copy_row(t) for t in batch]),
        ("DrebProto.serialize", lambda: DrebProto.serialize(rows, message_class=mc)),
        ("write_stream_path",
         lambda: writer.write_stream_path(PROJECT, DATASET, "Reading_rlog", "_default")),
        ("descriptor copy + ProtoData + AppendRowsRequest from mappings",
         lambda: build_request_from_mappings(mc, payload, stream)),
        ("append_rows round trip (response read)", lambda: round_trip(writer, request, stream)),
    ]


def step_table(columns: dict, rounds: int) -> list[str]:
    """Each step timed on its own, in the same interleaved rounds as the
    whole call, medians per call; the rest is the median over rounds of the
    whole minus the steps.
    ``columns`` maps a title to (whole call, repetitions, steps)."""
    timed = {}
    for column, (whole, n, steps) in columns.items():
        timed[(column, None)] = lambda fn=whole, n=n: per_op(lambda _: fn(), range(n))
        for name, fn in steps:
            timed[(column, name)] = lambda fn=fn, n=n: per_op(lambda _: fn(), range(n))
    samples = interleaved(timed, rounds)
    lines = []
    for column, (_, _, steps) in columns.items():
        wholes = samples[(column, None)]
        total = statistics.median(wholes)
        lines.append(f"\n{column}: whole call {total * 1e6:,.0f} µs")
        rests = list(wholes)
        for name, _ in steps:
            seconds = statistics.median(samples[(column, name)])
            rests = [r - x for r, x in zip(rests, samples[(column, name)])]
            lines.append(f"  {name:<62} {seconds * 1e6:>9,.1f} µs {seconds / total:>6.1%}")
        rest = statistics.median(rests)
        lines.append(f"  {'rest (engine code, GC, interpreter)':<62} {rest * 1e6:>9,.1f} µs "
                     f"{rest / total:>6.1%}")
    return lines


def memory_child(conn, address: str, name: str, n: int) -> None:
    """In a fresh process: one replicate of n tasks by contender ``name``
    on the loopback writer, after a small one that builds the row type and
    opens the channel. Sends back the growth of the resident high-water mark
    per task (gRPC's buffers included) and the peak of Python allocations
    per task during a second such call (tracemalloc, task list excluded)."""
    writer = write_client(address)
    install(writer)
    call = {"BigqueryStreamEngine.replicate": lambda b: BigqueryStreamEngine.replicate(Reading, b),
            "transcription": lambda b: TranscribedStreamEngine.replicate(Reading, b),
            "hand-written": HandWritten(writer).replicate}[name]
    call(tasks(documents(10)))
    batch = tasks(documents(n))
    gc.collect()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    call(batch)
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    gc.collect()
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    call(batch)
    peak = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    writer.transport.close()
    conn.send((grown / n, peak / n))


def memory_per_task(address: str, n: int) -> list[str]:
    """Each contender's memory per task of one n-task replicate, each in a
    process of its own, so that none inherits another's high-water mark."""
    context = multiprocessing.get_context("spawn")
    lines = []
    for name in ("BigqueryStreamEngine.replicate", "transcription", "hand-written"):
        conn, child_end = context.Pipe()
        process = context.Process(target=memory_child, args=(child_end, address, name, n))
        process.start()
        grown, peak = conn.recv()
        process.join()
        lines.append(f"  {name:<32} RSS high-water growth {grown:>7,.0f} bytes per task, "
                     f"tracemalloc peak {peak:>7,.0f} bytes per task")
    return lines


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="few rounds, small batches")
    args = parser.parse_args(argv)
    offline_credentials()
    service = ChildService()
    writer = write_client(service.address)
    try:
        measure(args, service, writer)
    finally:
        writer.transport.close()
        service.close()


# Per document: (title, contender); per row likewise.
CREATES = (
    ("BigqueryStreamEngine.create", "stream create"),
    ("BigqueryWriteEngine.create", "write create"),
    ("transcription, default stream", "transcribed stream create"),
    ("transcription, new committed stream", "transcribed write create"),
    ("hand-written, default stream", "hand default stream"),
    ("hand-written, new committed stream", "hand committed stream"),
)
CREATE_RATIOS = (
    ("BigqueryStreamEngine.create / hand, default stream", "stream create", "hand default stream"),
    ("BigqueryWriteEngine.create / hand, default stream", "write create", "hand default stream"),
    ("BigqueryWriteEngine.create / hand, committed stream", "write create",
     "hand committed stream"),
    ("BigqueryStreamEngine.create / transcription", "stream create",
     "transcribed stream create"),
    ("BigqueryWriteEngine.create / transcription", "write create", "transcribed write create"),
)
REPLICATES = (("BigqueryStreamEngine.replicate", "engine"), ("transcription", "transcription"),
              ("hand-written", "hand"))
REPLICATE_RATIOS = (("engine / hand-written", "engine", "hand"),
                    ("engine / transcription", "engine", "transcription"))


def time_writes(hand: HandWritten, per_round: int, rounds: int, big: int) -> dict:
    """Seconds per document of every create contender and per row of every
    replicate contender (batches of 1, 100 and ``big``), one sample per
    interleaved round, on the writer that the engine classes hold."""
    docs = documents(per_round)
    per_doc = interleaved({
        "stream create": lambda: per_op(
            lambda d: BigqueryStreamEngine.create(Reading, dict(d), d["sensor"]), docs),
        "write create": lambda: per_op(
            lambda d: BigqueryWriteEngine.create(Reading, dict(d), d["sensor"]), docs),
        "transcribed stream create": lambda: per_op(
            lambda d: TranscribedStreamEngine.create(Reading, dict(d), d["sensor"]), docs),
        "transcribed write create": lambda: per_op(
            lambda d: TranscribedWriteEngine.create(Reading, dict(d), d["sensor"]), docs),
        "hand default stream": lambda: per_op(hand.create, docs),
        "hand committed stream": lambda: per_op(hand.create_committed, docs),
    }, rounds)
    per_row = {}
    for size in (1, 100, big):
        batches = [tasks(documents(size))] * max(1, per_round // size)
        rows = size * len(batches)
        per_row[size] = interleaved({
            "engine": lambda: per_op(lambda b: BigqueryStreamEngine.replicate(Reading, b),
                                     batches) * len(batches) / rows,
            "transcription": lambda: per_op(
                lambda b: TranscribedStreamEngine.replicate(Reading, b),
                batches) * len(batches) / rows,
            "hand": lambda: per_op(hand.replicate, batches) * len(batches) / rows,
        }, rounds)
    return {"create": per_doc, "replicate": per_row}


def report(timed: dict) -> list[str]:
    """The medians and ratios of ``time_writes`` on each writer, the writers
    side by side."""
    roads = list(timed)
    median = statistics.median
    head = "".join(f"{road:>12}" for road in roads)
    lines = [f"\nPer document (create), medians in µs {'':<22}{head}"]
    for title, name in CREATES:
        lines.append(f"  {title:<56}" + "".join(
            f"{median(timed[road]['create'][name]) * 1e6:>12,.0f}" for road in roads))
    lines.append(f"Ratios per document (median of per-round ratios) {'':<9}{head}")
    for title, a, b in CREATE_RATIOS:
        lines.append(f"  {title:<56}" + "".join(
            f"{ratio(timed[road]['create'][a], timed[road]['create'][b]):>11.2f}x"
            for road in roads))
    lines.append(f"\nPer replicated row, medians in µs {'':<24}{head}")
    for size in timed[roads[0]]["replicate"]:
        for title, name in REPLICATES:
            lines.append(f"  batch of {size:>6,}: {title:<38}" + "".join(
                f"{median(timed[road]['replicate'][size][name]) * 1e6:>12,.1f}"
                for road in roads))
    lines.append(f"Ratios per replicated row (median of per-round ratios) {'':<3}{head}")
    for size in timed[roads[0]]["replicate"]:
        for title, a, b in REPLICATE_RATIOS:
            lines.append(f"  batch of {size:>6,}: {title:<38}" + "".join(
                f"{ratio(timed[road]['replicate'][size][a], timed[road]['replicate'][size][b]):>11.2f}x"
                for road in roads))
    return lines


def measure(args, service: ChildService, writer) -> None:
    rounds = 3 if args.quick else 11
    per_round = 40 if args.quick else 150
    big = 10_000
    memory_tasks = 20_000 if args.quick else 100_000
    install(writer)

    print(f"Write overhead on a loopback Storage Write server ({service.address}, "
          f"process {service.pid}; this benchmark is process {os.getpid()}), "
          f"{rounds} interleaved rounds, medians{' (quick)' if args.quick else ''}.")
    spy = SpyWriter()
    on = {"loopback": writer, "CPU-only": spy}
    for road, road_writer in on.items():
        install(road_writer)
        capture = service if road_writer is writer else spy
        try:
            for line in check_contenders(capture, HandWritten(road_writer)):
                print(f"check ({road}):", line)
        except ByteCheckFailed as failed:
            print(f"check ({road}) FAILED: {failed}", file=sys.stderr)
            sys.exit(1)

    timed = {}
    for road, road_writer in on.items():
        install(road_writer)
        timed[road] = time_writes(HandWritten(road_writer), per_round, rounds, big)
    install(writer)
    for line in report(timed):
        print(line)

    doc = documents(1)[0]
    big_batch = tasks(documents(big))
    for road, road_writer in on.items():
        install(road_writer)
        columns = {
            "BigqueryStreamEngine.create": (
                lambda: BigqueryStreamEngine.create(Reading, dict(doc), doc["sensor"]), per_round,
                steps_of_create(BigqueryStreamEngine, road_writer, doc, False)),
            "BigqueryWriteEngine.create": (
                lambda: BigqueryWriteEngine.create(Reading, dict(doc), doc["sensor"]), per_round,
                steps_of_create(BigqueryWriteEngine, road_writer, doc, True)),
            f"BigqueryStreamEngine.replicate of {big:,}": (
                lambda: BigqueryStreamEngine.replicate(Reading, big_batch), 1,
                steps_of_replicate(BigqueryStreamEngine, road_writer, big_batch)),
        }
        print(f"\nWhere the engine's time goes per call, {road} (each step timed on its own):",
              end="")
        for line in step_table(columns, rounds):
            print(line)
    install(writer)

    print(f"\nMemory of one {memory_tasks:,}-task replicate:")
    for line in memory_per_task(service.address, memory_tasks):
        print(line)


if __name__ == "__main__":
    main()
