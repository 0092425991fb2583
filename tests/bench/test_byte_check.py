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
    for engine in (BigqueryStreamEngine, BigqueryWriteEngine):
        monkeypatch.setattr(engine, "_database", {})
    return importlib.import_module("write_overhead")


@pytest.fixture
def spy(bench):
    writer = bench.SpyWriter()
    bench.install(writer)
    return writer


def test_engine_sends_the_hand_written_bytes(bench, spy):
    lines = bench.byte_check(spy, bench.HandWritten(spy),
                             {"engine": bench.engine_contender(BigqueryStreamEngine)},
                             bench.documents(7))
    assert lines[:2] == ["engine create rows: same bytes (7 rows)",
                         "engine replicate rows: same bytes (7 rows, insert stamps taken from "
                         "its own rows)"]


def test_a_different_row_type_fails_the_check(bench, spy):
    # FloatField declared as a 32-bit float: other bytes for every row.
    with pytest.raises(bench.ByteCheckFailed, match="create rows: DIFFERENT BYTES.*"
                                                    "replicate rows: DIFFERENT BYTES"):
        bench.byte_check(spy, bench.HandWritten(spy, value_type=FLOAT),
                         {"engine": bench.engine_contender(BigqueryStreamEngine)},
                         bench.documents(3))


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
    assert "check FAILED" in capsys.readouterr().err
