#include "support/pyhelpers.hpp"

namespace py = pybind11;

// Placeholder until the mapping is built: the class exists so that modules
// importing it load.
PYBIND11_MODULE(proto, m) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    m.attr("DocToProto") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
        "DocToProto", py::make_tuple(py::reinterpret_borrow<py::object>(
                  reinterpret_cast<PyObject *>(&PyBaseObject_Type))), ns);
}
