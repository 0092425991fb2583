"""Fixtures of the read-side tests."""

from __future__ import annotations

import pytest

from harness.spies import Spy
from read_support import QueryJob


@pytest.fixture
def reader(make_engine):
    """``reader(rows=(), base=None, **attrs)`` gives a fresh engine class and
    its query spy. The pair sits under the "reads" slot that the read-side
    documents name; the spy answers ``query`` with a job over ``rows``."""

    def make(rows=(), base=None, **attrs):
        eng = make_engine(base=base, name="ReadEngine", **attrs)
        spy = Spy()
        spy.script("query", QueryJob(rows))
        eng._database["reads"] = (spy, Spy())
        return eng, spy

    return make
