"""The batch strategy against spy clients: a pending stream per write,
appended at the offset, finalised and committed, and create writing
through it."""

from __future__ import annotations

import pytest
import qem_fields as qf
from google.api_core import exceptions
from google.cloud.bigquery_storage_v1 import types
from qem_dreb_proto import DrebProto
from qem_engine import Document

from harness.answers import refused_rows
from harness.rows import decode_rows
from harness.spies import Scripted, SpyQueryClient, SpyWriter
from qem_engine_bigquery.proto import DocToProto

TABLE_ID = "p1.sales.people"
TABLE_PATH = "projects/p1/datasets/sales/tables/people"
STREAM = TABLE_PATH + "/streams/pending1"
ROUTING = "x-goog-request-params"
PENDING = types.WriteStream.Type.PENDING
Code = types.StorageError.StorageErrorCode

ROAD = ["table_path", "create_write_stream", "append_rows", "finalize_write_stream",
        "table_path", "batch_commit_write_streams"]


class Person(Document):
    _collection_name = "people"
    _address = {"project": "p1", "_dataset": "sales"}
    name = qf.StringField()
    age = qf.IntField()


@pytest.fixture
def message_class():
    return DocToProto.get_proto(Person)


@pytest.fixture
def payload(message_class):
    return DrebProto.serialize([{"name": "ada", "age": 36}], message_class=message_class)[1]


@pytest.fixture
def eng(engine):
    return engine.BigqueryBatchEngine


class Writer(SpyWriter):
    """A spy writer with the path helper recorded; its streams are pending
    and its commits succeed unless scripted otherwise."""

    def __init__(self, *names, **kwargs):
        super().__init__(**kwargs)
        self.fallback("table_path", Scripted(SpyWriter.stands_for.table_path))
        self.script("create_write_stream",
                    *(types.WriteStream(name=n, type_=PENDING) for n in names or (STREAM,)))
        self.fallback("finalize_write_stream", types.FinalizeWriteStreamResponse(row_count=1))
        self.fallback("batch_commit_write_streams", types.BatchCommitWriteStreamsResponse(
            commit_time={"seconds": 1}))

    def table_path(self, *args, **kwargs):
        return self._invoke("table_path", args, kwargs)


def names(writer):
    return [call.name for call in writer.calls]


def commit_failure(*errors):
    return types.BatchCommitWriteStreamsResponse(stream_errors=[
        types.StorageError(code=code, entity=entity, error_message=message)
        for code, entity, message in errors])


# ------------------------------------------------------------ the pending stream

def test_get_write_stream_opens_a_pending_stream_and_returns_it(eng):
    made = types.WriteStream(name=STREAM, type_=PENDING)
    writer = Writer()
    writer._scripts["create_write_stream"].clear()
    writer.script("create_write_stream", made)
    assert eng._get_write_stream(writer, TABLE_ID) is made
    assert names(writer) == ["table_path", "create_write_stream"]
    assert writer.calls[0].args == ("p1", "sales", "people")
    create = writer.calls[1]
    assert create.args == () and list(create.kwargs) == ["parent", "write_stream", "retry",
                                                         "timeout"]
    assert create.kwargs["parent"] == TABLE_PATH
    assert create.kwargs["write_stream"] == types.WriteStream(type_=PENDING)


# ------------------------------------------------------------ the hook

@pytest.mark.parametrize("offset_args, offset", [((), 0), ((7,), 7)])
def test_the_hook_appends_finalises_and_commits(eng, message_class, payload, offset_args,
                                                offset):
    writer = Writer()
    assert eng._write_insert(writer, TABLE_ID, message_class, payload, *offset_args) is None
    assert names(writer) == ROAD
    (request,) = writer.requests
    assert "offset" in request and request.offset == offset
    assert request.write_stream == STREAM
    assert decode_rows(request) == [{"name": "ada", "age": 36}]
    (append,) = writer.calls_of("append_rows")
    assert append.kwargs == {"retry": None, "timeout": 60.0,
                             "metadata": ((ROUTING, "write_stream=" + STREAM),)}
    (finalize,) = writer.calls_of("finalize_write_stream")
    assert finalize.args == () and list(finalize.kwargs) == ["name", "retry", "timeout"]
    assert finalize.kwargs["name"] == STREAM
    assert writer.calls[4].args == ("p1", "sales", "people")
    (commit,) = writer.calls_of("batch_commit_write_streams")
    assert commit.args == ()
    assert list(commit.kwargs) == ["request", "retry", "timeout"]
    assert commit.kwargs["request"] == {"parent": TABLE_PATH, "write_streams": [STREAM]}
    # The mapping is a request the real client takes.
    assert types.BatchCommitWriteStreamsRequest(commit.kwargs["request"]).write_streams == [STREAM]


def test_every_write_commits_its_own_stream(eng, message_class, payload):
    second = TABLE_PATH + "/streams/pending2"
    writer = Writer(STREAM, second)
    for _ in range(2):
        eng._write_insert(writer, TABLE_ID, message_class, payload)
    commits = [c.kwargs["request"]["write_streams"]
               for c in writer.calls_of("batch_commit_write_streams")]
    assert commits == [[STREAM], [second]]
    assert [r.write_stream for r in writer.requests] == [STREAM, second]


def test_an_empty_payload_still_goes_through_the_whole_road(eng, message_class):
    writer = Writer()
    eng._write_insert(writer, TABLE_ID, message_class, [])
    assert names(writer) == ROAD
    assert list(writer.requests[0].proto_rows.rows.serialized_rows) == []


def test_the_hook_goes_through_the_calling_class(eng, make_engine, message_class):
    class Eng(make_engine(base=eng)):
        @classmethod
        def _get_write_stream(cls, writer, table_id):
            return types.WriteStream(name=f"{table_id}/mine")

    writer = Writer()
    Eng._write_insert(writer, TABLE_ID, message_class, [])
    mine = TABLE_ID + "/mine"
    assert names(writer) == ROAD[2:]
    assert writer.requests[0].write_stream == mine
    assert writer.calls_of("finalize_write_stream")[0].kwargs["name"] == mine
    assert writer.calls_of("batch_commit_write_streams")[0].kwargs["request"]["write_streams"] == [
        mine]


@pytest.mark.parametrize("response, error_class", [
    (types.AppendRowsResponse(error={"code": 3, "message": "Input schema has more fields"}),
     exceptions.InvalidArgument),
    (types.AppendRowsResponse(error={"code": 11, "message": "Offset 7 beyond next expected 0"}),
     exceptions.OutOfRange),
    (types.AppendRowsResponse(row_errors=[{"index": 0, "message": "bad age"}]),
     exceptions.BadRequest),
    (refused_rows((0, "bad age"), stream=STREAM), exceptions.BadRequest),
])
def test_a_refused_append_fails_before_anything_is_committed(eng, message_class, response,
                                                             error_class):
    writer = Writer().script("append_rows", [response])
    with pytest.raises(error_class) as raised:
        eng._write_insert(writer, TABLE_ID, message_class, [b""])
    assert type(raised.value) is error_class
    assert raised.value.response is response
    assert names(writer) == ROAD[:3]


def test_an_append_without_answer_commits_nothing(eng, message_class):
    writer = Writer().script("append_rows", [])
    with pytest.raises(exceptions.Unknown, match="got no answer"):
        eng._write_insert(writer, TABLE_ID, message_class, [b""])
    assert names(writer) == ROAD[:3]


@pytest.mark.parametrize("code, error_class", [
    (Code.STREAM_NOT_FOUND, exceptions.NotFound),
    (Code.TABLE_NOT_FOUND, exceptions.NotFound),
    (Code.INVALID_STREAM_STATE, exceptions.FailedPrecondition),
    (Code.STREAM_FINALIZED, exceptions.FailedPrecondition),
    (Code.STREAM_ALREADY_COMMITTED, exceptions.AlreadyExists),
    (Code.OFFSET_ALREADY_EXISTS, exceptions.AlreadyExists),
    (Code.OFFSET_OUT_OF_RANGE, exceptions.OutOfRange),
    (Code.INVALID_STREAM_TYPE, exceptions.InvalidArgument),
    (Code.SCHEMA_MISMATCH_EXTRA_FIELDS, exceptions.InvalidArgument),
    (Code.KMS_PERMISSION_DENIED, exceptions.PermissionDenied),
    (Code.CMEK_NOT_PROVIDED, exceptions.Unknown),
    (Code.STORAGE_ERROR_CODE_UNSPECIFIED, exceptions.Unknown),
])
def test_a_commit_that_reports_stream_errors_fails_the_write(eng, message_class, code,
                                                             error_class):
    # A failed commit commits none of its streams, and says so in the
    # response rather than by failing the call.
    response = commit_failure((code, STREAM, "not committed"))
    writer = Writer().fallback("batch_commit_write_streams", response)
    with pytest.raises(error_class, match=f"{STREAM}: not committed") as raised:
        eng._write_insert(writer, TABLE_ID, message_class, [b""])
    assert type(raised.value) is error_class and raised.value.response is response
    assert names(writer) == ROAD


def test_several_stream_errors_are_all_named(eng, message_class):
    response = commit_failure((Code.INVALID_STREAM_STATE, "s1", "not final"),
                              (Code.STREAM_NOT_FOUND, "s2", "gone"))
    writer = Writer().fallback("batch_commit_write_streams", response)
    with pytest.raises(exceptions.FailedPrecondition) as raised:
        eng._write_insert(writer, TABLE_ID, message_class, [b""])
    assert raised.value.message == "s1: not final; s2: gone"


@pytest.mark.parametrize("method, done", [
    ("create_write_stream", ROAD[:2]),
    ("append_rows", ROAD[:3]),
    ("finalize_write_stream", ROAD[:4]),
    ("batch_commit_write_streams", ROAD),
])
def test_errors_of_each_call_pass_through(eng, message_class, method, done):
    error = exceptions.ServiceUnavailable("down")
    writer = Writer()
    writer._scripts[method].clear()
    writer.script(method, error)
    with pytest.raises(exceptions.ServiceUnavailable) as raised:
        eng._write_insert(writer, TABLE_ID, message_class, [b""])
    assert raised.value is error
    assert names(writer) == done


def test_a_failing_stream_creation_builds_nothing(eng, make_engine, message_class):
    built = []

    class Eng(make_engine(base=eng)):
        @classmethod
        def _get_proto_data(cls, *args):
            built.append(args)
            return super()._get_proto_data(*args)

    writer = Writer()
    writer._scripts["create_write_stream"].clear()
    writer.script("create_write_stream", exceptions.NotFound("no table"))
    with pytest.raises(exceptions.NotFound):
        Eng._write_insert(writer, TABLE_ID, message_class, [b""])
    assert built == [] and writer.requests == []


# ------------------------------------------------------------ create on the batch class

@pytest.fixture
def batch_engine(eng, make_engine):
    def make(writer, db_con=None):
        return make_engine(base=eng, _database={"": (db_con or SpyQueryClient(), writer)})

    return make


def test_create_on_the_batch_class_writes_the_document(batch_engine):
    writer = Writer()
    Eng = batch_engine(writer)
    assert Eng.create(Person, {"name": "ada", "age": 36, "_id": "x"}, "given") == "given"
    assert names(writer) == ROAD
    (request,) = writer.requests
    assert decode_rows(request) == [{"name": "ada", "age": 36}]
    assert request.offset == 0


def test_create_on_the_batch_class_recovers_a_missing_table(batch_engine, fake_clock):
    # The first write finds no table: the table is made and the write
    # retried, as on the committed strategy.
    writer = Writer(STREAM)
    writer._scripts["create_write_stream"].appendleft(exceptions.NotFound("no table"))
    db_con = SpyQueryClient().script("get_table", exceptions.NotFound("no table"))
    Eng = batch_engine(writer, db_con)
    Eng.create(Person, {"name": "ada", "age": 36})
    assert [c.name for c in db_con.calls] == ["get_table", "create_table"]
    assert fake_clock.sleeps == [1]
    assert names(writer) == ROAD[:2] + ROAD
    assert decode_rows(writer.requests[0]) == [{"name": "ada", "age": 36}]


# ------------------------------------------------------------ the class

def test_the_batch_class_defines_its_stream_and_hook(engine):
    cls = engine.BigqueryBatchEngine
    body = [n for n in vars(cls) if n not in ("__module__", "__doc__", "__qualname__", "_database")]
    assert body == ["_get_write_stream", "_write_insert"]
    for name in body:
        assert isinstance(vars(cls)[name], classmethod)
    assert cls.engine_writer is engine.BigqueryWriteEngine.engine_writer
    assert cls._write_insert.__func__ is not engine.BigqueryWriteEngine._write_insert.__func__
