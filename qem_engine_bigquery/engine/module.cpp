// Start-up of qem_engine_bigquery.engine: the imports, then the classes.
//
// The entry point is written out instead of using PYBIND11_MODULE because
// that macro turns any error of the module body into
// ImportError("initialization failed"); here the import fails with the
// body's own error, as a Python module's would. Multi-phase initialisation
// lets the import system drop a module whose body failed from sys.modules,
// and a later import runs the body again from the start.
#include "classes.hpp"
#include "imports.hpp"

#include <pybind11/options.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

int exec_engine(PyObject *module) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(module);
        // Methods without a doc text have None as their doc, as a def
        // without a docstring does, not a generated signature.
        py::options options;
        options.disable_function_signatures();
        qeb::engine::import_names(m);
        qeb::engine::register_classes(m);
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        py::set_error(PyExc_RuntimeError, e.what());
    }
    return -1;
}

PyModuleDef_Slot engine_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_engine)},
    {0, nullptr},
};

PyModuleDef engine_def = {
    PyModuleDef_HEAD_INIT,
    "engine",      // m_name
    nullptr,       // m_doc: the module has no doc text
    0,             // m_size
    nullptr,       // m_methods
    engine_slots,  // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject *PyInit_engine() { return PyModuleDef_Init(&engine_def); }
