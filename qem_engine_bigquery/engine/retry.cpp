#include "retry.hpp"

#include "support/pyhelpers.hpp"

namespace qeb::engine {

namespace py = pybind11;

namespace {

// The API errors that mean "not yet": the table or its new columns are not
// visible to the writer so far. Read from the module when an attempt fails.
py::tuple retried_errors(const py::module_ &m) {
    return py::make_tuple(m.attr("InvalidArgument"), m.attr("PermissionDenied"),
                          m.attr("NotFound"), m.attr("OutOfRange"));
}

// `range(retry)`: the count's __index__, so a float fails with the host's
// TypeError before anything runs.
Py_ssize_t attempts(const py::object &retry) {
    Py_ssize_t count = PyNumber_AsSsize_t(retry.ptr(), nullptr);
    if (count == -1 && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    return count;
}

py::object insert_retry(const py::module_ &m, const py::object &cls, const py::object &writer,
                        const py::object &retry, const py::object &retry_reason,
                        const py::object &table_id, const py::object &message_class,
                        const py::object &payload) {
    Py_ssize_t count = attempts(retry);
    for (Py_ssize_t attempt = 0; attempt < count; ++attempt) {
        // The wait comes first, so a table made a moment ago has time to
        // show up; it is the module's `time` at call time.
        m.attr("time").attr("sleep")(1);
        try {
            cls.attr("_write_insert")(writer, table_id, message_class, payload);
            return py::bool_(true);
        } catch (py::error_already_set &e) {
            if (!e.matches(retried_errors(m))) {
                throw;
            }
        }
        py::module_::import("builtins")
            .attr("print")(py::str("{}, wait 1 second").format(retry_reason));
    }
    return py::bool_(false);
}

}  // namespace

py::object insert_retry_method(const py::module_ &m) {
    return qeb::make_classmethod(
        "_insert_retry",
        [m](const py::object &cls, const py::object &writer, const py::object &retry,
            const py::object &retry_reason, const py::object &table_id,
            const py::object &message_class, const py::object &payload) {
            return insert_retry(m, cls, writer, retry, retry_reason, table_id, message_class,
                                payload);
        },
        py::arg("writer"), py::arg("retry"), py::arg("retry_reason"), py::arg("table_id"),
        py::arg("message_class"), py::arg("payload"));
}

}  // namespace qeb::engine
