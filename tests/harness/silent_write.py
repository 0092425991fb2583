"""A Storage Write service on loopback that takes every request and never
answers, for the tests (and measurements) of what a stalled write does."""

from __future__ import annotations

import contextlib
import threading
from concurrent import futures

import grpc
from google.cloud.bigquery_storage_v1 import BigQueryWriteClient, types
from google.cloud.bigquery_storage_v1.services.big_query_write.transports import (
    BigQueryWriteGrpcTransport,
)

SERVICE = "google.cloud.bigquery.storage.v1.BigQueryWrite"


def silent_handler(released, hold, request_type, response_type, streaming):
    """Takes the request (every one of a stream) and answers nothing until
    released, or for `hold` seconds at most."""

    if streaming:
        def behaviour(requests, context):
            for _ in requests:
                released.wait(hold)
            return iter(())

        return grpc.stream_stream_rpc_method_handler(
            behaviour, request_deserializer=request_type.deserialize,
            response_serializer=response_type.serialize)

    def behaviour(request, context):
        released.wait(hold)
        return response_type()

    return grpc.unary_unary_rpc_method_handler(
        behaviour, request_deserializer=request_type.deserialize,
        response_serializer=response_type.serialize)


def _recorded(called, method):
    """`method`, noting its service method's name in `called` on each call."""
    rpc = "".join(piece.title() for piece in method.__name__.split("_"))

    def call(*args, **kwargs):
        called.append(rpc)
        return method(*args, **kwargs)

    return call


@contextlib.contextmanager
def silent_write_client(hold=30.0):
    """A real BigQueryWriteClient on a write service on 127.0.0.1 that
    never answers; its `called` lists the service methods it was asked to
    call, in order."""
    released = threading.Event()
    methods = {
        "CreateWriteStream": (types.CreateWriteStreamRequest, types.WriteStream, False),
        "AppendRows": (types.AppendRowsRequest, types.AppendRowsResponse, True),
        "GetWriteStream": (types.GetWriteStreamRequest, types.WriteStream, False),
        "FinalizeWriteStream": (types.FinalizeWriteStreamRequest,
                                types.FinalizeWriteStreamResponse, False),
        "BatchCommitWriteStreams": (types.BatchCommitWriteStreamsRequest,
                                    types.BatchCommitWriteStreamsResponse, False),
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
    server.add_generic_rpc_handlers([grpc.method_handlers_generic_handler(SERVICE, {
        name: silent_handler(released, hold, *spec) for name, spec in methods.items()})])
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    # Connected before the first call, so even a short deadline is spent
    # waiting for an answer, not for the connection.
    grpc.channel_ready_future(channel).result(timeout=30)
    writer = BigQueryWriteClient(transport=BigQueryWriteGrpcTransport(channel=channel))
    # Counted where the call is made: a server thread that records a request
    # may run only after a short deadline has already ended the call.
    writer.called = []
    for method in ("create_write_stream", "append_rows", "get_write_stream",
                   "finalize_write_stream", "batch_commit_write_streams"):
        setattr(writer, method, _recorded(writer.called, getattr(writer, method)))
    try:
        yield writer
    finally:
        released.set()
        channel.close()
        server.stop(None)
