"""Append requests and the two synchronous write strategies against spy
writers: which client calls, with which arguments, and what is done with
the answer."""

from __future__ import annotations

import types as pytypes

import pytest
import qem_fields as qf
from google.api_core import exceptions
from google.cloud.bigquery_storage_v1 import types
from google.protobuf import descriptor_pb2
from qem_dreb_proto import DrebProto
from qem_engine import Document, EmbeddedDocument, EmbeddedDocumentField, ListField

from harness.answers import refused_rows
from harness.rows import decode_rows, writer_descriptor
from harness.spies import Scripted, SpyWriter
from qem_engine_bigquery.proto import DocToProto

TABLE_ID = "p1.sales.people"
TABLE_PATH = "projects/p1/datasets/sales/tables/people"
STREAM = TABLE_PATH + "/streams/s1"
DEFAULT_STREAM = TABLE_PATH + "/streams/_default"
ROUTING = "x-goog-request-params"


class Home(EmbeddedDocument):
    city = qf.StringField()
    floor = qf.IntField()


class Person(Document):
    name = qf.StringField()
    age = qf.IntField()
    home = EmbeddedDocumentField(Home)
    tags = ListField(qf.StringField())


DOCS = [
    {"name": "ada", "age": 36, "home": {"city": "London", "floor": 0}, "tags": ["x", ""]},
    {"name": "", "age": 0, "home": {}, "tags": []},
]


@pytest.fixture
def message_class():
    return DocToProto.get_proto(Person)


@pytest.fixture
def payload(message_class):
    return DrebProto.serialize(DOCS, message_class=message_class)[1]


class PathWriter(SpyWriter):
    """A spy writer that also records the path helpers, which answer as the
    real client's do."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.fallback("table_path", Scripted(SpyWriter.stands_for.table_path))
        self.fallback("write_stream_path", Scripted(SpyWriter.stands_for.write_stream_path))

    def table_path(self, *args, **kwargs):
        return self._invoke("table_path", args, kwargs)

    def write_stream_path(self, *args, **kwargs):
        return self._invoke("write_stream_path", args, kwargs)


def committed_writer(*names):
    writer = PathWriter()
    writer.script("create_write_stream", *(types.WriteStream(name=n) for n in names))
    return writer


def names(writer):
    return [call.name for call in writer.calls]


def only_request(writer):
    (request,) = writer.requests
    return request


# ------------------------------------------------------------ row data

def test_proto_data_holds_the_payload_and_the_row_descriptor(engine, message_class, payload):
    data = engine.BigqueryEngine._get_proto_data(message_class, payload)
    assert isinstance(data, types.AppendRowsRequest.ProtoData)
    assert list(data.rows.serialized_rows) == payload
    expected = descriptor_pb2.DescriptorProto()
    message_class.DESCRIPTOR.CopyToProto(expected)
    assert data.writer_schema.proto_descriptor == expected
    # Nested types come along, so the service can decode embedded documents.
    assert [t.name for t in data.writer_schema.proto_descriptor.nested_type] == ["Home"]
    again = engine.BigqueryEngine._get_proto_data(message_class=message_class, payload=[])
    assert again is not data and list(again.rows.serialized_rows) == []
    assert again.writer_schema.proto_descriptor == expected


def test_requests_are_made_from_mappings_in_order(engine, monkeypatch, message_class, payload):
    made = []

    def recorder(name):
        def make(*args, **kwargs):
            made.append((name, args, kwargs))
            return pytypes.SimpleNamespace(made_by=name)

        return make

    descriptors = []

    def descriptor():
        descriptors.append(descriptor_pb2.DescriptorProto())
        return descriptors[-1]

    request_type = recorder("AppendRowsRequest")
    request_type.ProtoData = recorder("ProtoData")
    monkeypatch.setattr(engine, "AppendRowsRequest", request_type)
    monkeypatch.setattr(engine, "ProtoRows", recorder("ProtoRows"))
    monkeypatch.setattr(engine, "ProtoSchema", recorder("ProtoSchema"))
    monkeypatch.setattr(engine, "DescriptorProto", descriptor)
    writer = committed_writer(STREAM)

    engine.BigqueryWriteEngine._write_insert(writer, TABLE_ID, message_class, payload, 7)

    (rows_call, schema_call, data_call, request_call) = made
    assert rows_call[0] == "ProtoRows" and rows_call[2] == {}
    (rows_mapping,) = rows_call[1]
    assert list(rows_mapping) == ["serialized_rows"] and rows_mapping["serialized_rows"] is payload
    assert schema_call == ("ProtoSchema", (), {"proto_descriptor": descriptors[0]})
    assert descriptors[0].name == "Person"
    assert data_call[0] == "ProtoData" and data_call[2] == {}
    (data_mapping,) = data_call[1]
    assert list(data_mapping) == ["rows", "writer_schema"]
    assert data_mapping["rows"].made_by == "ProtoRows"
    assert data_mapping["writer_schema"].made_by == "ProtoSchema"
    assert request_call[0] == "AppendRowsRequest" and request_call[2] == {}
    (request_mapping,) = request_call[1]
    assert list(request_mapping) == ["offset", "write_stream", "proto_rows"]
    assert request_mapping["offset"] == 7 and request_mapping["write_stream"] == STREAM
    assert request_mapping["proto_rows"].made_by == "ProtoData"
    assert writer.requests == [pytypes.SimpleNamespace(made_by="AppendRowsRequest")]

    made.clear()
    engine.BigqueryStreamEngine._write_insert(PathWriter(), TABLE_ID, message_class, payload, 7)
    (request_mapping,) = made[-1][1]
    assert list(request_mapping) == ["write_stream", "proto_rows"]
    assert request_mapping["write_stream"] == DEFAULT_STREAM


# ------------------------------------------------------------ committed stream per write

@pytest.mark.parametrize("offset_args, offset", [((), 0), ((7,), 7)])
def test_committed_strategy_opens_a_stream_and_appends_at_the_offset(
        engine, message_class, payload, offset_args, offset):
    writer = committed_writer(STREAM)
    result = engine.BigqueryWriteEngine._write_insert(writer, TABLE_ID, message_class, payload,
                                                      *offset_args)
    assert result is None
    assert names(writer) == ["table_path", "create_write_stream", "append_rows"]
    assert writer.calls[0].args == ("p1", "sales", "people") and writer.calls[0].kwargs == {}
    create = writer.calls[1]
    assert create.args == () and list(create.kwargs) == ["parent", "write_stream", "retry",
                                                         "timeout"]
    assert create.kwargs["parent"] == TABLE_PATH
    committed = types.WriteStream(type_=types.WriteStream.Type.COMMITTED)
    assert create.kwargs["write_stream"] == committed
    request = only_request(writer)
    assert isinstance(request, types.AppendRowsRequest)
    assert "offset" in request and request.offset == offset
    assert request.write_stream == STREAM
    assert list(request.proto_rows.rows.serialized_rows) == payload
    assert decode_rows(request) == decode_rows(
        {"proto_rows": engine.BigqueryEngine._get_proto_data(message_class, payload)})


def test_every_committed_write_opens_its_own_stream(engine, message_class, payload):
    writer = committed_writer(STREAM, TABLE_PATH + "/streams/s2")
    for _ in range(2):
        engine.BigqueryWriteEngine._write_insert(writer, TABLE_ID, message_class, payload)
    assert len(writer.calls_of("create_write_stream")) == 2
    assert [r.write_stream for r in writer.requests] == [STREAM, TABLE_PATH + "/streams/s2"]


# ------------------------------------------------------------ the default stream

@pytest.mark.parametrize("name", ["BigqueryStreamEngine", "BigqueryAppendOnlyEngine"])
@pytest.mark.parametrize("offset_args", [(), (7,)])
def test_default_strategy_names_the_stream_and_sends_no_offset(
        engine, message_class, payload, name, offset_args):
    writer = PathWriter()
    cls = getattr(engine, name)
    assert cls._get_write_stream(writer, TABLE_ID) == DEFAULT_STREAM
    writer.calls.clear()
    assert cls._write_insert(writer, TABLE_ID, message_class, payload, *offset_args) is None
    # The path is built locally: one service call per write.
    assert names(writer) == ["write_stream_path", "append_rows"]
    assert writer.calls[0].args == ("p1", "sales", "people", "_default")
    request = only_request(writer)
    assert "offset" not in request
    assert request.write_stream == DEFAULT_STREAM
    assert list(request.proto_rows.rows.serialized_rows) == payload


@pytest.mark.parametrize("name", ["BigqueryWriteEngine", "BigqueryStreamEngine"])
def test_an_empty_payload_is_still_sent(engine, message_class, name):
    writer = committed_writer(STREAM)
    getattr(engine, name)._write_insert(writer, TABLE_ID, message_class, [])
    request = only_request(writer)
    assert list(request.proto_rows.rows.serialized_rows) == []
    assert writer_descriptor(request).name == "Person"


@pytest.mark.parametrize("table_id, pieces", [
    ("p1.people", ("p1", "people")),
    ("p1.sales.people.extra", ("p1", "sales", "people", "extra")),
])
@pytest.mark.parametrize("name, path_method, tail", [
    ("BigqueryWriteEngine", "table_path", ()),
    ("BigqueryStreamEngine", "write_stream_path", ("_default",)),
])
def test_table_id_pieces_reach_the_path_method_unchecked(
        engine, make_engine, message_class, table_id, pieces, name, path_method, tail):
    built = []

    class Eng(make_engine(base=getattr(engine, name))):
        @classmethod
        def _get_proto_data(cls, *args):
            built.append(args)
            return super()._get_proto_data(*args)

    writer = committed_writer(STREAM)
    with pytest.raises(TypeError):  # the real path helper's own error
        Eng._write_insert(writer, table_id, message_class, [b"row"])
    assert [(c.name, c.args) for c in writer.calls] == [(path_method, pieces + tail)]
    assert built == [] and writer.requests == []


def test_a_failing_stream_creation_builds_and_sends_nothing(engine, make_engine, message_class):
    built = []

    class Eng(make_engine(base=engine.BigqueryWriteEngine)):
        @classmethod
        def _get_proto_data(cls, *args):
            built.append(args)
            return super()._get_proto_data(*args)

    writer = PathWriter().script("create_write_stream", exceptions.NotFound("no table"))
    with pytest.raises(exceptions.NotFound):
        Eng._write_insert(writer, TABLE_ID, message_class, [b"row"])
    assert built == [] and writer.requests == []


def test_an_inherited_hook_appends_to_the_subclass_stream(engine, make_engine, message_class):
    class Eng(make_engine(base=engine.BigqueryWriteEngine)):
        @classmethod
        def _get_write_stream(cls, writer, table_id):
            return f"{table_id}/mine"

    writer = PathWriter()
    Eng._write_insert(writer, TABLE_ID, message_class, [])
    assert names(writer) == ["append_rows"]
    assert only_request(writer).write_stream == TABLE_ID + "/mine"
    assert writer.calls[0].kwargs["metadata"] == ((ROUTING, "write_stream=" + TABLE_ID + "/mine"),)


# ------------------------------------------------------------ the append call and its answer

STRATEGY_STREAMS = [
    ("BigqueryWriteEngine", STREAM), ("BigqueryStreamEngine", DEFAULT_STREAM),
    ("BigqueryAppendOnlyEngine", DEFAULT_STREAM)]


@pytest.mark.parametrize("name, stream", STRATEGY_STREAMS)
def test_append_is_routed_to_its_stream(engine, message_class, name, stream):
    # The service routes a stream by this header.
    writer = committed_writer(STREAM)
    getattr(engine, name)._write_insert(writer, TABLE_ID, message_class, [b""])
    (append,) = writer.calls_of("append_rows")
    assert append.kwargs["metadata"] == ((ROUTING, "write_stream=" + stream),)
    assert len(append.args) == 1  # the requests, as the spy consumed them


@pytest.mark.parametrize("name, stream", STRATEGY_STREAMS)
def test_the_client_does_not_retry_the_append(engine, message_class, name, stream):
    writer = committed_writer(STREAM)
    getattr(engine, name)._write_insert(writer, TABLE_ID, message_class, [b""])
    (append,) = writer.calls_of("append_rows")
    assert append.kwargs["retry"] is None
    assert sorted(append.kwargs) == ["metadata", "retry", "timeout"]


def test_an_unavailable_service_fails_the_write_at_once(engine, message_class, monkeypatch):
    # The real client's own retry would send the consumed request iterator
    # again, backing off for up to a day; the engine's recovery decides
    # instead.
    import socket

    import grpc
    from google.cloud.bigquery_storage_v1 import BigQueryWriteClient
    from google.cloud.bigquery_storage_v1.services.big_query_write.transports import (
        BigQueryWriteGrpcTransport,
    )

    def no_backoff(seconds):
        raise AssertionError("the client retried the append")

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")  # nobody listens there
    writer = BigQueryWriteClient(transport=BigQueryWriteGrpcTransport(channel=channel))
    monkeypatch.setattr("time.sleep", no_backoff)
    try:
        with pytest.raises(exceptions.ServiceUnavailable):
            engine.BigqueryStreamEngine._write_insert(writer, TABLE_ID, message_class, [b""])
    finally:
        channel.close()


def test_the_one_request_goes_as_an_iterator(engine, message_class):
    seen = []

    def answer(requests, **kwargs):
        seen.append(type(requests))
        return [types.AppendRowsResponse()]

    writer = PathWriter()
    writer.append_rows = lambda requests, **kwargs: iter(answer(requests, **kwargs))
    engine.BigqueryStreamEngine._write_insert(writer, TABLE_ID, message_class, [b""])
    assert len(seen) == 1 and hasattr(seen[0], "__next__")


def error_response(code, message):
    return types.AppendRowsResponse(error={"code": code, "message": message})


@pytest.mark.parametrize("response, error_class, text", [
    (error_response(3, "Input schema has more fields than BigQuery schema"),
     exceptions.InvalidArgument, "Input schema has more fields"),
    (error_response(5, "Table gone"), exceptions.NotFound, "Table gone"),
    (error_response(7, "no access"), exceptions.PermissionDenied, "no access"),
    (error_response(11, "Offset 7 beyond next expected 0"), exceptions.OutOfRange, "Offset 7"),
    (error_response(6, "Offset 0 already committed"), exceptions.AlreadyExists, "already"),
    (types.AppendRowsResponse(row_errors=[{"index": 1, "code": 1, "message": "bad age"},
                                          {"index": 4, "message": "bad name"}]),
     exceptions.BadRequest, "row 1: bad age; row 4: bad name"),
    # The service's own answer: the rows come with an INVALID_ARGUMENT
    # status, which would be retried; the rows win, and the status follows.
    (refused_rows((0, "Field name is REQUIRED but is NULL"), (2, "bad age"), stream=STREAM),
     exceptions.BadRequest,
     r"^400 row 0: Field name is REQUIRED but is NULL; row 2: bad age; Errors found while "
     r"processing rows\. .* Entity: " + STREAM + "$"),
    (refused_rows((3, "bad age"), code=0), exceptions.BadRequest, r"^400 row 3: bad age$"),
])
@pytest.mark.parametrize("name", ["BigqueryWriteEngine", "BigqueryStreamEngine"])
def test_an_error_reported_in_the_response_fails_the_write(
        engine, message_class, name, response, error_class, text):
    writer = committed_writer(STREAM).script("append_rows", [response])
    with pytest.raises(error_class, match=text) as raised:
        getattr(engine, name)._write_insert(writer, TABLE_ID, message_class, [b""])
    assert type(raised.value) is error_class
    assert raised.value.response is response


def test_the_response_error_class_is_reached_through_the_module(engine, monkeypatch,
                                                                message_class):
    made = []

    def from_grpc_status(code, message, **kwargs):
        made.append((code, message, kwargs))
        return LookupError(message)

    fake_google = pytypes.SimpleNamespace(api_core=pytypes.SimpleNamespace(
        exceptions=pytypes.SimpleNamespace(from_grpc_status=from_grpc_status)))
    monkeypatch.setattr(engine, "google", fake_google)
    response = error_response(3, "refused")
    writer = PathWriter().script("append_rows", [response])
    with pytest.raises(LookupError, match="refused"):
        engine.BigqueryStreamEngine._write_insert(writer, TABLE_ID, message_class, [b""])
    assert made == [(3, "refused", {"response": response})]


@pytest.mark.parametrize("name", ["BigqueryWriteEngine", "BigqueryStreamEngine"])
def test_the_response_stream_is_read_to_its_end(engine, message_class, name):
    progress = []

    def responses():
        progress.append("first")
        yield types.AppendRowsResponse(append_result={"offset": 0})
        progress.append("end")

    writer = committed_writer(STREAM).script(
        "append_rows", Scripted(lambda *args, **kwargs: responses()))
    assert getattr(engine, name)._write_insert(writer, TABLE_ID, message_class, [b""]) is None
    assert progress == ["first", "end"]


def test_a_stream_that_fails_after_its_answer_fails_the_write(engine, message_class):
    def responses():
        yield types.AppendRowsResponse()
        raise exceptions.Unknown("stream broke")

    writer = PathWriter().script("append_rows", Scripted(lambda *args, **kwargs: responses()))
    with pytest.raises(exceptions.Unknown):
        engine.BigqueryStreamEngine._write_insert(writer, TABLE_ID, message_class, [b""])


@pytest.mark.parametrize("answer", [
    [types.AppendRowsResponse()], [types.AppendRowsResponse(append_result={"offset": 3})]])
def test_a_response_without_error_counts_as_success(engine, message_class, answer):
    writer = PathWriter().script("append_rows", answer)
    assert engine.BigqueryStreamEngine._write_insert(writer, TABLE_ID, message_class, []) is None


@pytest.mark.parametrize("name, stream", [("BigqueryStreamEngine", DEFAULT_STREAM),
                                          ("BigqueryWriteEngine", STREAM)])
def test_an_append_that_gets_no_answer_is_no_write(engine, message_class, name, stream):
    # Nothing confirms the rows: the write fails with an API error, so the
    # recovery and callers that catch API errors see it.
    writer = committed_writer(STREAM).script("append_rows", [])
    with pytest.raises(exceptions.Unknown, match=f"append to {stream} got no answer"):
        getattr(engine, name)._write_insert(writer, TABLE_ID, message_class, [b""])


@pytest.mark.parametrize("error", [exceptions.ServiceUnavailable("down"), ValueError("odd")])
def test_errors_of_the_append_call_pass_through(engine, message_class, error):
    writer = committed_writer(STREAM).script("append_rows", error)
    with pytest.raises(type(error)) as raised:
        engine.BigqueryWriteEngine._write_insert(writer, TABLE_ID, message_class, [])
    assert raised.value is error


def test_write_methods_take_their_parameters_by_name(engine, message_class):
    writer = committed_writer(STREAM)
    engine.BigqueryWriteEngine._write_insert(writer=writer, table_id=TABLE_ID,
                                             message_class=message_class, payload=[], offset=2)
    assert only_request(writer).offset == 2
    assert engine.BigqueryStreamEngine._get_write_stream(writer=writer, table_id=TABLE_ID) == (
        DEFAULT_STREAM)
    with pytest.raises(TypeError):
        engine.BigqueryWriteEngine._write_insert(writer, TABLE_ID, message_class)


@pytest.mark.parametrize("name, own", [
    ("BigqueryWriteEngine", ["engine_writer", "_get_write_stream", "_write_insert"]),
    ("BigqueryStreamEngine", ["_get_write_stream", "_write_insert"]),
])
def test_strategy_classes_define_their_hooks_in_order(engine, name, own):
    cls = getattr(engine, name)
    body = [n for n in vars(cls) if n not in ("__module__", "__doc__", "__qualname__", "_database")]
    assert body == own
    for method in own[-2:]:
        assert isinstance(vars(cls)[method], classmethod)
    assert engine.BigqueryAppendOnlyEngine._write_insert.__func__ is (
        engine.BigqueryStreamEngine._write_insert.__func__)
    assert "_get_write_stream" not in vars(engine.BigqueryEngine)
