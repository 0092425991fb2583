// Attribute names, mapping keys and calls as Python code has them: one interned
// str per name. The interpreter's type attribute cache only serves
// interned names, and a dict finds an interned key by identity; a name made
// afresh for each look-up (what `obj.attr("x")` does) misses that cache and
// walks the class's whole MRO, comparing texts, every time. Only the name
// is kept: the look-up itself still happens at call time (a module's names
// are read again whenever its namespace changed). Calls go through
// the interpreter's fast call protocol with interned keyword names, as the
// interpreter's own calls do, instead of building an argument tuple and a
// keyword dict whose fresh keys each callee compares by their text.
#pragma once

#include "support/pyhelpers.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace qeb {

namespace py = pybind11;

// A name given as a template argument: `interned<"x">()`.
template <std::size_t N>
struct Name {
    char text[N] = {};
    // Implicit, so that a string literal is a Name.
    constexpr Name(const char (&literal)[N]) {  // NOLINT(google-explicit-constructor)
        for (std::size_t i = 0; i < N; ++i) {
            text[i] = literal[i];
        }
    }
};

namespace detail {

// A new interned str that is never given back, as interned strings are not.
inline py::handle intern_forever(const char *text) {
    return new_reference<py::str>(PyUnicode_InternFromString(text)).release();
}

}  // namespace detail

// The interned str of a name, made on its first use. Each name has its own
// slot, so a use is one load.
template <Name S>
py::handle interned() {
    static const py::handle name = detail::intern_forever(S.text);
    return name;
}

namespace detail {

// What one look-up of a name in a dict found, and the dict's version then.
// A dict's version changes with every change to it and no two dicts share
// one, so while the version stands the same look-up finds the same value,
// which the dict still holds. The interpreter keeps its reads of globals
// and of module attributes the same way.
struct DictRead {
    PyObject *dict = nullptr;
    std::uint64_t version = 0;
    PyObject *value = nullptr;
};

// `dict[key]` borrowed, or null (with an error set if the look-up failed).
inline PyObject *read_dict(DictRead &last, PyObject *dict, PyObject *key) {
    const std::uint64_t version = reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
    if (last.dict == dict && last.version == version) {
        return last.value;
    }
    PyObject *found = PyDict_GetItemWithError(dict, key);
    if (found != nullptr) {
        last = DictRead{dict, version, found};
    }
    return found;
}

}  // namespace detail

namespace detail {

// The entry `S` of a namespace dict, borrowed, or null when it has none.
template <Name S>
PyObject *namespace_entry(PyObject *dict) {
    static DictRead last;
    PyObject *found = read_dict(last, dict, interned<S>().ptr());
    if (found == nullptr && PyErr_Occurred() != nullptr) {
        raise_set_error();
    }
    return found;
}

}  // namespace detail

// A module-level name read as a Python function body reads its globals:
// from the module's namespace, at call time. A name not there is looked up
// as an attribute of the module, which raises its AttributeError.
template <Name S>
py::object global_name(const py::module_ &m) {
    if (PyObject *found = detail::namespace_entry<S>(PyModule_GetDict(m.ptr()))) {
        return py::reinterpret_borrow<py::object>(found);
    }
    return m.attr(interned<S>());
}

// `obj.name` where `obj` is usually a module (`google.auth`): a plain
// module's attribute is the entry of its namespace, as the interpreter
// reads it; anything else, or a name the namespace lacks, is an ordinary
// attribute look-up (a module's __getattr__, its AttributeError).
template <Name S>
py::object module_attr(const py::handle &obj) {
    static_assert(S.text[0] != '_' || S.text[1] != '_',
                  "a dunder name is the module type's, not the namespace's");
    if (PyModule_CheckExact(obj.ptr())) {
        if (PyObject *found = detail::namespace_entry<S>(PyModule_GetDict(obj.ptr()))) {
            return py::reinterpret_borrow<py::object>(found);
        }
    }
    return obj.attr(interned<S>());
}

// The tuple of interned keyword names of a call, made on its first use.
template <Name... S>
py::handle keywords() {
    static const py::handle names = py::make_tuple(interned<S>()...).release();
    return names;
}

namespace detail {

template <typename... Handles>
py::object vectorcall(const py::handle &callee, const py::handle &kwnames,
                      const Handles &...args) {
    // Only handles and objects: an accessor or a cast would make a
    // temporary that dies before the call.
    static_assert((std::is_base_of_v<py::handle, Handles> && ...),
                  "arguments must be py::handle or py::object");
    // The slot before the arguments lets a bound method put its instance
    // there instead of copying the arguments.
    PyObject *stack[] = {nullptr, args.ptr()...};
    const std::size_t named =
        kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
    return new_reference(PyObject_Vectorcall(callee.ptr(), stack + 1,
                                             (sizeof...(Handles) - named) |
                                                 PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             kwnames.ptr()));
}

}  // namespace detail

// `callee(*args)` the way the interpreter calls: no argument tuple is built
// for a callee that takes the fast protocol.
template <typename... Handles>
py::object call(const py::handle &callee, const Handles &...args) {
    return detail::vectorcall(callee, py::handle(), args...);
}

// `callee(*positional, **dict(zip(kwnames, values)))`: the last
// len(kwnames) arguments are the values of the keywords that `kwnames`
// (from `keywords(...)`) names, in its order.
template <typename... Handles>
py::object call_kw(const py::handle &callee, const py::handle &kwnames, const Handles &...args) {
    return detail::vectorcall(callee, kwnames, args...);
}

namespace detail {

template <typename... Handles>
py::object vectorcall_method(const py::handle &obj, const py::handle &name,
                             const py::handle &kwnames, const Handles &...args) {
    static_assert((std::is_base_of_v<py::handle, Handles> && ...),
                  "arguments must be py::handle or py::object");
    PyObject *stack[] = {nullptr, obj.ptr(), args.ptr()...};
    const std::size_t named =
        kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
    return new_reference(PyObject_VectorcallMethod(
        name.ptr(), stack + 1,
        (sizeof...(Handles) + 1 - named) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

}  // namespace detail

// `obj.name(*args)` the way the interpreter calls a method: the attribute
// is looked up at the call, but no bound method object is made when it is
// a plain method of the type.
template <Name S, typename... Handles>
py::object call_method(const py::handle &obj, const Handles &...args) {
    return detail::vectorcall_method(obj, interned<S>(), py::handle(), args...);
}

// `obj.name(*positional, **dict(zip(kwnames, values)))`, as `call_kw`.
template <Name S, typename... Handles>
py::object call_method_kw(const py::handle &obj, const py::handle &kwnames,
                          const Handles &...args) {
    return detail::vectorcall_method(obj, interned<S>(), kwnames, args...);
}

}  // namespace qeb
