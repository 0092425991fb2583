"""The spies of the Google clients refuse what the real clients refuse."""

from __future__ import annotations

import asyncio

import pytest

from harness.spies import Spy, SpyAsyncWriter, SpyJob, SpyQueryClient, SpyWriter


def call(spy, method, args, kwargs):
    outcome = getattr(spy, method)(*args, **kwargs)
    if asyncio.iscoroutine(outcome):
        outcome = asyncio.run(outcome)
    return outcome


@pytest.mark.parametrize("spy, name, args, kwargs", [
    (SpyQueryClient, "query", ("SELECT 1",), {"jobconfig": None}),  # job_config
    (SpyQueryClient, "get_table", ("p.d.t", None, 60, "extra"), {}),
    (SpyWriter, "append_rows", ([],), {"deadline": 1}),
    (SpyWriter, "create_write_stream", (), {"parent": "p", "stream": None}),
    (SpyAsyncWriter, "append_rows", ([],), {"wait": True}),
    (SpyJob, "result", (), {"timeout_s": 1}),
], ids=lambda v: v.__name__ if isinstance(v, type) else None)
def test_an_argument_the_real_method_refuses_fails_the_call_and_is_recorded(
        spy, name, args, kwargs):
    client = spy()
    with pytest.raises(TypeError, match=name):
        call(client, name, args, kwargs)
    # Recorded all the same, so the test's log shows what was tried.
    assert [c.name for c in client.calls] == [name]


@pytest.mark.parametrize("spy, name", [
    (SpyQueryClient, "run_query"),
    (SpyWriter, "append_row"),
    (SpyAsyncWriter, "get_table"),
    (SpyJob, "rows"),
])
def test_a_method_the_real_client_lacks_fails_at_once(spy, name):
    client = spy()
    with pytest.raises(AttributeError, match=name):
        getattr(client, name)
    assert client.calls == []


@pytest.mark.parametrize("spy, name, args, kwargs", [
    (SpyQueryClient, "query", ("SELECT 1",), {"job_config": None, "timeout": 5}),
    (SpyQueryClient, "update_table", ("t", ["schema"]), {}),
    (SpyWriter, "append_rows", ([],), {"retry": None, "timeout": 1, "metadata": ()}),
    (SpyWriter, "finalize_write_stream", (), {"name": "s"}),
    (SpyAsyncWriter, "create_write_stream", (), {"parent": "p", "write_stream": None}),
], ids=lambda v: v.__name__ if isinstance(v, type) else None)
def test_a_call_the_real_method_takes_is_recorded_as_made(spy, name, args, kwargs):
    client = spy()
    call(client, name, args, kwargs)
    (made,) = client.calls
    assert made.name == name and made.kwargs == kwargs


def test_a_plain_spy_takes_any_method_and_argument():
    hook = Spy().fallback("anything", 7)
    assert hook.anything(1, whatever=2) == 7
    assert hook.calls[0].kwargs == {"whatever": 2}
