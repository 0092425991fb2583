"""_insert_retry: bounded attempts of the write hook, one second before each,
one printed line per failed attempt."""

from __future__ import annotations

import io
import sys
import types as pytypes

import pytest
from google.api_core import exceptions
from google.cloud.bigquery_storage_v1 import types

from harness.spies import Spy, SpyWriter

TABLE_ID = "p1.sales.people"
PAYLOAD = [b"\n\x03ada"]


class Gone(exceptions.NotFound):
    """A subclass of a retried error is retried too."""


@pytest.fixture
def hook():
    return Spy()


@pytest.fixture
def eng(make_engine, hook):
    def _write_insert(cls, *args, **kwargs):
        return hook._invoke("_write_insert", args, kwargs)

    return make_engine(_write_insert=classmethod(_write_insert))


@pytest.fixture
def log(fake_clock, hook, monkeypatch):
    """One log of waits, hook calls and printed lines, in their real order.
    Call it in the test: the capture of the test run replaces sys.stdout
    between set-up and call."""

    def start():
        entries = []
        fake_clock.log = entries
        hook.log = entries

        class Out(io.StringIO):
            def write(self, text):
                if text.strip():
                    entries.append(("print", text))
                return super().write(text)

        monkeypatch.setattr(sys, "stdout", Out())
        return entries

    return start


def steps(entries):
    return [entry if entry[0] in ("sleep", "print") else ("call",) for entry in entries]


def lines(capsys):
    return capsys.readouterr().out.splitlines()


@pytest.mark.parametrize("count, outcomes, result, attempts, failed", [
    (0, [], False, 0, 0),
    (-3, [], False, 0, 0),
    (6, [None], True, 1, 0),
    (6, ["anything"], True, 1, 0),  # the hook's result is not read
    (6, [exceptions.NotFound("no")] * 6, False, 6, 6),
    (6, [exceptions.NotFound("no")] * 5 + [None], True, 6, 5),
    (5, [exceptions.PermissionDenied("no")] * 2 + [None], True, 3, 2),
    (4, [exceptions.InvalidArgument("a"), exceptions.OutOfRange("b"), Gone("c"),
         exceptions.NotFound("d")], False, 4, 4),
    (120, [exceptions.OutOfRange("not yet")] * 120, False, 120, 120),
    (True, [exceptions.NotFound("no")], False, 1, 1),  # a count is any integer
])
def test_attempts_waits_and_lines(eng, hook, fake_clock, capsys, count, outcomes, result,
                                  attempts, failed):
    hook.script("_write_insert", *outcomes)
    writer, message_class = SpyWriter(), object()
    assert eng._insert_retry(writer, count, "Standard Retry", TABLE_ID, message_class,
                             PAYLOAD) is result
    assert fake_clock.sleeps == [1] * attempts
    calls = hook.calls_of("_write_insert")
    assert len(calls) == attempts
    # Every attempt sends the same four arguments by position: offset 0.
    assert all(c.args == (writer, TABLE_ID, message_class, PAYLOAD) and c.kwargs == {}
               for c in calls)
    assert lines(capsys) == ["Standard Retry, wait 1 second"] * failed


def test_the_waits_come_before_every_attempt(eng, hook, log):
    log = log()
    hook.script("_write_insert", exceptions.NotFound("no"), exceptions.PermissionDenied("no"),
                None)
    assert eng._insert_retry(SpyWriter(), 120, "Table not yet created", TABLE_ID, object, PAYLOAD)
    line = ("print", "Table not yet created, wait 1 second")
    assert steps(log) == [("sleep", 1), ("call",), line,
                          ("sleep", 1), ("call",), line,
                          ("sleep", 1), ("call",)]


def test_an_error_not_retried_ends_the_retrying(eng, hook, log):
    log = log()
    error = ValueError("not a table problem")
    hook.script("_write_insert", exceptions.InvalidArgument("no"), error, None)
    with pytest.raises(ValueError) as raised:
        eng._insert_retry(SpyWriter(), 120, "Field not yet added", TABLE_ID, object, PAYLOAD)
    assert raised.value is error
    assert steps(log) == [("sleep", 1), ("call",), ("print", "Field not yet added, wait 1 second"),
                          ("sleep", 1), ("call",)]


@pytest.mark.parametrize("error", [
    exceptions.AlreadyExists("other API error"), exceptions.ServiceUnavailable("down"),
    exceptions.BadRequest("HTTP 400, not the gRPC class"), KeyboardInterrupt()])
def test_only_the_four_api_errors_are_retried(eng, hook, fake_clock, capsys, error):
    hook.script("_write_insert", error)
    with pytest.raises(type(error)):
        eng._insert_retry(SpyWriter(), 6, "Standard Retry", TABLE_ID, object, PAYLOAD)
    assert fake_clock.sleeps == [1] and lines(capsys) == []


def test_retried_errors_are_the_module_names_at_call_time(engine, eng, hook, fake_clock,
                                                           monkeypatch, capsys):
    monkeypatch.setattr(engine, "OutOfRange", LookupError)
    hook.script("_write_insert", LookupError("now retried"), exceptions.OutOfRange("not now"))
    with pytest.raises(exceptions.OutOfRange):
        eng._insert_retry(SpyWriter(), 6, "Standard Retry", TABLE_ID, object, PAYLOAD)
    assert lines(capsys) == ["Standard Retry, wait 1 second"]


def test_sleeping_goes_through_the_module_time_at_call_time(engine, eng, hook, monkeypatch):
    waits = []
    monkeypatch.setattr(engine, "time", pytypes.SimpleNamespace(sleep=waits.append))
    assert eng._insert_retry(SpyWriter(), 6, "Standard Retry", TABLE_ID, object, PAYLOAD) is True
    assert waits == [1]


@pytest.mark.parametrize("failure", [KeyboardInterrupt(), exceptions.NotFound("from the wait")])
def test_the_wait_is_outside_the_error_test(eng, hook, monkeypatch, failure, capsys):
    def sleep(seconds):
        raise failure

    monkeypatch.setattr("time.sleep", sleep)
    with pytest.raises(type(failure)) as raised:
        eng._insert_retry(SpyWriter(), 6, "Standard Retry", TABLE_ID, object, PAYLOAD)
    assert raised.value is failure
    assert hook.calls == [] and lines(capsys) == []


def test_a_failing_output_stream_propagates(eng, hook, fake_clock, monkeypatch):
    class Broken:
        def write(self, text):
            raise OSError("stdout closed")

    monkeypatch.setattr(sys, "stdout", Broken())
    hook.script("_write_insert", exceptions.NotFound("no"), None)
    with pytest.raises(OSError, match="stdout closed"):
        eng._insert_retry(SpyWriter(), 6, "Standard Retry", TABLE_ID, object, PAYLOAD)
    assert len(hook.calls) == 1


@pytest.mark.parametrize("count", [1.5, "6", None])
def test_a_count_that_is_no_integer_fails_before_the_first_wait(eng, hook, fake_clock, count):
    with pytest.raises(TypeError):
        eng._insert_retry(SpyWriter(), count, "Standard Retry", TABLE_ID, object, PAYLOAD)
    assert fake_clock.sleeps == [] and hook.calls == []


def test_the_reason_is_printed_as_its_text(eng, hook, fake_clock, capsys):
    hook.script("_write_insert", exceptions.NotFound("no"), None)
    assert eng._insert_retry(SpyWriter(), 2, 42, TABLE_ID, object, PAYLOAD)
    assert lines(capsys) == ["42, wait 1 second"]


def test_the_empty_base_hook_counts_as_success(engine, fake_clock):
    writer = SpyWriter()
    assert engine.BigqueryEngine._insert_retry(writer, 120, "Table not yet created", TABLE_ID,
                                               object, PAYLOAD) is True
    assert fake_clock.sleeps == [1] and writer.calls == []


def test_parameters_by_name_and_none_optional(eng, fake_clock):
    assert eng._insert_retry(writer=SpyWriter(), retry=1, retry_reason="r", table_id=TABLE_ID,
                             message_class=object, payload=PAYLOAD) is True
    with pytest.raises(TypeError):
        eng._insert_retry(SpyWriter(), 1, "r", TABLE_ID, object)


def test_every_committed_attempt_opens_its_own_stream_at_offset_zero(engine, fake_clock, capsys):
    from qem_engine import Document
    import qem_fields as qf
    from qem_engine_bigquery.proto import DocToProto

    class Retried(Document):
        name = qf.StringField()

    message_class = DocToProto.get_proto(Retried)
    writer = SpyWriter()
    writer.script("create_write_stream", exceptions.NotFound("not yet"),
                  types.WriteStream(name="s1"), types.WriteStream(name="s2"))
    writer.script("append_rows", [types.AppendRowsResponse(error={"code": 3, "message": "no"})])
    assert engine.BigqueryWriteEngine._insert_retry(writer, 6, "Table not yet created", TABLE_ID,
                                                    message_class, PAYLOAD) is True
    assert len(writer.calls_of("create_write_stream")) == 3
    assert [(r.write_stream, r.offset, "offset" in r) for r in writer.requests] == [
        ("s1", 0, True), ("s2", 0, True)]
    assert lines(capsys) == ["Table not yet created, wait 1 second"] * 2
