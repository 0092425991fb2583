"""The value converters of ``encoders`` and ``decoders``."""

from __future__ import annotations

import datetime

import pytest

import qem_fields as qf

from harness import subproc


@pytest.fixture(scope="module")
def encoders(engine):
    return engine.BigqueryEngine.encoders


@pytest.mark.parametrize("seconds, micros", [
    (1.5, 1_500_000),
    (1.000001, 1_000_000),  # the float product lies just below 1000001: truncated
    (-1.5, -1_500_000),
    (-1.000001, -1_000_000),  # toward zero, not toward minus infinity
    (2, 2_000_000),
    (10**20 + 1, (10**20 + 1) * 10**6),  # an int stays exact
    (True, 1_000_000),
])
def test_timestamp_encoder_truncates_toward_zero(encoders, seconds, micros):
    result = encoders[qf.TimestampField](seconds)
    assert result == micros and type(result) is int


@pytest.mark.parametrize("seconds, text", [
    (0, "1970-01-01 00:00:00.000000"),
    (1.5, "1970-01-01 00:00:01.500000"),
    (-1, "1969-12-31 23:59:59.000000"),
    (-0.25, "1969-12-31 23:59:59.750000"),
    (86400 * 365 + 3661.25, "1971-01-01 01:01:01.250000"),
    # microsecond ties go to the even neighbour
    (0.0000005, "1970-01-01 00:00:00.000000"),
    (0.0000015, "1970-01-01 00:00:00.000002"),
    (0.0000025, "1970-01-01 00:00:00.000002"),
    # the year in four digits, also before 1000 (datetime.min is a common sentinel)
    (-62135596800, "0001-01-01 00:00:00.000000"),
    (-62135596800 + 0.5, "0001-01-01 00:00:00.500000"),
    (-61838510400, "0010-06-01 12:00:00.000000"),
    (-30610224001, "0999-12-31 23:59:59.000000"),
    (253402300799, "9999-12-31 23:59:59.000000"),
])
def test_datetime_encoder_is_utc_text(encoders, seconds, text):
    assert encoders[qf.DateTimeField](seconds) == text


@pytest.mark.parametrize("seconds, text", [
    (3661.25, "01:01:01.250000"),
    (3661.25 + 86400, "01:01:01.250000"),  # the date is dropped
    (-1, "23:59:59.000000"),
    (0.0000025, "00:00:00.000002"),
    (-62135596800 + 3661.25, "01:01:01.250000"),  # on the first day of year 1
])
def test_time_encoder_is_utc_time_of_day(encoders, seconds, text):
    assert encoders[qf.TimeField](seconds) == text


LOCAL_TIME_ZONE = subproc.Snippet("""
    import os, time

    def run():
        saved = os.environ.get("TZ")
        os.environ["TZ"] = "Asia/Kolkata"
        time.tzset()
        try:
            import qem_fields as qf
            from qem_engine_bigquery.engine import BigqueryEngine as E
            return [E.encoders[qf.DateTimeField](0), E.encoders[qf.TimeField](0)]
        finally:
            if saved is None:
                del os.environ["TZ"]
            else:
                os.environ["TZ"] = saved
            time.tzset()
""")


def test_converters_ignore_the_local_time_zone():
    # Asked in a child whose zone is set before the engine is imported.
    assert LOCAL_TIME_ZONE.result == ["1970-01-01 00:00:00.000000", "00:00:00.000000"]


def test_timestamp_decoder_gives_float_seconds(engine):
    decode = engine.BigqueryEngine.decoders[qf.TimestampField]
    assert decode(1_500_000) == 1.5 and type(decode(2_000_000)) is float
    now = 1_717_171_717_123_456
    assert f"{decode(now):.6f}" == "1717171717.123456"


def test_converters_are_plain_functions_of_one_argument(engine):
    cls = engine.BigqueryEngine
    converters = list(cls.encoders.values()) + list(cls.decoders.values())
    assert len(converters) == 4 and len({id(c) for c in converters}) == 4
    for convert in converters:
        convert(1)  # no class, no instance: the value alone
        with pytest.raises(TypeError):
            convert()
        with pytest.raises(TypeError):
            convert(1, 2)


def test_only_the_listed_field_classes_have_converters(engine):
    with pytest.raises(KeyError):
        engine.BigqueryEngine.encoders[qf.DateField]
    with pytest.raises(KeyError):
        engine.BigqueryEngine.decoders[qf.DateTimeField]


def test_date_conversion_out_of_range_is_the_hosts_error(encoders):
    with pytest.raises(OverflowError):
        encoders[qf.DateTimeField](10.0**12)


def test_date_time_converters_follow_the_module_names(engine, encoders, monkeypatch):
    # The module's datetime and timedelta are read at call time.
    class Shifted(datetime.timedelta):
        def __new__(cls, seconds=0):
            return datetime.timedelta.__new__(cls, seconds=seconds + 60)

    monkeypatch.setattr(engine, "timedelta", Shifted)
    assert encoders[qf.DateTimeField](0) == "1970-01-01 00:01:00.000000"
    assert encoders[qf.TimeField](0) == "00:01:00.000000"
