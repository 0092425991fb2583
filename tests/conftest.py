"""Shared fixtures: offline credentials, a fresh proto library, the fake
clock, the emulator."""

from __future__ import annotations

import gc
import json
import os
import time

import pytest

from harness import emulator, subproc
from harness.clock import FakeClock

OFFLINE_PROJECT = "offline-project"


@pytest.fixture(scope="session", autouse=True)
def offline_credentials(tmp_path_factory):
    """Default credentials that never reach the network.

    ``google.auth.default()`` finds an authorized-user file with a token that
    expires far in the future, so nothing is refreshed, and the project from
    the environment; the metadata server is never probed.
    """
    path = tmp_path_factory.mktemp("credentials") / "authorized_user.json"
    path.write_text(json.dumps({
        "type": "authorized_user",
        "client_id": "offline.apps.googleusercontent.com",
        "client_secret": "offline",
        "refresh_token": "offline",
        "token": "offline-token",
        "expiry": "2999-01-01T00:00:00Z",
    }))
    saved = {k: os.environ.get(k) for k in
             ("NO_GCE_CHECK", "GOOGLE_CLOUD_PROJECT", "GOOGLE_APPLICATION_CREDENTIALS")}
    os.environ["NO_GCE_CHECK"] = "true"
    os.environ["GOOGLE_CLOUD_PROJECT"] = OFFLINE_PROJECT
    os.environ["GOOGLE_APPLICATION_CREDENTIALS"] = str(path)
    yield OFFLINE_PROJECT
    for key, value in saved.items():
        if value is None:
            os.environ.pop(key, None)
        else:
            os.environ[key] = value


@pytest.fixture(autouse=True)
def library(monkeypatch):
    """A fresh ``DocToProto.library`` for every test: labels are keys for the
    life of the process, and tests reuse class names such as Person. The
    reset is one attribute swap, so every test gets it."""
    from qem_engine_bigquery.proto import DocToProto

    fresh = {}
    monkeypatch.setattr(DocToProto, "library", fresh)
    return fresh


@pytest.fixture
def fake_clock(monkeypatch):
    """Replaces ``time.sleep`` for the test: waits are recorded, not slept."""
    clock = FakeClock()
    monkeypatch.setattr(time, "sleep", clock.sleep)
    return clock


# The emulator plugin's server fixture starts DuckDB; install the spatial
# extension before it does so start-up needs no network.
@pytest.fixture(scope="session")
def bqemu_settings():
    from bqemulator.config import PersistenceMode, Settings

    emulator.preinstall_spatial()
    return Settings(
        persistence_mode=PersistenceMode.EPHEMERAL,
        rest_host="127.0.0.1",
        rest_port=0,
        grpc_host="127.0.0.1",
        grpc_port=0,
    )


@pytest.fixture(scope="session")
def bq(bqemu_endpoint):
    """A real ``bigquery.Client`` on the emulator."""
    return emulator.query_client(bqemu_endpoint)


@pytest.fixture(scope="session")
def bq_writer(bqemu_endpoint):
    """A real ``BigQueryWriteClient`` on the emulator's gRPC port."""
    return emulator.write_client(bqemu_endpoint)


@pytest.fixture(scope="module")
def dataset(bq):
    """A fresh dataset per test module."""
    return emulator.new_dataset(bq)


def pytest_collection_finish(session):
    # Every test module has made its tables of child cases by now: their
    # child starts while the other tests run.
    subproc.start_waiting()
    # What is loaded by now (the clients, the package, the test modules)
    # lives to the end: kept out of the collector's way, the tests that
    # collect garbage explicitly walk only what the tests made.
    gc.freeze()


def pytest_sessionfinish(session):
    subproc.stop_running()


def pytest_collection_modifyitems(config, items):
    for item in items:
        if "bqemu_endpoint" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.emulator)
