"""Fixtures of the write tests with recovery (create, replicate): an engine
whose write hook, table creation and retry are spied on, over a default
pair of spy clients."""

from __future__ import annotations

import pytest

from harness.spies import Spy, SpyQueryClient, SpyWriter


@pytest.fixture
def pair():
    """The default pair: query client and writer share one call log."""
    log: list = []
    return SpyQueryClient(log=log), SpyWriter(log=log)


@pytest.fixture
def db_con(pair):
    return pair[0]


@pytest.fixture
def hook():
    return Spy()


@pytest.fixture
def retry():
    return Spy().fallback("_insert_retry", True)


@pytest.fixture
def created():
    return []


@pytest.fixture
def eng(make_engine, pair, hook, created):
    """An engine whose write hook is a spy. The document's own slot holds
    another pair, which the write must not use."""

    class Eng(make_engine()):
        _database = {"": pair, "crm": (SpyQueryClient(), SpyWriter())}

        @classmethod
        def _write_insert(cls, *args, **kwargs):
            return hook._invoke("_write_insert", args, kwargs)

        @classmethod
        def create_table(cls, *args, **kwargs):
            created.append((args, kwargs))
            return super().create_table(*args, **kwargs)

    return Eng


@pytest.fixture
def spied_retry(eng, retry):
    eng._insert_retry = classmethod(
        lambda cls, *args, **kwargs: retry._invoke("_insert_retry", args, kwargs))
    return eng
