// Python operations spelled out the way the interpreter performs them: truth
// tests, membership, unpacking into a fixed number of names, calls with
// `**mapping`, and the interpreter's name of a callable. pybind11's own
// shortcuts differ in small ways (its `operator bool` tests the pointer, its
// `**` assumes a dict), and callers see those differences.
#pragma once

#include "support/pyhelpers.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <string>
#include <utility>

namespace qeb {

namespace py = pybind11;

// `if value:`
inline bool truthy(const py::handle &value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) {
        raise_set_error();
    }
    return result != 0;
}

// `item in container`
inline bool contains(const py::handle &container, const py::handle &item) {
    const int result = PySequence_Contains(container.ptr(), item.ptr());
    if (result < 0) {
        raise_set_error();
    }
    return result != 0;
}

// `a, b, ... = value`, with the interpreter's errors for a value that is not
// iterable or yields too few or too many items.
template <std::size_t N>
std::array<py::object, N> unpack(const py::handle &value) {
    // A tuple of the very size, as the interpreter's own unpacking takes
    // it: its items, without an iterator.
    if (PyTuple_CheckExact(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == N) {
        std::array<py::object, N> items;
        for (std::size_t i = 0; i < N; ++i) {
            items[i] = py::reinterpret_borrow<py::object>(
                PyTuple_GET_ITEM(value.ptr(), static_cast<Py_ssize_t>(i)));
        }
        return items;
    }
    PyObject *it = PyObject_GetIter(value.ptr());
    if (it == nullptr && PyErr_ExceptionMatches(PyExc_TypeError) &&
        Py_TYPE(value.ptr())->tp_iter == nullptr && PySequence_Check(value.ptr()) == 0) {
        PyErr_Clear();
        throw py::type_error(std::string("cannot unpack non-iterable ") +
                             Py_TYPE(value.ptr())->tp_name + " object");
    }
    py::object iterator = new_reference(it);
    std::array<py::object, N> items;
    for (std::size_t i = 0; i < N; ++i) {
        PyObject *item = PyIter_Next(iterator.ptr());
        if (item == nullptr && PyErr_Occurred() == nullptr) {
            throw py::value_error("not enough values to unpack (expected " + std::to_string(N) +
                                  ", got " + std::to_string(i) + ")");
        }
        items[i] = new_reference(item);
    }
    PyObject *extra = PyIter_Next(iterator.ptr());
    if (extra != nullptr) {
        py::object surplus = new_reference(extra);
        throw py::value_error("too many values to unpack (expected " + std::to_string(N) + ")");
    }
    if (PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    return items;
}

// How the interpreter names a callable in call errors: "module.qualname()".
inline std::string function_str(const py::handle &callee) {
    py::object qualname = py::getattr(callee, "__qualname__", py::none());
    if (!py::isinstance<py::str>(qualname)) {
        return py::str(py::type::of(callee).attr("__name__")).cast<std::string>() + " object";
    }
    py::object module = py::getattr(callee, "__module__", py::none());
    std::string name = qualname.cast<std::string>() + "()";
    if (py::isinstance<py::str>(module) && module.cast<std::string>() != "builtins") {
        name = module.cast<std::string>() + "." + name;
    }
    return name;
}

// `callee(**mapping)`: a dict is passed as it is, any other mapping is
// copied through its keys(), and anything else fails with the interpreter's
// TypeError for keyword arguments that are no mapping.
inline py::object call_with_mapping(const py::object &callee, const py::object &mapping) {
    py::object kwargs = mapping;
    if (!PyDict_CheckExact(mapping.ptr())) {
        py::dict copy;
        if (PyDict_Merge(copy.ptr(), mapping.ptr(), 1) != 0) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                throw py::type_error(function_str(callee) +
                                     " argument after ** must be a mapping, not " +
                                     Py_TYPE(mapping.ptr())->tp_name);
            }
            throw py::error_already_set();
        }
        kwargs = std::move(copy);
    }
    py::tuple no_args;
    return new_reference(PyObject_Call(callee.ptr(), no_args.ptr(), kwargs.ptr()));
}

}  // namespace qeb
