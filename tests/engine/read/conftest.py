"""Fixtures of the read-side tests."""

from __future__ import annotations

import pytest

from harness.spies import SpyQueryClient, SpyWriter
from read_support import QueryJob


@pytest.fixture
def reader(make_engine):
    """``reader(rows=(), job=None, base=None, **attrs)`` gives a fresh engine
    class and its query spy. The pair sits under the "reads" slot that the
    read-side documents name; the spy answers ``query`` with ``job``, by
    default a job over ``rows``."""

    def make(rows=(), job=None, base=None, **attrs):
        eng = make_engine(base=base, name="ReadEngine", **attrs)
        spy = SpyQueryClient()
        spy.script("query", QueryJob(rows) if job is None else job)
        eng._database["reads"] = (spy, SpyWriter())
        return eng, spy

    return make
