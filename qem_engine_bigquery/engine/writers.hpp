// Write hooks: how each engine class sends the serialised rows of one write.
#pragma once

#include "bounds.hpp"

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

// The metadata that routes an append to its stream:
// (("x-goog-request-params", "write_stream=<name>"),)
pybind11::object routing_metadata(const pybind11::object &stream_name);

// Raises the API error that an append response reports in band, with the
// response attached: refused rows (`row_errors`, whatever `error` holds) as
// BadRequest naming each row's index and message, else `error` by its
// status; returns for a response that reports none.
void raise_for_append_response(const pybind11::module_ &m, const pybind11::object &response);

// Whether `error` is the BadRequest of refused rows that
// raise_for_append_response raises (its response names the rows).
bool is_refused_rows(const pybind11::module_ &m, const pybind11::object &error);

// Raises the API error (Unknown) of an append to `stream_name` whose
// response stream ended without any response.
[[noreturn]] void raise_for_no_answer(const pybind11::module_ &m,
                                      const pybind11::object &stream_name);

// Raises the API error that a BatchCommitWriteStreamsResponse reports in its
// `stream_errors` (none of its streams was committed then), with the
// response attached; returns for a commit without errors.
void raise_for_commit_response(const pybind11::module_ &m, const pybind11::object &response);

}  // namespace qeb::engine
