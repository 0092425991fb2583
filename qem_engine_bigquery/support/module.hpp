// The one way an extension module of this package starts.
//
// The entry point is written out instead of using PYBIND11_MODULE because
// that macro turns any error of the module body into
// ImportError("initialization failed"); here the import fails with the
// body's own error, as a Python module's would. Multi-phase initialisation
// lets the import system drop a module whose body failed from sys.modules
// (and never bind it on the package), and a later import runs the body again
// from the start.
//
//     extern "C" PYBIND11_EXPORT PyObject *PyInit_name() {
//         return qeb::init_module<define_name>("name");
//     }
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>

namespace qeb {

namespace py = pybind11;

// The body of a module: what a Python module's top level runs, in order.
using ModuleBody = void (*)(py::module_ &);

namespace detail {

// Py_mod_exec: runs the body, and turns a C++ error into the Python error it
// stands for.
template <ModuleBody Body>
int exec_module(PyObject *module) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(module);
        Body(m);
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

}  // namespace detail

// The PyInit_ result of module `name` (a string literal, the last part of
// the module's full name): a definition without doc text, state or methods,
// whose one execution step is `Body`.
template <ModuleBody Body>
PyObject *init_module(const char *name) {
    PYBIND11_CHECK_PYTHON_VERSION
    static PyModuleDef_Slot slots[] = {
        {Py_mod_exec, reinterpret_cast<void *>(&detail::exec_module<Body>)},
        {0, nullptr},
    };
    static PyModuleDef definition = {
        PyModuleDef_HEAD_INIT,
        name,     // m_name
        nullptr,  // m_doc: a module's doc text, if any, is set by its body
        0,        // m_size
        nullptr,  // m_methods
        slots,    // m_slots
        nullptr,  // m_traverse
        nullptr,  // m_clear
        nullptr,  // m_free
    };
    return PyModuleDef_Init(&definition);
}

}  // namespace qeb
