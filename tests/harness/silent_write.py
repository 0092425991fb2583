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


@contextlib.contextmanager
def silent_write_client(hold=30.0):
    """A real BigQueryWriteClient on a write service on 127.0.0.1 that
    never answers; its `called` lists the methods that reached the service,
    in order."""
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
    called = []

    class Recording(grpc.ServerInterceptor):
        def intercept_service(self, continuation, details):
            called.append(details.method.rsplit("/", 1)[-1])
            return continuation(details)

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16),
                         interceptors=[Recording()])
    server.add_generic_rpc_handlers([grpc.method_handlers_generic_handler(SERVICE, {
        name: silent_handler(released, hold, *spec) for name, spec in methods.items()})])
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    # Connected before the first call, so even a short deadline is spent
    # waiting for an answer, not for the connection.
    grpc.channel_ready_future(channel).result(timeout=30)
    writer = BigQueryWriteClient(transport=BigQueryWriteGrpcTransport(channel=channel))
    writer.called = called
    try:
        yield writer
    finally:
        released.set()
        channel.close()
        server.stop(None)
