// Small helpers shared by the extension modules: new references taken over
// from the C-API, class methods made the way a class statement makes them,
// attribute reads that bypass instance overrides, and a guard for deep walks.
#pragma once

#include "support/native.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace qeb {

namespace py = pybind11;

// Raises the Python error that a C-API call set. Kept out of line and out of
// the way: every call site only tests and jumps, and the code that runs on
// every write stays compact.
[[noreturn, gnu::cold, gnu::noinline]] inline void raise_set_error() {
    throw py::error_already_set();
}

// Takes over the new reference that a C-API call returned; null means the
// call failed and set an error, which is raised. This is the one place that
// hands reference counts to pybind11 by hand: every other caller goes
// through it. `T` names the type the caller knows the result to have
// (py::str for a C-API call that answers a str).
template <typename T = py::object>
T new_reference(PyObject *result) {
    if (result == nullptr) {
        raise_set_error();
    }
    return py::reinterpret_steal<T>(result);
}

// Raises `error`, an exception instance, as it stands: its __context__,
// __cause__ and traceback stay what they are, as for an exception that is
// let through rather than raised anew (PyErr_SetObject would chain it to the
// exception being handled). The C-API steals the three references, so they
// are handed over here.
[[noreturn]] inline void raise_as_it_stands(const py::object &error) {
    py::object type = py::type::of(error);
    py::object traceback = error.attr("__traceback__");
    PyErr_Restore(type.release().ptr(), error.inc_ref().ptr(),
                  traceback.is_none() ? nullptr : traceback.release().ptr());
    throw py::error_already_set();
}

// Wrap a callable as a `classmethod` object.
inline py::object classmethod(const py::object &func) {
    return new_reference(PyClassMethod_New(func.ptr()));
}

// Build a class method from a C++ function; `extra` carries py::arg(...),
// py::kw_only() and the like, after the implicit "cls" argument. One that
// takes and answers Python objects only, by named parameters, is a
// built-in of the fast call protocol; the others (*args, **kwargs) go
// through pybind11's binding.
template <typename Func, typename... Extra>
py::object make_classmethod(const char *name, Func &&f, const Extra &...extra) {
    if constexpr (native::supports<Func, py::arg, Extra...>()) {
        return classmethod(native_function(name, std::forward<Func>(f), py::arg("cls"), extra...));
    } else {
        py::cpp_function fn(std::forward<Func>(f), py::name(name), py::arg("cls"), extra...);
        return classmethod(fn);
    }
}

// object.__getattribute__(obj, name): the generic look-up, so that an
// instance's own __getattr__ or a property on the document cannot change
// what a walk sees.
inline py::object generic_getattr(const py::handle &obj, const py::handle &name) {
    return new_reference(PyObject_GenericGetAttr(obj.ptr(), name.ptr()));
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

}  // namespace qeb
