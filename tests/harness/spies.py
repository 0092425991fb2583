"""Spy stand-ins for the Google clients.

A spy records every method call (name, positional and keyword arguments) in
order and answers from a script: per method name a queue of outcomes, each a
value to return, an exception to raise, or a callable that computes the
answer from the call's arguments. A method without a script returns the
spy's default for it (None unless set with ``fallback``).

A plain ``Spy`` accepts any method and any arguments: it stands in for the
framework's own pieces (hooks, the retry). A spy of a Google client names
the real class in ``stands_for``; every call is then bound to the real
method's signature first, so a method the client lacks (AttributeError) or
an argument it would refuse (TypeError) fails the test at the call.
"""

from __future__ import annotations

import collections
import functools
import inspect
from typing import Any, Callable, NamedTuple

from google.cloud import bigquery
from google.cloud.bigquery_storage_v1 import BigQueryWriteClient
from google.cloud.bigquery_storage_v1.services.big_query_write import BigQueryWriteAsyncClient


class Call(NamedTuple):
    name: str
    args: tuple
    kwargs: dict


class Scripted:
    """Wraps a callable outcome so it is called, not returned."""

    def __init__(self, func: Callable[..., Any]):
        self.func = func


def answer(outcome, args, kwargs):
    if isinstance(outcome, BaseException):
        raise outcome
    if isinstance(outcome, type) and issubclass(outcome, BaseException):
        raise outcome()
    if isinstance(outcome, Scripted):
        return outcome.func(*args, **kwargs)
    return outcome


@functools.lru_cache(maxsize=None)
def real_signature(real: type, name: str) -> tuple[inspect.Signature, bool]:
    """The signature of the real method ``name`` and whether it takes the
    instance first (a plain method does; a static or class method not)."""
    found = None if name.startswith("__") else inspect.getattr_static(real, name, None)
    if found is None:
        raise AttributeError(f"{real.__qualname__} has no method {name!r}")
    if isinstance(found, (staticmethod, classmethod)):
        return inspect.signature(getattr(real, name)), False
    if not callable(found):
        raise AttributeError(f"{real.__qualname__}.{name} is not a method")
    return inspect.signature(found), True


def check_call(real: type, name: str, args: tuple, kwargs: dict) -> None:
    """Raises the TypeError the real method would raise for these arguments."""
    signature, takes_self = real_signature(real, name)
    try:
        signature.bind(*((None,) if takes_self else ()), *args, **kwargs)
    except TypeError as exc:
        raise TypeError(f"{real.__qualname__}.{name}(): {exc}") from None


class Spy:
    """Records calls; constructed like the client class it replaces."""

    # The real client class whose methods every call is checked against;
    # None for stand-ins of things that are not a Google client.
    stands_for: type | None = None

    # Names answered by the spy itself instead of being recorded.
    _own = frozenset({"init_args", "init_kwargs", "calls", "_scripts", "_defaults", "log"})

    def __init__(self, *args, log: list | None = None, **kwargs):
        object.__setattr__(self, "init_args", args)
        object.__setattr__(self, "init_kwargs", kwargs)
        object.__setattr__(self, "calls", [])
        object.__setattr__(self, "_scripts", collections.defaultdict(collections.deque))
        object.__setattr__(self, "_defaults", {})
        # A log shared between spies shows the order of calls across clients.
        object.__setattr__(self, "log", log if log is not None else [])

    def script(self, name: str, *outcomes) -> "Spy":
        self._scripts[name].extend(outcomes)
        return self

    def fallback(self, name: str, outcome) -> "Spy":
        self._defaults[name] = outcome
        return self

    def calls_of(self, name: str) -> list[Call]:
        return [c for c in self.calls if c.name == name]

    def _invoke(self, name, args, kwargs):
        call = Call(name, args, kwargs)
        self.calls.append(call)
        self.log.append((self, call))
        # Checked after recording, so a refused call still shows in the log.
        if self.stands_for is not None:
            check_call(self.stands_for, name, args, kwargs)
        queue = self._scripts.get(name)
        if queue:
            return answer(queue.popleft(), args, kwargs)
        return answer(self._defaults.get(name), args, kwargs)

    def __getattr__(self, name: str):
        if name.startswith("__"):
            raise AttributeError(name)
        if self.stands_for is not None:
            real_signature(self.stands_for, name)

        def method(*args, **kwargs):
            return self._invoke(name, args, kwargs)

        method.__name__ = name
        return method


def spy_class(base: type[Spy] = Spy, name: str = "SpyClient") -> type[Spy]:
    """A fresh spy class that remembers every instance it made, in order."""
    instances: list[Spy] = []

    def __init__(self, *args, **kwargs):
        base.__init__(self, *args, **kwargs)
        instances.append(self)

    return type(name, (base,), {"__init__": __init__, "instances": instances})


class FakeRows(list):
    """Query result: an iterable of rows (mappings) with job-like extras."""


class SpyQueryClient(Spy):
    """Stand-in for ``bigquery.Client``."""

    stands_for = bigquery.Client


class SpyJob(Spy):
    """A query job whose ``result()`` answers the scripted rows; its
    attributes (statistics, state) are given as keywords."""

    stands_for = bigquery.QueryJob

    def __init__(self, rows=(), **attrs):
        super().__init__()
        self.script("result", FakeRows(rows))
        for key, value in attrs.items():
            object.__setattr__(self, key, value)


def _consume(requests):
    return list(requests) if not isinstance(requests, (dict, list)) else (
        [requests] if isinstance(requests, dict) else list(requests))


class SpyWriter(Spy):
    """Stand-in for ``BigQueryWriteClient``.

    The path helpers are the real client's, so table and stream names are
    exactly what the service would get. ``append_rows`` consumes its request
    iterator (as the real client does on the wire), keeps the requests in
    ``requests`` and answers an iterator of scripted responses (default: one
    empty response per request).
    """

    stands_for = BigQueryWriteClient

    table_path = staticmethod(BigQueryWriteClient.table_path)
    write_stream_path = staticmethod(BigQueryWriteClient.write_stream_path)

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        object.__setattr__(self, "requests", [])

    def append_rows(self, requests, *args, **kwargs):
        sent = _consume(requests)
        self.requests.extend(sent)
        result = self._invoke("append_rows", (sent,) + args, kwargs)
        if result is None:
            from google.cloud.bigquery_storage_v1 import types

            result = [types.AppendRowsResponse() for _ in sent]
        return iter(result)


class SpyAsyncWriter(SpyWriter):
    """Stand-in for ``BigQueryWriteAsyncClient``: ``append_rows`` is a
    coroutine answering an async iterator of the scripted responses."""

    stands_for = BigQueryWriteAsyncClient

    async def append_rows(self, requests, *args, **kwargs):
        if hasattr(requests, "__aiter__"):
            sent = [r async for r in requests]
        else:
            sent = _consume(requests)
        self.requests.extend(sent)
        result = self._invoke("append_rows", (sent,) + args, kwargs)
        if result is None:
            from google.cloud.bigquery_storage_v1 import types

            result = [types.AppendRowsResponse() for _ in sent]

        async def responses():
            for item in result:
                if isinstance(item, BaseException):
                    raise item
                yield item

        return responses()

    async def create_write_stream(self, *args, **kwargs):
        return self._invoke("create_write_stream", args, kwargs)
