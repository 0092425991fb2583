// Attribute names and mapping keys as Python code has them: one interned
// str per name. The interpreter's type attribute cache only serves
// interned names, and a dict finds an interned key by identity; a name made
// afresh for each look-up (what `obj.attr("x")` does) misses that cache and
// walks the class's whole MRO, comparing texts, every time. Only the name
// is kept: the look-up itself still happens at call time.
#pragma once

#include "support/pyhelpers.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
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

}  // namespace qeb
