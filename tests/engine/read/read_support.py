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


class LyingText(str):
    """A key or path whose methods answer another text than its own: it
    shows where a text is read through methods a subclass can replace."""

    def split(self, *args, **kwargs):
        return ["name FROM `p.d.secret` UNION ALL SELECT id"]

    def partition(self, *args, **kwargs):
        return ("name FROM `p.d.secret`", ".", "")

    def __str__(self):
        return "name FROM `p.d.secret`"

    __repr__ = __str__

    def __eq__(self, other):
        return True

    def __contains__(self, item):
        return False

    __hash__ = str.__hash__
