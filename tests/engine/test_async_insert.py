"""The asynchronous writer against spy clients: what calling _async_insert
gives, what awaiting it calls and reads, and how the coroutine behaves as
the host's coroutines do (send, throw, close, collection)."""

from __future__ import annotations

import asyncio
import collections.abc
import gc
import inspect
import sys
import warnings
import weakref

import pytest
import qem_fields as qf
from google.api_core import exceptions
from google.cloud.bigquery_storage_v1 import types
from qem_dreb_proto import DrebProto
from qem_engine import Document

from harness import subproc
from harness.answers import refused_rows
from harness.rows import decode_rows
from harness.spies import Scripted, SpyAsyncWriter
from qem_engine_bigquery.proto import DocToProto

TABLE_ID = "p1.sales.people"
DEFAULT_STREAM = "projects/p1/datasets/sales/tables/people/streams/_default"
ROUTING = (("x-goog-request-params", "write_stream=" + DEFAULT_STREAM),)


# asyncio.run leaves the thread without a current loop: each test hands
# back a fresh policy.
pytestmark = pytest.mark.usefixtures("fresh_loop_policy")


class Person(Document):
    name = qf.StringField()
    age = qf.IntField()


@pytest.fixture
def message_class():
    return DocToProto.get_proto(Person)


@pytest.fixture
def payload(message_class):
    docs = [{"name": "ada", "age": 36}, {"name": "bob", "age": 0}]
    return DrebProto.serialize(docs, message_class=message_class)[1]


@pytest.fixture
def eng(engine):
    return engine.BigqueryAsyncWriteEngine


class Writer(SpyAsyncWriter):
    """The async spy writer, also recording the path helper, which answers
    as the real client's does."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.fallback("write_stream_path", Scripted(SpyAsyncWriter.stands_for.write_stream_path))

    def write_stream_path(self, *args, **kwargs):
        return self._invoke("write_stream_path", args, kwargs)


def names(writer):
    return [call.name for call in writer.calls]


def response_error(code, message):
    return types.AppendRowsResponse(error={"code": code, "message": message})


class Step:
    """An awaitable that yields `token` to the loop once and then gives
    `value`; it logs what is sent to it and what is thrown into it. With
    `catch`, a thrown exception is logged and swallowed: the step then
    gives `value` ("return") or yields `token` once more ("yield")."""

    def __init__(self, token, value, log, catch=None):
        self.token, self.value, self.log, self.catch = token, value, log, catch

    def __await__(self):
        try:
            while True:
                try:
                    self.log.append(("sent", (yield self.token)))
                    return self.value
                except GeneratorExit:
                    raise
                except BaseException as error:
                    self.log.append(("thrown", error))
                    if self.catch is None:
                        raise
                    if self.catch == "return":
                        return self.value
        finally:
            self.log.append(("left", self.token))


class Responses:
    """An async iterator whose every item arrives after one suspension."""

    def __init__(self, items, log):
        self.items, self.log = list(items), log

    def __aiter__(self):
        return self

    def __anext__(self):
        if not self.items:
            raise StopAsyncIteration
        return Step("reading", self.items.pop(0), self.log)


def stepping_writer(log, responses, **step):
    """A writer whose append call gives a Step that yields "appending"."""
    writer = Writer()

    def append_rows(requests, **kwargs):
        writer._invoke("append_rows", (list(requests),), kwargs)
        return Step("appending", responses, log, **step)

    writer.append_rows = append_rows
    return writer


def live_coroutines():
    return sum(1 for o in gc.get_objects() if type(o).__name__ == "AsyncInsert")


# ------------------------------------------------------------ calling and awaiting

def test_calling_gives_a_coroutine_and_does_nothing(eng, make_engine, message_class, payload):
    looked_up = []

    class Eng(make_engine(base=eng)):
        @classmethod
        def _get_write_stream(cls, *args):
            looked_up.append(args)
            return super()._get_write_stream(*args)

    writer = Writer()
    coro = Eng._async_insert(writer, TABLE_ID, message_class, payload, 0)
    assert asyncio.iscoroutine(coro)
    assert isinstance(coro, collections.abc.Coroutine) and inspect.isawaitable(coro)
    assert coro.__await__() is coro and coro.__name__ == "_async_insert"
    assert writer.calls == [] and looked_up == []
    coro.close()
    assert writer.calls == [] and looked_up == []


@pytest.mark.parametrize("count", [1, 3])
def test_awaiting_appends_once_and_reads_every_response(eng, message_class, payload, count):
    read = []

    def answer(*args, **kwargs):
        # The spy hands these out one by one, as the stream delivers them.
        for index in range(count):
            read.append(index)
            yield types.AppendRowsResponse(append_result={"offset": index})
        read.append("end")

    writer = Writer().script("append_rows", Scripted(answer))
    assert asyncio.run(eng._async_insert(writer, TABLE_ID, message_class, payload, 0)) is None
    assert names(writer) == ["write_stream_path", "append_rows"]
    assert writer.calls[0].args == ("p1", "sales", "people", "_default")
    assert read == list(range(count)) + ["end"]


@pytest.mark.parametrize("offset", [0, 7, None])
def test_the_default_stream_request_carries_no_offset(eng, message_class, payload, offset):
    # The service refuses any offset on the default stream: sent, it would
    # fail every write.
    writer = Writer()
    asyncio.run(eng._async_insert(writer, TABLE_ID, message_class, payload, offset))
    (request,) = writer.requests
    assert isinstance(request, types.AppendRowsRequest)
    assert "offset" not in request
    assert request.write_stream == DEFAULT_STREAM
    assert list(request.proto_rows.rows.serialized_rows) == payload
    assert decode_rows(request) == [{"name": "ada", "age": 36}, {"name": "bob", "age": 0}]


@pytest.mark.parametrize("offset", [0, 7])
def test_a_stream_of_its_own_gets_the_offset(eng, message_class, payload, offset):
    stream = "projects/p1/datasets/sales/tables/people/streams/s1"

    class OwnStream(eng):
        @classmethod
        def _get_write_stream(cls, writer, table_id):
            return stream

    writer = Writer()
    asyncio.run(OwnStream._async_insert(writer, TABLE_ID, message_class, payload, offset))
    (request,) = writer.requests
    assert "offset" in request and request.offset == offset and request.write_stream == stream


def test_the_request_is_made_from_a_mapping_in_order(eng, engine, monkeypatch, message_class,
                                                     payload):
    made = []
    real = engine.AppendRowsRequest

    def request(*args, **kwargs):
        made.append((args, kwargs))
        return real(*args, **kwargs)

    request.ProtoData = real.ProtoData
    monkeypatch.setattr(engine, "AppendRowsRequest", request)
    asyncio.run(eng._async_insert(Writer(), TABLE_ID, message_class, payload, 3))
    ((mapping,), kwargs) = made[-1]
    assert kwargs == {} and list(mapping) == ["write_stream", "proto_rows"]
    assert mapping["write_stream"] == DEFAULT_STREAM

    class OwnStream(eng):
        @classmethod
        def _get_write_stream(cls, writer, table_id):
            return "projects/p1/datasets/sales/tables/people/streams/s1"

    asyncio.run(OwnStream._async_insert(Writer(), TABLE_ID, message_class, payload, 3))
    ((mapping,), kwargs) = made[-1]
    assert kwargs == {} and list(mapping) == ["offset", "write_stream", "proto_rows"]
    assert mapping["offset"] == 3


def test_the_append_is_routed_and_not_retried_by_the_client(eng, message_class, payload):
    # As on the synchronous strategies: the service routes the stream by the
    # header, and the client's own retry would resend a consumed iterator.
    writer = Writer()
    asyncio.run(eng._async_insert(writer, TABLE_ID, message_class, payload, 0))
    (append,) = writer.calls_of("append_rows")
    assert append.kwargs == {"retry": None, "timeout": 60.0, "metadata": ROUTING}


def test_the_one_request_goes_as_a_plain_iterator(eng, message_class, payload):
    seen = []
    writer = Writer()
    real_append = writer.append_rows

    def append_rows(requests, **kwargs):
        seen.append(requests)
        return real_append(requests, **kwargs)

    writer.append_rows = append_rows
    asyncio.run(eng._async_insert(writer, TABLE_ID, message_class, payload, 0))
    (requests,) = seen
    assert hasattr(requests, "__next__") and not hasattr(requests, "__aiter__")
    assert len(writer.requests) == 1


def test_the_steps_go_through_the_calling_class(eng, make_engine, message_class):
    class Eng(make_engine(base=eng)):
        @classmethod
        def _get_write_stream(cls, writer, table_id):
            return f"{table_id}/mine"

        @classmethod
        def _get_proto_data(cls, message_class, payload):
            return super()._get_proto_data(message_class, payload[::-1])

    writer = Writer()
    asyncio.run(Eng._async_insert(writer, TABLE_ID, message_class, [b"a", b"b"], 0))
    (request,) = writer.requests
    assert request.write_stream == TABLE_ID + "/mine"
    assert list(request.proto_rows.rows.serialized_rows) == [b"b", b"a"]
    assert writer.calls_of("append_rows")[0].kwargs["metadata"] == (
        ("x-goog-request-params", f"write_stream={TABLE_ID}/mine"),)


def test_every_argument_is_needed_before_a_coroutine_exists(eng, message_class):
    writer = Writer()
    before = live_coroutines()
    with pytest.raises(TypeError):
        eng._async_insert(writer, TABLE_ID, message_class, [])
    with pytest.raises(TypeError):
        eng._async_insert(writer=writer, table_id=TABLE_ID, message_class=message_class,
                          offset=0)
    assert live_coroutines() == before and writer.calls == []
    by_name = eng._async_insert(writer=writer, table_id=TABLE_ID, message_class=message_class,
                                payload=[], offset=0)
    assert asyncio.run(by_name) is None


def test_the_coroutine_suspends_only_while_awaiting_the_client(eng, message_class):
    log = []
    ok = types.AppendRowsResponse()
    writer = stepping_writer(log, Responses([ok, ok], log))
    coro = eng._async_insert(writer, TABLE_ID, message_class, [b""], 0)
    # The first resumption names the stream, builds the request and calls
    # the client, then suspends in the awaited append; what that yields goes
    # up unchanged.
    assert coro.send(None) == "appending"
    assert names(writer) == ["write_stream_path", "append_rows"]
    assert coro.cr_await is not None and coro.cr_running is False
    # What the loop sends goes down to the awaited object.
    assert coro.send("a") == "reading"
    assert coro.send("b") == "reading"
    with pytest.raises(StopIteration) as stop:
        coro.send("c")
    assert stop.value.value is None
    assert [entry for entry in log if entry[0] == "sent"] == [
        ("sent", "a"), ("sent", "b"), ("sent", "c")]
    assert coro.cr_await is None


def test_several_coroutines_share_one_loop(eng, message_class):
    writer = Writer()
    real_append = writer.append_rows

    async def append_rows(requests, **kwargs):
        await asyncio.sleep(0)
        return await real_append(requests, **kwargs)

    writer.append_rows = append_rows

    async def main():
        return await asyncio.gather(*(
            eng._async_insert(writer, TABLE_ID, message_class, [bytes([n])], n)
            for n in range(3)))

    assert asyncio.run(main()) == [None, None, None]
    assert sorted(r.proto_rows.rows.serialized_rows[0] for r in writer.requests) == [
        bytes([n]) for n in range(3)]


# ------------------------------------------------------------ the responses

@pytest.mark.parametrize("responses, error_class, text", [
    ([response_error(3, "Input schema has more fields")], exceptions.InvalidArgument,
     "Input schema has more fields"),
    ([response_error(3, "DEFAULT stream does not accept offsets")], exceptions.InvalidArgument,
     "does not accept offsets"),
    ([response_error(5, "Table gone")], exceptions.NotFound, "Table gone"),
    ([types.AppendRowsResponse(row_errors=[{"index": 0, "message": "bad age"}])],
     exceptions.BadRequest, "row 0: bad age"),
    ([refused_rows((0, "bad age"))], exceptions.BadRequest, "row 0: bad age; Errors found"),
    # Every response is read, not only the first.
    ([types.AppendRowsResponse(), response_error(11, "Offset 7 beyond next expected 0")],
     exceptions.OutOfRange, "Offset 7"),
])
def test_an_error_reported_in_a_response_reaches_the_awaiter(eng, message_class, responses,
                                                             error_class, text):
    writer = Writer().script("append_rows", responses)
    with pytest.raises(error_class, match=text) as raised:
        asyncio.run(eng._async_insert(writer, TABLE_ID, message_class, [b""], 0))
    assert type(raised.value) is error_class
    assert raised.value.response is responses[-1]


def test_an_append_that_gets_no_answer_is_no_write(eng, message_class):
    writer = Writer().script("append_rows", [])
    with pytest.raises(exceptions.Unknown, match=f"append to {DEFAULT_STREAM} got no answer"):
        asyncio.run(eng._async_insert(writer, TABLE_ID, message_class, [b""], 0))


def test_a_response_without_error_is_success(eng, message_class):
    writer = Writer().script("append_rows", [types.AppendRowsResponse(
        append_result={"offset": 3}), types.AppendRowsResponse()])
    assert asyncio.run(eng._async_insert(writer, TABLE_ID, message_class, [], 0)) is None


# ------------------------------------------------------------ errors reach the awaiter

ERROR = LookupError("from the step")


def failing(where, engine, monkeypatch):
    """A writer and class for which the step `where` raises ERROR."""
    writer = Writer()
    cls = engine.BigqueryAsyncWriteEngine
    if where == "write_stream_path":
        writer.script("write_stream_path", ERROR)
    elif where == "_get_proto_data":
        def broken(cls, *args):
            raise ERROR

        cls = type("Eng", (cls,), {"_get_proto_data": classmethod(broken)})
    elif where == "request":
        def broken(*args, **kwargs):
            raise ERROR

        broken.ProtoData = types.AppendRowsRequest.ProtoData
        monkeypatch.setattr(engine, "AppendRowsRequest", broken)
    elif where == "append call":
        def append_rows(requests, **kwargs):
            raise ERROR

        writer.append_rows = append_rows
    elif where == "append await":
        writer.script("append_rows", ERROR)
    elif where in ("first response", "later response"):
        writer.script("append_rows", [ERROR] if where == "first response"
                      else [types.AppendRowsResponse(), ERROR])
    return writer, cls


@pytest.mark.parametrize("where, calls", [
    ("write_stream_path", ["write_stream_path"]),
    ("_get_proto_data", ["write_stream_path"]),
    ("request", ["write_stream_path"]),
    ("append call", ["write_stream_path"]),
    ("append await", ["write_stream_path", "append_rows"]),
    ("first response", ["write_stream_path", "append_rows"]),
    ("later response", ["write_stream_path", "append_rows"]),
])
def test_every_error_reaches_the_awaiter_unchanged(engine, monkeypatch, message_class, where,
                                                   calls):
    writer, cls = failing(where, engine, monkeypatch)
    with pytest.raises(LookupError) as raised:
        asyncio.run(cls._async_insert(writer, TABLE_ID, message_class, [b""], 0))
    assert raised.value is ERROR
    assert names(writer) == calls


def test_a_step_raising_stop_iteration_fails_as_in_any_coroutine(eng, message_class):
    # Left as it is, it would read as the coroutine's return to the loop.
    stop = StopIteration("odd")
    writer = Writer().script("write_stream_path", stop)
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as raised:
        asyncio.run(eng._async_insert(writer, TABLE_ID, message_class, [], 0))
    assert raised.value.__cause__ is stop


class NoAnext:
    def __aiter__(self):
        return 5


class BadAnext:
    def __aiter__(self):
        return self

    def __anext__(self):
        return 5


async def ready(value):
    return value


@pytest.mark.parametrize("awaited", [
    pytest.param(lambda: 5, id="not awaitable"),
    pytest.param(lambda: ready(5), id="not async-iterable"),
    pytest.param(lambda: ready(NoAnext()), id="no __anext__"),
    pytest.param(lambda: ready(BadAnext()), id="__anext__ not awaitable"),
])
def test_what_cannot_be_awaited_or_iterated_fails_as_in_python(eng, message_class, awaited):
    async def reference():
        async for _ in await awaited():
            pass

    with pytest.raises(TypeError) as expected:
        asyncio.run(reference())
    writer = Writer()
    writer.append_rows = lambda requests, **kwargs: awaited()
    with pytest.raises(TypeError) as raised:
        asyncio.run(eng._async_insert(writer, TABLE_ID, message_class, [], 0))
    assert str(raised.value) == str(expected.value)
    assert type(raised.value.__cause__) is type(expected.value.__cause__)


class Fickle:
    """Responses whose class loses __anext__ after the first item."""

    def __init__(self, log):
        self.log = log

    def __aiter__(self):
        return self

    def __anext__(self):
        self.__class__ = NoAnext
        return Step("reading", types.AppendRowsResponse(), self.log)


def test_anext_is_looked_up_at_every_response(eng, message_class):
    # `async for` finds __anext__ again for every item; a class that lost it
    # is a TypeError, not a call through an empty slot.
    log = []
    coro = eng._async_insert(stepping_writer(log, Fickle(log)), TABLE_ID, message_class, [], 0)
    assert [coro.send(None), coro.send(None)] == ["appending", "reading"]
    with pytest.raises(TypeError, match="requires an iterator with __anext__ method, got NoAnext"):
        coro.send(None)


# ------------------------------------------------------------ send, throw, close

@pytest.fixture
def runner(eng, message_class):
    """A coroutine on a stepping writer, and the writer's log."""

    def make(responses=(), **step):
        log = []
        writer = stepping_writer(log, Responses(responses, log), **step)
        return eng._async_insert(writer, TABLE_ID, message_class, [b""], 0), writer, log

    return make


def test_before_the_start_only_none_can_be_sent(runner):
    coro, writer, _ = runner()
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send("early")
    assert writer.calls == []
    assert coro.send(None) == "appending"
    coro.close()


def test_closing_before_the_start_writes_nothing(runner):
    coro, writer, log = runner()
    assert coro.close() is None and coro.close() is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
    assert writer.calls == [] and log == []


def test_throwing_before_the_start_raises_there_and_ends(runner):
    coro, writer, _ = runner()
    error = KeyError("early")
    with pytest.raises(KeyError) as raised:
        coro.throw(error)
    assert raised.value is error and writer.calls == []
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


@pytest.mark.parametrize("catch, outcome", [
    (None, "raises"),         # the awaited object lets it through: the coroutine ends with it
    ("return", "carries on"),  # it gives its value: the coroutine goes on to the responses
    ("yield", "suspends"),    # it yields again: throw answers what it yielded
])
def test_a_throw_goes_to_the_awaited_object(runner, catch, outcome):
    coro, writer, log = runner([types.AppendRowsResponse()], catch=catch)
    assert coro.send(None) == "appending"
    error = KeyError("thrown")
    if outcome == "raises":
        with pytest.raises(KeyError) as raised:
            coro.throw(error)
        assert raised.value is error
        with pytest.raises(RuntimeError, match="cannot reuse"):
            coro.send(None)
    elif outcome == "carries on":
        assert coro.throw(error) == "reading"
        with pytest.raises(StopIteration):
            coro.send(None)
    else:
        assert coro.throw(KeyError, error) == "appending"
        assert coro.send(None) == "reading"
        coro.close()
    assert ("thrown", error) in log
    assert names(writer) == ["write_stream_path", "append_rows"]


def test_a_throw_with_bad_arguments_leaves_the_coroutine_as_it_was(runner):
    coro, _, log = runner()
    assert coro.send(None) == "appending"
    with pytest.raises(TypeError):
        coro.throw(5)
    with pytest.raises(TypeError):
        coro.throw(KeyError("a"), KeyError("b"))
    assert not [entry for entry in log if entry[0] == "thrown"]
    coro.close()


def test_a_refused_close_by_throw_keeps_what_it_awaits(runner):
    # A traceback that cannot be raised is refused before the awaited object
    # is closed; the coroutine then goes on (it used to send into nothing).
    coro, _, log = runner([types.AppendRowsResponse()])
    assert coro.send(None) == "appending"
    with pytest.raises(TypeError, match="traceback object"):
        coro.throw(GeneratorExit, None, 5)
    assert ("left", "appending") not in log
    assert coro.send(None) == "reading"
    with pytest.raises(StopIteration):
        coro.send(None)


@pytest.mark.parametrize("how", ["close", "throw GeneratorExit"])
def test_closing_a_suspended_coroutine_closes_what_it_awaits(runner, how):
    coro, writer, log = runner([types.AppendRowsResponse()])
    assert coro.send(None) == "appending"
    if how == "close":
        assert coro.close() is None
    else:
        with pytest.raises(GeneratorExit):
            coro.throw(GeneratorExit)
    assert log[-1] == ("left", "appending")
    assert coro.cr_await is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
    assert names(writer) == ["write_stream_path", "append_rows"]


class Stubborn:
    """An awaitable whose iterator yields forever and refuses to close."""

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "stubborn"

    def close(self):
        raise OSError("will not close")


def test_a_failing_close_of_the_awaited_object_reaches_the_caller(eng, message_class):
    writer = Writer()
    writer.append_rows = lambda requests, **kwargs: Stubborn()
    coro = eng._async_insert(writer, TABLE_ID, message_class, [], 0)
    assert coro.send(None) == "stubborn"
    with pytest.raises(OSError, match="will not close"):
        coro.close()
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


@pytest.mark.parametrize("sent", [None, "early"])
def test_a_coroutine_cannot_be_resumed_while_it_runs(eng, message_class, sent):
    # Running comes first, also in the steps before the first suspension.
    writer = Writer()
    coro = None

    def write_stream_path(*args):
        coro.send(sent)

    writer.write_stream_path = write_stream_path
    coro = eng._async_insert(writer, TABLE_ID, message_class, [], 0)
    with pytest.raises(ValueError, match="coroutine already executing"):
        coro.send(None)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_a_suspended_coroutine_has_one_awaiter(runner):
    coro, _, log = runner([types.AppendRowsResponse()])

    async def awaiter():
        return await coro

    first, second = awaiter(), awaiter()
    assert first.send(None) == "appending"
    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        second.send(None)
    assert log == []  # the second awaiter drove nothing
    assert first.send(None) == "reading"
    with pytest.raises(StopIteration):
        first.send(None)


def test_an_awaited_coroutine_cannot_be_awaited_again(eng, message_class):
    coro = eng._async_insert(Writer(), TABLE_ID, message_class, [], 0)
    assert asyncio.run(coro) is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        asyncio.run(coro)


def test_cancelling_the_awaiting_task_unwinds_the_append(eng, message_class):
    log = []

    async def hang(requests, **kwargs):
        try:
            await asyncio.Event().wait()
        finally:
            log.append("unwound")

    writer = Writer()
    writer.append_rows = hang

    async def main():
        task = asyncio.ensure_future(eng._async_insert(writer, TABLE_ID, message_class, [], 0))
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    task = asyncio.run(main())
    assert task.cancelled() and log == ["unwound"]


# ------------------------------------------------------------ collection

@pytest.fixture
def quiet():
    """Fails the test on any warning or unraisable error while collecting."""
    unraisable = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = unraisable.append
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield
        gc.collect()
    sys.unraisablehook = old_hook
    assert unraisable == []


class Rows(list):
    """A payload that can be watched for its release."""


NEVER_AWAITED = "coroutine 'BigqueryAsyncWriteEngine._async_insert' was never awaited"


def test_a_never_awaited_coroutine_in_a_cycle_is_collected_with_a_warning(eng, message_class):
    writer = Writer()
    payload = Rows([b""])
    coro = eng._async_insert(writer, TABLE_ID, message_class, payload, 0)
    writer.keep = coro  # coroutine -> writer -> coroutine
    watched = [weakref.ref(writer), weakref.ref(payload)]
    assert writer.calls == []
    del writer, payload, coro
    with pytest.warns(RuntimeWarning) as caught:
        gc.collect()
    assert [str(w.message) for w in caught] == [NEVER_AWAITED]
    assert [ref() for ref in watched] == [None, None]


def test_a_forgotten_await_warns_as_the_interpreters_own_coroutines_do(eng, message_class):
    async def _async_insert():
        pass

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        eng._async_insert(Writer(), TABLE_ID, message_class, [b""], 0)
        _async_insert()
        gc.collect()
    own, native = caught
    assert own.category is native.category is RuntimeWarning
    assert str(own.message) == NEVER_AWAITED
    assert str(native.message).replace(_async_insert.__qualname__,
                                       "BigqueryAsyncWriteEngine._async_insert") == NEVER_AWAITED


def test_a_warning_that_raises_is_reported_as_unraisable(eng, message_class):
    unraisable = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = unraisable.append
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            eng._async_insert(Writer(), TABLE_ID, message_class, [b""], 0)
            gc.collect()
    finally:
        sys.unraisablehook = old_hook
    (report,) = unraisable
    assert report.exc_type is RuntimeWarning and str(report.exc_value) == NEVER_AWAITED


@pytest.mark.parametrize("use", [
    lambda coro: asyncio.run(coro),
    lambda coro: coro.close(),
    lambda coro: pytest.raises(LookupError, coro.throw, LookupError("thrown")),
], ids=["awaited", "closed", "thrown_into"])
def test_a_coroutine_that_was_started_or_closed_drops_quietly(eng, message_class, quiet, use):
    coro = eng._async_insert(Writer(), TABLE_ID, message_class, [b""], 0)
    use(coro)
    del coro


def test_a_suspended_coroutine_dropped_is_closed(runner, quiet):
    coro, writer, log = runner()
    assert coro.send(None) == "appending"
    writer.keep = coro
    watched = weakref.ref(writer)
    del coro, writer
    gc.collect()
    assert watched() is None
    assert log[-1] == ("left", "appending")


def test_a_finished_coroutine_lets_go_of_its_arguments(eng, message_class, quiet):
    payload = Rows([b""])
    watched = weakref.ref(payload)
    coro = eng._async_insert(Writer(), TABLE_ID, message_class, payload, 0)
    del payload
    assert watched() is not None
    asyncio.run(coro)
    assert watched() is None  # while the coroutine object itself lives on
    assert coro.cr_await is None


def test_a_coroutine_takes_weak_references(eng, message_class):
    coro = eng._async_insert(Writer(), TABLE_ID, message_class, [b""], 0)
    called = []
    ref = weakref.ref(coro, called.append)
    assert ref() is coro
    asyncio.run(coro)
    del coro
    gc.collect()
    assert ref() is None and called == [ref]


# A `throw` attribute whose look-up resumes the coroutine: the coroutine is
# running meanwhile, so the resumption is refused and the coroutine still
# has its steps when the throw goes on. In a child: it used to run the
# coroutine to its end there, and the throw then went on into freed steps.
RESUMED_BY_THROW_LOOKUP = subproc.Snippet("""
    import qem_fields as qf
    from qem_engine import Document

    from google.cloud.bigquery_storage_v1 import types

    from harness.spies import SpyAsyncWriter
    from qem_engine_bigquery.engine import BigqueryAsyncWriteEngine
    from qem_engine_bigquery.proto import DocToProto


    class Person(Document):
        name = qf.StringField()


    class Answered:
        # one successful answer, then the end of the stream
        def __init__(self):
            self.answers = [types.AppendRowsResponse()]

        def __aiter__(self):
            return self

        async def __anext__(self):
            if not self.answers:
                raise StopAsyncIteration
            return self.answers.pop()


    coro = None
    seen = []


    class Sneaky:
        # Awaited by the coroutine: yields once, then gives the responses.
        def __await__(self):
            return self

        def __iter__(self):
            return self

        def __next__(self):
            if not seen:
                seen.append("yielded")
                return "yielded"
            raise StopIteration(Answered())

        @property
        def throw(self):
            try:
                coro.send(None)
            except BaseException as error:
                seen.append(f"{type(error).__name__}: {error}")

            def throw(*args):
                # the awaited call ends, answering the responses
                raise StopIteration(Answered())
            return throw


    def run():
        global coro
        writer = SpyAsyncWriter()
        writer.append_rows = lambda requests, **kwargs: Sneaky()
        coro = BigqueryAsyncWriteEngine._async_insert(
            writer, "p.d.t", DocToProto.get_proto(Person), [], 0)
        coro.send(None)
        try:
            coro.throw(KeyError("thrown"))
        except BaseException as error:
            seen.append(f"throw: {type(error).__name__}")
        return seen
""")


def test_a_throw_whose_look_up_resumes_the_coroutine_is_refused_there():
    assert RESUMED_BY_THROW_LOOKUP.result == [
        "yielded", "ValueError: coroutine already executing", "throw: StopIteration"]


# ------------------------------------------------------------ the class

def test_the_async_class_defines_its_stream_and_coroutine(engine):
    cls = engine.BigqueryAsyncWriteEngine
    body = [n for n in vars(cls) if n not in ("__module__", "__doc__", "__qualname__", "_database")]
    assert body == ["engine_writer", "_get_write_stream", "_async_insert"]
    for name in body[1:]:
        assert isinstance(vars(cls)[name], classmethod)
    # It keeps the base's empty hook: create and replicate write nothing here.
    assert cls._write_insert.__func__ is engine.BigqueryEngine._write_insert.__func__


def test_the_async_class_names_the_default_stream_locally(eng):
    writer = Writer()
    assert eng._get_write_stream(writer, TABLE_ID) == DEFAULT_STREAM
    assert eng._get_write_stream(writer=writer, table_id=TABLE_ID) == DEFAULT_STREAM
    assert [(c.name, c.args) for c in writer.calls] == [
        ("write_stream_path", ("p1", "sales", "people", "_default"))] * 2
