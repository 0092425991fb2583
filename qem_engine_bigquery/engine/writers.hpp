// Write hooks: how each engine class sends the serialised rows of one write.
#pragma once

#include <pybind11/pybind11.h>

namespace qeb::engine {

// _write_insert(cls, writer, table_id, message_class, payload, offset=0) of
// BigqueryEngine: the strategy that writes nothing.
pybind11::object base_write_insert_method(const pybind11::module_ &m);

// _get_proto_data(cls, message_class, payload): the row data of an append
// request, with the row type's descriptor as writer schema.
pybind11::object get_proto_data_method(const pybind11::module_ &m);

// BigqueryWriteEngine: a new committed stream per write, appended at the
// offset.
// _get_write_stream(cls, writer, table_id)
pybind11::object committed_get_write_stream_method(const pybind11::module_ &m);
// _write_insert(cls, writer, table_id, message_class, payload, offset=0)
pybind11::object committed_write_insert_method(const pybind11::module_ &m);

// BigqueryStreamEngine: the table's default stream, without an offset.
// _get_write_stream(cls, writer, table_id)
pybind11::object default_get_write_stream_method(const pybind11::module_ &m);
// _write_insert(cls, writer, table_id, message_class, payload, offset=0)
pybind11::object default_write_insert_method(const pybind11::module_ &m);

// BigqueryBatchEngine: a new pending stream per write, finalised and
// committed once the rows are appended.
// _get_write_stream(cls, writer, table_id): the pending WriteStream itself
pybind11::object pending_get_write_stream_method(const pybind11::module_ &m);
// _write_insert(cls, writer, table_id, message_class, payload, offset=0)
pybind11::object pending_write_insert_method(const pybind11::module_ &m);

// How long one call of a writer client may take, in seconds, unless the
// module's WRITE_TIMEOUT is changed.
constexpr double kWriteTimeout = 60.0;

// The module's WRITE_TIMEOUT, read at call time: the timeout of every call
// on a writer client, so none blocks without bound.
pybind11::object write_timeout(const pybind11::module_ &m);

// The metadata that routes an append to its stream:
// (("x-goog-request-params", "write_stream=<name>"),)
pybind11::object routing_metadata(const pybind11::object &stream_name);

// Raises the API error that an append response reports in band (`error`
// by its status, or `row_errors` alone as BadRequest naming each refused
// row), with the response attached; returns for a response that reports
// none.
void raise_for_append_response(const pybind11::module_ &m, const pybind11::object &response);

// Raises the API error that a BatchCommitWriteStreamsResponse reports in its
// `stream_errors` (none of its streams was committed then), with the
// response attached; returns for a commit without errors.
void raise_for_commit_response(const pybind11::module_ &m, const pybind11::object &response);

}  // namespace qeb::engine
