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
#include <cstdint>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

namespace qeb {

namespace py = pybind11;

namespace detail {

// Interned names by the address of their literal: open addressing in a
// power-of-two table, so a look-up is a multiplication, a shift, a mask and
// a compare or two (a call makes dozens of them). Never freed, as interned strings are
// not.
class NameTable {
public:
    py::handle find_or_add(const char *literal) {
        std::size_t index = slot_of(literal, slots_.size());
        while (slots_[index].literal != nullptr) {
            if (slots_[index].literal == literal) {
                return slots_[index].name;
            }
            index = (index + 1) & (slots_.size() - 1);
        }
        auto made = new_reference<py::str>(PyUnicode_InternFromString(literal));
        slots_[index] = Slot{literal, std::move(made)};
        if (++used_ * 2 > slots_.size()) {
            grow();
        }
        return find_or_add(literal);
    }

private:
    struct Slot {
        const char *literal = nullptr;
        py::object name;
    };

    // Fibonacci hashing: literals lie side by side, and their addresses
    // taken as they are would fill one run of neighbouring slots.
    static std::size_t slot_of(const char *literal, std::size_t size) {
        const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(literal));
        return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ULL) >> 40) & (size - 1);
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (Slot &slot : old) {
            if (slot.literal != nullptr) {
                std::size_t index = slot_of(slot.literal, slots_.size());
                while (slots_[index].literal != nullptr) {
                    index = (index + 1) & (slots_.size() - 1);
                }
                slots_[index] = std::move(slot);
            }
        }
    }

    std::vector<Slot> slots_ = std::vector<Slot>(256);
    std::size_t used_ = 0;
};

inline NameTable &name_table() {
    static auto *const table = new NameTable();
    return *table;
}

}  // namespace detail

// The interned str of a string literal, made on its first use. Keyed by the
// literal's address, which is why only arrays (literals) are taken.
template <std::size_t N>
py::handle interned(const char (&literal)[N]) {
    return detail::name_table().find_or_add(literal);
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

namespace detail {

template <std::size_t N, typename... Handles>
py::object vectorcall_method(const py::handle &obj, const char (&name)[N],
                             const py::handle &kwnames, const Handles &...args) {
    static_assert((std::is_base_of_v<py::handle, Handles> && ...),
                  "arguments must be py::handle or py::object");
    PyObject *stack[] = {nullptr, obj.ptr(), args.ptr()...};
    const std::size_t named =
        kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
    return new_reference(PyObject_VectorcallMethod(
        interned(name).ptr(), stack + 1,
        (sizeof...(Handles) + 1 - named) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

}  // namespace detail

// `obj.name(*args)` the way the interpreter calls a method: the attribute
// is looked up at the call, but no bound method object is made when it is
// a plain method of the type.
template <std::size_t N, typename... Handles>
py::object call_method(const py::handle &obj, const char (&name)[N], const Handles &...args) {
    return detail::vectorcall_method(obj, name, py::handle(), args...);
}

// `obj.name(*positional, **dict(zip(kwnames, values)))`, as `call_kw`.
template <std::size_t N, typename... Handles>
py::object call_method_kw(const py::handle &obj, const char (&name)[N], const py::handle &kwnames,
                          const Handles &...args) {
    return detail::vectorcall_method(obj, name, kwnames, args...);
}

}  // namespace qeb
