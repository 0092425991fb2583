"""_async_insert end to end: a real asyncio loop, the real
BigQueryWriteAsyncClient over grpc.aio, the local emulator.

The document class is flat, since appends to RECORD columns fail on the
emulator."""

from __future__ import annotations

import asyncio

import pytest
import qem_fields as qf
from google.api_core import exceptions
from google.cloud import bigquery
from qem_dreb_proto import DrebProto
from qem_engine import Document

from engine_documents import READINGS as DOCS
from harness import emulator
from harness.emulator import rows_of
from qem_engine_bigquery.proto import DocToProto
from qem_engine_bigquery.schema import DocToSchema


# asyncio.run leaves the thread without a current loop: each test hands
# back a fresh policy.
pytestmark = pytest.mark.usefixtures("fresh_loop_policy")


@pytest.fixture
def reading(make_reading):
    return make_reading("async", keyed=False)


@pytest.fixture
def table_id(engine, bq, reading):
    table_id = engine.BigqueryAsyncWriteEngine.get_bq_table_id(reading)
    bq.create_table(bigquery.Table(table_id, DocToSchema.get_schema_bq(reading)))
    return table_id


def payload_of(document_class, docs):
    message_class = DocToProto.get_proto(document_class)
    return message_class, DrebProto.serialize(docs, message_class=message_class)[1]


def run_inserts(engine, endpoint, *writes):
    """Awaits one _async_insert per (table_id, message_class, payload,
    offset) on a new loop; the client is made inside the running loop, as
    grpc.aio needs."""

    async def main():
        writer = emulator.async_write_client(endpoint)
        try:
            return await asyncio.gather(*(
                engine.BigqueryAsyncWriteEngine._async_insert(writer, *write)
                for write in writes))
        finally:
            await writer.transport.close()

    return asyncio.run(main())


def test_a_row_appended_through_the_async_client_reads_back(engine, bq, bqemu_endpoint,
                                                            reading, table_id):
    message_class, payload = payload_of(reading, DOCS)
    assert run_inserts(engine, bqemu_endpoint, (table_id, message_class, payload, None)) == [None]
    assert rows_of(bq, table_id) == DOCS


def test_appends_in_flight_together_all_land(engine, bq, bqemu_endpoint, reading, table_id):
    message_class = DocToProto.get_proto(reading)
    writes = [(table_id, message_class, payload_of(reading, [doc])[1], None) for doc in DOCS]
    assert run_inserts(engine, bqemu_endpoint, *writes) == [None, None]
    assert rows_of(bq, table_id) == DOCS


@pytest.mark.parametrize("offset", [0, 3])
def test_an_offset_given_for_the_default_stream_does_not_fail_the_write(engine, bq,
                                                                       bqemu_endpoint, reading,
                                                                       table_id, offset):
    # The service refuses an offset on the default stream, so none is sent.
    message_class, payload = payload_of(reading, DOCS[:1])
    assert run_inserts(engine, bqemu_endpoint, (table_id, message_class, payload, offset)) == [None]
    assert rows_of(bq, table_id) == DOCS[:1]


def test_rows_the_table_cannot_take_fail_the_await(engine, bq, bqemu_endpoint, address, reading,
                                                   table_id):
    class Texty(Document):
        _collection_name = reading._collection_name
        _address = address
        sensor = qf.StringField()
        count = qf.StringField()

    message_class, payload = payload_of(Texty, [{"sensor": "t", "count": "seven"}])
    with pytest.raises(exceptions.InvalidArgument):
        run_inserts(engine, bqemu_endpoint, (table_id, message_class, payload, None))
    assert rows_of(bq, table_id) == []


def test_a_missing_table_fails_the_await(engine, bqemu_endpoint, reading):
    table_id = engine.BigqueryAsyncWriteEngine.get_bq_table_id(reading)
    message_class, payload = payload_of(reading, DOCS[:1])
    with pytest.raises(exceptions.NotFound):
        run_inserts(engine, bqemu_endpoint, (table_id, message_class, payload, None))
