"""The write benchmark's byte check: the engine and the hand-written code
it is timed against send the same bytes, and a difference stops the
benchmark before it times anything. Nothing here is timed."""

from __future__ import annotations

import importlib
from pathlib import Path

import pytest
from google.protobuf import descriptor_pb2

from qem_engine_bigquery.engine import BigqueryStreamEngine, BigqueryWriteEngine

BENCH = Path(__file__).resolve().parents[2] / "bench"
FLOAT = descriptor_pb2.FieldDescriptorProto.TYPE_FLOAT


@pytest.fixture
def bench(monkeypatch):
    monkeypatch.syspath_prepend(str(BENCH))
    # The benchmark stores its connection pairs on the engine classes.
    module = importlib.import_module("write_overhead")
    for engine in (BigqueryStreamEngine, BigqueryWriteEngine, module.TranscribedStreamEngine,
                   module.TranscribedWriteEngine):
        monkeypatch.setattr(engine, "_database", {})
    return module


@pytest.fixture
def spy(bench):
    writer = bench.SpyWriter()
    bench.install(writer)
    return writer


@pytest.fixture
def loopback(bench):
    service = bench.ChildService()
    writer = bench.write_client(service.address)
    bench.install(writer)
    yield service, writer
    writer.transport.close()
    service.close()


@pytest.mark.parametrize("road", ["spy", "loopback"])
def test_every_contender_sends_the_hand_written_bytes(bench, request, road):
    if road == "spy":
        capture = writer = request.getfixturevalue("spy")
    else:
        capture, writer = request.getfixturevalue("loopback")
    lines = bench.check_contenders(capture, bench.HandWritten(writer), docs=7)
    assert [line for line in lines if "create rows" in line] == [
        f"{name} create rows: same bytes (7 rows)" for name in
        ("BigqueryStreamEngine", "stream transcription", "BigqueryWriteEngine",
         "write transcription")]
    assert "stream transcription: the rest of its requests the same as BigqueryStreamEngine's" \
        in lines
    assert "write transcription: the rest of its requests the same as BigqueryWriteEngine's" \
        in lines


def test_a_different_row_type_fails_the_check(bench, spy):
    # FloatField declared as a 32-bit float: other bytes for every row.
    with pytest.raises(bench.ByteCheckFailed, match="create rows: DIFFERENT BYTES.*"
                                                    "replicate rows: DIFFERENT BYTES"):
        bench.check_contenders(spy, bench.HandWritten(spy, value_type=FLOAT), docs=3)


def test_a_transcription_that_sends_other_requests_fails_the_check(bench, spy, monkeypatch):
    # The rows are the same; the stream they are sent to is not the engine's.
    other_stream = classmethod(
        lambda cls, writer, table_id: writer.write_stream_path("p", "d", "t", "_default"))
    monkeypatch.setattr(bench.TranscribedStreamEngine, "_get_write_stream", other_stream)
    with pytest.raises(bench.ByteCheckFailed,
                       match="stream transcription: its requests differ from "
                             "BigqueryStreamEngine's besides the rows"):
        bench.check_contenders(spy, bench.HandWritten(spy), docs=3)


def test_a_failed_check_stops_the_benchmark_before_any_timing(bench, monkeypatch, capsys):
    for key in ("GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_CLOUD_PROJECT", "NO_GCE_CHECK"):
        monkeypatch.setenv(key, "restored after the test")
    real = bench.HandWritten
    monkeypatch.setattr(bench, "HandWritten", lambda writer: real(writer, value_type=FLOAT))

    def timed(*args, **kwargs):
        raise AssertionError("a round was timed after a failed byte check")

    monkeypatch.setattr(bench, "interleaved", timed)
    with pytest.raises(SystemExit) as stopped:
        bench.main(["--quick"])
    assert stopped.value.code == 1
    assert "check (loopback) FAILED: BigqueryStreamEngine create rows: DIFFERENT BYTES" \
        in capsys.readouterr().err
