#include "writers.hpp"

#include "support/pyhelpers.hpp"

namespace qeb::engine {

namespace py = pybind11;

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

}  // namespace qeb::engine
