"""Decode captured append requests the way the Storage Write service does.

The service turns the request's ``writer_schema.proto_descriptor`` into a
proto2 message type and parses every serialised row with it. A value that a
row does not carry (because a proto3 type dropped a zero, say) arrives in
BigQuery as NULL, so ``decode_rows`` leaves it out of the decoded mapping.
"""

from __future__ import annotations

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory


def _field(request, *path):
    value = request
    for name in path:
        value = value[name] if isinstance(value, dict) else getattr(value, name)
    return value


def writer_schema(message_class) -> descriptor_pb2.DescriptorProto:
    """The row descriptor that an appending write sends: a copy of the
    message class's own."""
    desc = descriptor_pb2.DescriptorProto()
    message_class.DESCRIPTOR.CopyToProto(desc)
    return desc


def append_request(desc, rows, stream="projects/p/datasets/d/tables/t/streams/_default"):
    """One append of serialised rows with ``desc`` as their writer schema."""
    from google.cloud.bigquery_storage_v1 import types

    return types.AppendRowsRequest(
        write_stream=stream,
        proto_rows=types.AppendRowsRequest.ProtoData(
            writer_schema=types.ProtoSchema(proto_descriptor=desc),
            rows=types.ProtoRows(serialized_rows=rows),
        ),
    )


def writer_descriptor(request) -> descriptor_pb2.DescriptorProto:
    """The row descriptor of a request, given as a mapping or a message."""
    desc = _field(request, "proto_rows", "writer_schema", "proto_descriptor")
    assert isinstance(desc, descriptor_pb2.DescriptorProto), type(desc)
    return desc


def serialized_rows(request) -> list[bytes]:
    return list(_field(request, "proto_rows", "rows", "serialized_rows"))


def message_class_for(desc: descriptor_pb2.DescriptorProto):
    """A message class for the descriptor in a fresh pool, as proto2."""
    pool = descriptor_pool.DescriptorPool()
    fdp = descriptor_pb2.FileDescriptorProto(name="writer_schema.proto", syntax="proto2")
    fdp.message_type.add().CopyFrom(desc)
    pool.Add(fdp)
    return message_factory.GetMessageClass(pool.FindMessageTypeByName(desc.name))


def to_mapping(message) -> dict:
    """Present fields only: what BigQuery would store as non-NULL."""
    out = {}
    for field, value in message.ListFields():
        if field.message_type is not None:
            if field.is_repeated:
                out[field.name] = [to_mapping(v) for v in value]
            else:
                out[field.name] = to_mapping(value)
        elif field.is_repeated:
            out[field.name] = list(value)
        else:
            out[field.name] = value
    return out


def decode_rows(request) -> list[dict]:
    cls = message_class_for(writer_descriptor(request))
    decoded = []
    for raw in serialized_rows(request):
        msg = cls()
        msg.ParseFromString(raw)
        decoded.append(to_mapping(msg))
    return decoded


def without_nulls(doc):
    """A document as the service would keep it: None values and empty lists
    carry nothing, everything else (zeros included) must arrive."""
    if isinstance(doc, dict):
        return {k: without_nulls(v) for k, v in doc.items() if v is not None and v != []}
    if isinstance(doc, list):
        return [without_nulls(v) for v in doc]
    return doc
