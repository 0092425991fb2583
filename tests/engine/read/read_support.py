"""Helpers of the read-side tests."""

from __future__ import annotations

from harness.spies import SpyJob


class QueryJob(SpyJob):
    """A query job that iterates like the client's own: over ``result()``."""

    def __iter__(self):
        return iter(self.result())


def statement(spy):
    """The one statement a scan sent: the only argument of one query call."""
    (call,) = spy.calls_of("query")
    assert call.kwargs == {} and len(call.args) == 1
    return call.args[0]
