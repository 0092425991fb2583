// Small helpers shared by the extension modules: class methods made the way
// a class statement makes them, attribute reads that bypass instance
// overrides, and guards for walks over classes that may contain themselves.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace qeb {

namespace py = pybind11;

// Wrap a callable as a `classmethod` object. This is the one place that
// touches reference counts by hand: PyClassMethod_New returns a new
// reference, which py::reinterpret_steal takes over.
inline py::object classmethod(const py::object &func) {
    PyObject *cm = PyClassMethod_New(func.ptr());
    if (cm == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(cm);
}

// Build a class method from a C++ function; `extra` carries py::arg(...),
// py::kw_only() and the like, after the implicit "cls" argument.
template <typename Func, typename... Extra>
py::object make_classmethod(const char *name, Func &&f, const Extra &...extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(name), py::arg("cls"), extra...);
    return classmethod(fn);
}

// object.__getattribute__(obj, name): the generic look-up, so that an
// instance's own __getattr__ or a property on the document cannot change
// what a walk sees.
inline py::object generic_getattr(const py::handle &obj, const py::handle &name) {
    PyObject *r = PyObject_GenericGetAttr(obj.ptr(), name.ptr());
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// RAII guard around Py_EnterRecursiveCall: a class that embeds itself ends
// in RecursionError naming the class instead of overflowing the C stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const std::string &where) {
        if (Py_EnterRecursiveCall(where.c_str()) != 0) {
            throw py::error_already_set();
        }
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// Import a module and bind it (or one of its attributes) on `module` under
// `as`, like a Python module's top-level import statement.
inline py::object import_into(py::module_ &module, const char *as, const char *from,
                              const char *attr = nullptr) {
    py::object value = py::module_::import(from);
    if (attr != nullptr) {
        value = value.attr(attr);
    }
    module.attr(as) = value;
    return value;
}

}  // namespace qeb
