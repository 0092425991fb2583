// Attribute names, mapping keys and calls as Python code has them: one interned
// str per name. The interpreter's type attribute cache only serves
// interned names, and a dict finds an interned key by identity; a name made
// afresh for each look-up (what `obj.attr("x")` does) misses that cache and
// walks the class's whole MRO, comparing texts, every time. Only the name
// is kept: the look-up itself still happens at call time. Calls go through
// the interpreter's fast call protocol with interned keyword names, as the
// interpreter's own calls do, instead of building an argument tuple and a
// keyword dict whose fresh keys each callee compares by their text.
#pragma once

#include "support/pyhelpers.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <map>
#include <type_traits>
#include <unordered_map>

namespace qeb {

namespace py = pybind11;

// The interned str of a string literal, made on its first use. Keyed by the
// literal's address, which is why only arrays (literals) are taken. The
// table lives as long as the module (never freed, as interned strings are
// not).
template <std::size_t N>
py::handle interned(const char (&literal)[N]) {
    static auto *const names = new std::unordered_map<const char *, py::object>();
    auto found = names->find(literal);
    if (found != names->end()) {
        return found->second;
    }
    auto made = new_reference<py::str>(PyUnicode_InternFromString(literal));
    return names->emplace(literal, std::move(made)).first->second;
}

// A module-level name read as a Python function body reads its globals:
// from the module's namespace, at call time. A name not there is looked up
// as an attribute of the module, which raises its AttributeError.
template <std::size_t N>
py::object global_name(const py::module_ &m, const char (&literal)[N]) {
    const py::handle key = interned(literal);
    PyObject *found = PyDict_GetItemWithError(PyModule_GetDict(m.ptr()), key.ptr());
    if (found != nullptr) {
        return py::reinterpret_borrow<py::object>(found);
    }
    if (PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    return m.attr(key);
}

// The tuple of interned keyword names of a call, made on its first use.
template <std::size_t... N>
py::handle keywords(const char (&...literals)[N]) {
    using Key = std::array<const char *, sizeof...(N)>;
    static auto *const tuples = new std::map<Key, py::object>();
    const Key key{literals...};
    auto found = tuples->find(key);
    if (found != tuples->end()) {
        return found->second;
    }
    py::tuple names = py::make_tuple(interned(literals)...);
    return tuples->emplace(key, std::move(names)).first->second;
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

}  // namespace qeb
