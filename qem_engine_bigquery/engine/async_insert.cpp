// The steps of _async_insert, run by the coroutine driver.
//
// What it runs, once awaited, is what this coroutine function would run:
//
//     stream_name = cls._get_write_stream(writer, table_id)
//     proto_data = cls._get_proto_data(message_class, payload)
//     append_request = AppendRowsRequest({"offset": offset,
//                                         "write_stream": stream_name,
//                                         "proto_rows": proto_data})
//         (without "offset" for a table's default stream, which refuses one)
//     result = await writer.append_rows(iter((append_request,)), retry=None,
//                                       timeout=WRITE_TIMEOUT,
//                                       metadata=routing_metadata(stream_name))
//     async for response in result:
//         raise_for_append_response(response)
//     if no response came:
//         raise_for_no_answer(stream_name)
//
// So it is suspended in two places: first on what append_rows returned
// (the call that opens the stream), then on each `__anext__()` of the
// responses. Every response is read because the service reports refused
// rows inside them (a default stream given an offset, say) rather than by
// failing the call; dropped unread, such a write would pass for a success.
// A stream that ends without any response confirms nothing, so it is no
// write either.
#include "async_insert.hpp"

#include "coroutine_driver.hpp"
#include "support/pyhelpers.hpp"
#include "writers.hpp"

#include <memory>

namespace qeb::engine {

namespace py = pybind11;

namespace {

bool is_default_stream(const py::object &stream_name) {
    return py::isinstance<py::str>(stream_name) &&
           py::cast<bool>(stream_name.attr("endswith")("/streams/_default"));
}

class AsyncInsertSteps final : public CoroutineBody {
public:
    AsyncInsertSteps(const py::module_ &m, const py::object &cls, const py::object &writer,
                     const py::object &table_id, const py::object &message_class,
                     const py::object &payload, const py::object &offset)
        : m_(m), cls_(cls), writer_(writer), table_id_(table_id),
          message_class_(message_class), payload_(payload), offset_(offset) {}

    // Everything before the first await: names the stream, builds the
    // request and calls append_rows; what the call returned is awaited.
    // Nothing here suspends.
    Next start() override {
        py::object stream_name = cls_.attr("_get_write_stream")(writer_, table_id_);
        py::object proto_data = cls_.attr("_get_proto_data")(message_class_, payload_);
        py::dict mapping;
        // The service refuses every append that gives the default stream an
        // offset, so sent there the offset would fail each write; other
        // streams (a subclass may name one) take it.
        if (!is_default_stream(stream_name)) {
            mapping["offset"] = offset_;
        }
        mapping["write_stream"] = stream_name;
        mapping["proto_rows"] = proto_data;
        py::object append_request = m_.attr("AppendRowsRequest")(mapping);
        // As on the synchronous strategies: the client's own retry would send
        // the consumed request iterator again, and the service routes the
        // stream by the header.
        py::object requests = py::iter(py::make_tuple(append_request));
        stream_name_ = stream_name;
        return {Next::Kind::kAwait,
                writer_.attr("append_rows")(requests, py::arg("retry") = py::none(),
                                            py::arg("timeout") = write_timeout(m_),
                                            py::arg("metadata") = routing_metadata(stream_name))};
    }

    // The append has given its responses: they are read to their end.
    Next awaited(const py::object &result) override { return {Next::Kind::kAsyncFor, result}; }

    // One response has arrived: an error it reports ends the write.
    void item(const py::object &response) override {
        answered_ = true;
        raise_for_append_response(m_, response);
    }

    Next loop_ended() override {
        if (!answered_) {
            raise_for_no_answer(m_, stream_name_);
        }
        return {Next::Kind::kReturn, py::none()};
    }

    int traverse(visitproc visit, void *arg) override {
        Py_VISIT(m_.ptr());
        Py_VISIT(cls_.ptr());
        Py_VISIT(writer_.ptr());
        Py_VISIT(table_id_.ptr());
        Py_VISIT(message_class_.ptr());
        Py_VISIT(payload_.ptr());
        Py_VISIT(offset_.ptr());
        Py_VISIT(stream_name_.ptr());
        return 0;
    }

    const char *name() const override { return "_async_insert"; }
    const char *qualname() const override { return "BigqueryAsyncWriteEngine._async_insert"; }

private:
    py::module_ m_;
    py::object cls_;
    py::object writer_;
    py::object table_id_;
    py::object message_class_;
    py::object payload_;
    py::object offset_;
    // Set once the stream is named, for the error of an append that got no
    // answer.
    py::object stream_name_;
    bool answered_ = false;
};

// Made once per process and registered as a collections.abc.Coroutine, so
// asyncio takes it for a coroutine (tasks, gather, run_until_complete).
PyTypeObject *async_insert_type() {
    static PyTypeObject *type = make_coroutine_type("qem_engine_bigquery.engine.AsyncInsert");
    return type;
}

}  // namespace

py::object async_insert_method(const py::module_ &m) {
    py::object type = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject *>(async_insert_type()));
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(type);
    return qeb::make_classmethod(
        "_async_insert",
        [m](const py::object &cls, const py::object &writer, const py::object &table_id,
            const py::object &message_class, const py::object &payload,
            const py::object &offset) {
            return new_coroutine(async_insert_type(),
                                 std::make_unique<AsyncInsertSteps>(m, cls, writer, table_id,
                                                                    message_class, payload,
                                                                    offset));
        },
        py::arg("writer"), py::arg("table_id"), py::arg("message_class"), py::arg("payload"),
        py::arg("offset"));
}

}  // namespace qeb::engine
