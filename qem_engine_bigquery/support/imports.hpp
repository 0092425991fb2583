// A module's top-level import statements, run from C++ the way the
// interpreter runs them: through builtins.__import__ with the module's
// globals, so an import hook sees them as it sees those of a Python module,
// and each imported name bound as a module attribute, which the code reads
// at call time as Python code reads its globals.
#pragma once

#include "support/pyhelpers.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace qeb {

namespace py = pybind11;

namespace detail {

// What an import statement runs, at level 0 (absolute).
inline py::object import_level0(const py::module_ &m, const char *name,
                                const py::object &fromlist) {
    py::object globals = m.attr("__dict__");
    py::object import = py::module_::import("builtins").attr("__import__");
    return import(name, globals, globals, fromlist, 0);
}

// One name of `from <source> import <name>`: the attribute, else a
// submodule already loaded under that name, else the statement's
// ImportError.
inline py::object import_from(const py::object &source, const char *name) {
    PyObject *value = PyObject_GetAttrString(source.ptr(), name);
    if (value != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return new_reference(value);
    }
    PyErr_Clear();
    py::object source_name = py::getattr(source, "__name__", py::none());
    if (py::isinstance<py::str>(source_name)) {
        py::str full(source_name.cast<std::string>() + "." + name);
        PyObject *loaded = PyImport_GetModule(full.ptr());
        if (loaded != nullptr || PyErr_Occurred() != nullptr) {
            return new_reference(loaded);
        }
    }
    py::object path = py::getattr(source, "__file__", py::none());
    const bool located = py::isinstance<py::str>(path);
    py::str message =
        located ? py::str("cannot import name {!r} from {!r} ({})").format(name, source_name, path)
                : py::str("cannot import name {!r} from {!r} (unknown location)")
                      .format(name, source_name);
    PyErr_SetImportError(message.ptr(), source_name.ptr(), located ? path.ptr() : nullptr);
    throw py::error_already_set();
}

}  // namespace detail

// `import a.b.c`: binds the top-level package `a`.
inline void import_module(py::module_ &m, const char *name) {
    py::object top = detail::import_level0(m, name, py::none());
    const std::string dotted(name);
    m.attr(py::str(dotted.substr(0, dotted.find('.')))) = top;
}

// `from <source> import <names...>`, the names bound in the order given.
inline void from_import(py::module_ &m, const char *source, const std::vector<const char *> &names) {
    py::list fromlist;
    for (const char *name : names) {
        fromlist.append(name);
    }
    py::object module = detail::import_level0(m, source, py::tuple(fromlist));
    for (const char *name : names) {
        m.attr(name) = detail::import_from(module, name);
    }
}

}  // namespace qeb
