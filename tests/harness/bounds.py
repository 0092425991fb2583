"""What the bounds of a write's calls look like to the client that gets
them."""

from __future__ import annotations

from google.cloud import bigquery


def table_call_bounded(call, timeout=60.0):
    """A query-client call of a write's recovery: its deadline is the
    timeout, and the client's own retry (same errors repeated) gives up
    within it."""
    retry = call.kwargs.get("retry")
    return (call.kwargs.get("timeout") == timeout and retry is not None
            and retry.timeout == timeout
            and retry._predicate is bigquery.DEFAULT_RETRY._predicate)


def without_bounds(call):
    """The call's keyword arguments other than its bounds."""
    return {k: v for k, v in call.kwargs.items() if k not in ("retry", "timeout")}
