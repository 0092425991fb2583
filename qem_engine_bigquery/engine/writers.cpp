#include "writers.hpp"

#include "bounds.hpp"
#include "storage_errors.hpp"
#include "support/calls.hpp"
#include "support/pyhelpers.hpp"
#include "support/pyops.hpp"

namespace qeb::engine {

namespace py = pybind11;

namespace {

constexpr char kDefaultStream[] = "_default";
constexpr char kRoutingKey[] = "x-goog-request-params";

// The pieces of "project.dataset.table", in order, as the path helpers of
// the writer client take them. Neither counted nor checked: the helper gets
// what the split gives.
py::list table_pieces(const py::object &table_id) {
    return py::list(call_method<"split">(table_id, interned<".">()));
}

// `writer.<path_method>(*pieces)`: the client's path helpers take the
// pieces as positional arguments.
py::object writer_path(const py::object &writer, const py::handle &path_method,
                       const py::list &pieces) {
    return new_reference(PyObject_Call(writer.attr(path_method).ptr(), py::tuple(pieces).ptr(),
                                       nullptr));
}

py::object get_proto_data(const py::module_ &m, const py::object &message_class,
                          const py::object &payload) {
    py::object proto_descriptor = call(global_name<"DescriptorProto">(m));
    call_method<"CopyToProto">(call(message_class).attr(interned<"DESCRIPTOR">()), proto_descriptor);
    py::dict rows_mapping;
    rows_mapping[interned<"serialized_rows">()] = payload;
    py::object rows = call(global_name<"ProtoRows">(m), rows_mapping);
    py::object writer_schema = call_kw(global_name<"ProtoSchema">(m),
                                       keywords<"proto_descriptor">(), proto_descriptor);
    py::dict data;
    data[interned<"rows">()] = rows;
    data[interned<"writer_schema">()] = writer_schema;
    return call(global_name<"AppendRowsRequest">(m).attr(interned<"ProtoData">()), data);
}

// The API error classes, reached through the module's `google` at call
// time, like the other names it imported.
py::object api_exceptions(const py::module_ &m) {
    return module_attr<"exceptions">(module_attr<"api_core">(global_name<"google">(m)));
}

// Opens a new stream of the table, of the given WriteStream.Type member
// (its interned name); answers the stream message that the service
// returned.
py::object open_stream(const py::module_ &m, const py::object &writer, const py::object &table_id,
                       const py::handle &type_name) {
    py::object write_path =
        writer_path(writer, interned<"table_path">(), table_pieces(table_id));
    py::object stream_type = global_name<"WriteStream">(m);
    py::object write_stream = call(stream_type);
    write_stream.attr(interned<"type_">()) = stream_type.attr(interned<"Type">()).attr(type_name);
    return last_error_of_retry(m, [&] {
        WriterBounds bounds = writer_bounds(m);
        return call_method_kw<"create_write_stream">(writer, 
                              keywords<"parent", "write_stream", "retry", "timeout">(), write_path,
                              write_stream, bounds.retry, bounds.timeout);
    });
}

// A new committed stream of the table; every write gets its own.
py::object committed_get_write_stream(const py::module_ &m, const py::object &writer,
                                      const py::object &table_id) {
    return open_stream(m, writer, table_id, interned<"COMMITTED">()).attr(interned<"name">());
}

// The default stream is only named: nothing is sent to the service.
py::object default_get_write_stream(const py::object &writer, const py::object &table_id) {
    py::list pieces = table_pieces(table_id);
    pieces.append(interned<kDefaultStream>());
    return writer_path(writer, interned<"write_stream_path">(), pieces);
}

[[noreturn]] void raise_error(const py::object &error) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// Raises the API error class that matches the gRPC status `code`, with the
// service's response attached.
[[noreturn]] void raise_api_error(const py::module_ &m, const py::object &code,
                                  const py::object &message, const py::object &response) {
    raise_error(api_exceptions(m).attr(interned<"from_grpc_status">())(code, message,
                                                           py::arg("response") = response));
}

// Sends the one request of a write and reads its answer. The client's own
// retry is off: it would send the request iterator again after it has been
// consumed; a failure goes to the engine's recovery instead. The module's
// timeout bounds the whole exchange (the client's default is a day). The
// service reports refused rows inside the response, not by failing the
// call, so the response is checked; then the stream is read to its end so
// it closes instead of being cancelled when it is dropped. A stream that
// ends without any response confirms nothing, so it is no write.
void append_once(const py::module_ &m, const py::object &writer, const py::object &stream_name,
                 const py::object &append_request) {
    py::object requests = py::iter(py::make_tuple(append_request));
    py::object responses = call_method_kw<"append_rows">(writer, 
                                          keywords<"retry", "timeout", "metadata">(), requests,
                                          py::none(), write_timeout(m),
                                          routing_metadata(stream_name));
    py::iterator it = py::iter(responses);
    if (it != py::iterator::sentinel()) {
        py::object response = py::reinterpret_borrow<py::object>(*it);
        raise_for_append_response(m, response);
        for (++it; it != py::iterator::sentinel(); ++it) {
        }
        return;
    }
    raise_for_no_answer(m, stream_name);
}

// Makes the row data and the request (from a mapping: "offset" first when
// the stream takes one, then "write_stream", "proto_rows") and appends it.
void append_payload(const py::module_ &m, const py::object &cls, const py::object &writer,
                    const py::object &stream_name, const py::object &message_class,
                    const py::object &payload, const py::object *offset) {
    py::object proto_data = call(cls.attr(interned<"_get_proto_data">()), message_class, payload);
    py::dict mapping;
    if (offset != nullptr) {
        mapping[interned<"offset">()] = *offset;
    }
    mapping[interned<"write_stream">()] = stream_name;
    mapping[interned<"proto_rows">()] = proto_data;
    append_once(m, writer, stream_name, call(global_name<"AppendRowsRequest">(m), mapping));
}

// The stream is opened before the row data is made, so a failure to open
// it builds and sends nothing.
py::object committed_write_insert(const py::module_ &m, const py::object &cls,
                                  const py::object &writer, const py::object &table_id,
                                  const py::object &message_class, const py::object &payload,
                                  const py::object &offset) {
    py::object stream_name = call(cls.attr(interned<"_get_write_stream">()), writer, table_id);
    append_payload(m, cls, writer, stream_name, message_class, payload, &offset);
    return py::none();
}

// The default stream takes no offset: the argument is accepted and ignored.
py::object default_write_insert(const py::module_ &m, const py::object &cls,
                                const py::object &writer, const py::object &table_id,
                                const py::object &message_class, const py::object &payload,
                                const py::object &) {
    py::object stream_name = call(cls.attr(interned<"_get_write_stream">()), writer, table_id);
    append_payload(m, cls, writer, stream_name, message_class, payload, nullptr);
    return py::none();
}

// A pending stream holds its rows back until it is finalised and
// committed: the write appends at the offset, finalises the stream and
// commits it, and fails when any step fails, so create's recovery sees a
// failed write as it does on the committed strategy.
py::object pending_write_insert(const py::module_ &m, const py::object &cls,
                                const py::object &writer, const py::object &table_id,
                                const py::object &message_class, const py::object &payload,
                                const py::object &offset) {
    py::object stream = call(cls.attr(interned<"_get_write_stream">()), writer, table_id);
    py::object stream_name = stream.attr(interned<"name">());
    append_payload(m, cls, writer, stream_name, message_class, payload, &offset);
    last_error_of_retry(m, [&] {
        WriterBounds bounds = writer_bounds(m);
        return call_method_kw<"finalize_write_stream">(writer, keywords<"name", "retry", "timeout">(),
                                                       stream_name, bounds.retry, bounds.timeout);
    });
    py::dict commit;
    commit[interned<"parent">()] =
        writer_path(writer, interned<"table_path">(), table_pieces(table_id));
    py::list write_streams;
    write_streams.append(stream_name);
    commit["write_streams"] = write_streams;
    py::object response = last_error_of_retry(m, [&] {
        WriterBounds bounds = writer_bounds(m);
        return call_method_kw<"batch_commit_write_streams">(
            writer, keywords<"request", "retry", "timeout">(), commit, bounds.retry,
            bounds.timeout);
    });
    raise_for_commit_response(m, response);
    return py::none();
}

using WriteInsert = py::object (*)(const py::module_ &, const py::object &, const py::object &,
                                   const py::object &, const py::object &, const py::object &,
                                   const py::object &);

py::object write_insert_method(const py::module_ &m, WriteInsert body) {
    return qeb::make_classmethod(
        "_write_insert",
        [m, body](const py::object &cls, const py::object &writer, const py::object &table_id,
                  const py::object &message_class, const py::object &payload,
                  const py::object &offset) {
            return body(m, cls, writer, table_id, message_class, payload, offset);
        },
        py::arg("writer"), py::arg("table_id"), py::arg("message_class"), py::arg("payload"),
        py::arg("offset") = 0);
}

}  // namespace

py::object base_write_insert_method(const py::module_ &) {
    // The base engine has no write strategy: create() and replicate() still
    // run their whole road on it, and the hook returns at once.
    return qeb::make_classmethod(
        "_write_insert",
        [](const py::object &, const py::object &, const py::object &, const py::object &,
           const py::object &, const py::object &) {},
        py::arg("writer"), py::arg("table_id"), py::arg("message_class"), py::arg("payload"),
        py::arg("offset") = 0);
}

py::object get_proto_data_method(const py::module_ &m) {
    return qeb::make_classmethod(
        "_get_proto_data",
        [m](const py::object &, const py::object &message_class, const py::object &payload) {
            return get_proto_data(m, message_class, payload);
        },
        py::arg("message_class"), py::arg("payload"));
}

py::object committed_get_write_stream_method(const py::module_ &m) {
    return qeb::make_classmethod(
        "_get_write_stream",
        [m](const py::object &, const py::object &writer, const py::object &table_id) {
            return committed_get_write_stream(m, writer, table_id);
        },
        py::arg("writer"), py::arg("table_id"));
}

py::object committed_write_insert_method(const py::module_ &m) {
    return write_insert_method(m, committed_write_insert);
}

py::object default_get_write_stream_method(const py::module_ &) {
    return qeb::make_classmethod(
        "_get_write_stream",
        [](const py::object &, const py::object &writer, const py::object &table_id) {
            return default_get_write_stream(writer, table_id);
        },
        py::arg("writer"), py::arg("table_id"));
}

py::object default_write_insert_method(const py::module_ &m) {
    return write_insert_method(m, default_write_insert);
}

py::object pending_get_write_stream_method(const py::module_ &m) {
    return qeb::make_classmethod(
        "_get_write_stream",
        [m](const py::object &, const py::object &writer, const py::object &table_id) {
            // The stream itself: its holder needs the name to append and
            // commit.
            return open_stream(m, writer, table_id, interned<"PENDING">());
        },
        py::arg("writer"), py::arg("table_id"));
}

py::object pending_write_insert_method(const py::module_ &m) {
    return write_insert_method(m, pending_write_insert);
}

py::object routing_metadata(const py::object &stream_name) {
    py::object value = call_method<"format">(interned<"write_stream={}">(), stream_name);
    return py::make_tuple(py::make_tuple(interned<kRoutingKey>(), value));
}

void raise_for_append_response(const py::module_ &m, const py::object &response) {
    bool has_error = contains(response, interned<"error">());
    py::object row_errors = response.attr(interned<"row_errors">());
    // The service answers refused rows with a status as well (3, "Errors
    // found while processing rows ..."), which would map to InvalidArgument,
    // one of the classes the retry repeats. Their data is wrong and no retry
    // can change it: BadRequest is none of those classes (InvalidArgument
    // derives from it, not the other way round), so the write fails at once,
    // whatever the status says.
    if (truthy(row_errors)) {
        py::list described;
        for (py::handle row_error : row_errors) {
            described.append(py::str("row {}: {}").format(row_error.attr("index"),
                                                           row_error.attr("message")));
        }
        py::object message = py::str("; ").attr("join")(described);
        if (has_error && truthy(response.attr("error").attr("message"))) {
            message = py::str("{}; {}").format(message, response.attr("error").attr("message"));
        }
        raise_error(api_exceptions(m).attr("BadRequest")(message,
                                                         py::arg("response") = response));
    }
    if (has_error) {
        py::object error = response.attr(interned<"error">());
        raise_api_error(m, error.attr(interned<"code">()), error.attr(interned<"message">()), response);
    }
}

bool is_refused_rows(const py::module_ &m, const py::object &error) {
    if (!py::isinstance(error, api_exceptions(m).attr("BadRequest"))) {
        return false;
    }
    py::object response = py::getattr(error, "response", py::none());
    return truthy(py::getattr(response, "row_errors", py::none()));
}

void raise_for_no_answer(const py::module_ &m, const py::object &stream_name) {
    raise_error(api_exceptions(m).attr("Unknown")(
        py::str("the append to {} got no answer: nothing confirms that its rows were written")
            .format(stream_name)));
}

void raise_for_commit_response(const py::module_ &m, const py::object &response) {
    py::object stream_errors = response.attr(interned<"stream_errors">());
    if (!truthy(stream_errors)) {
        return;
    }
    // No stream of a failed commit is committed; the first error names the
    // kind of failure, the message lists them all.
    py::list described;
    for (py::handle stream_error : stream_errors) {
        described.append(py::str("{}: {}").format(stream_error.attr(interned<"entity">()),
                                                  stream_error.attr(interned<"error_message">())));
    }
    long long storage_code =
        py::int_(stream_errors[py::int_(0)].attr(interned<"code">())).cast<long long>();
    raise_api_error(m, py::int_(grpc_code_for_storage_error(storage_code)),
                    py::str("; ").attr(interned<"join">())(described), response);
}

}  // namespace qeb::engine
