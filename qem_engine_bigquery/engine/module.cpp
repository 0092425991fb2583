// Start-up of qem_engine_bigquery.engine: the imports, then the classes.
#include "classes.hpp"
#include "imports.hpp"
#include "support/module.hpp"

#include <pybind11/options.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

void define_engine(py::module_ &m) {
    // Methods without a doc text have None as their doc, as a def
    // without a docstring does, not a generated signature.
    py::options options;
    options.disable_function_signatures();
    qeb::engine::import_names(m);
    qeb::engine::register_classes(m);
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject *PyInit_engine() {
    return qeb::init_module<define_engine>("engine");
}
