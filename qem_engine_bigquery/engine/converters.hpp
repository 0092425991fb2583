// Value converters of the class attributes `encoders` and `decoders`:
// plain functions of one argument (not class methods), so a caller takes one
// out of the mapping and passes the value alone.
#pragma once

#include <pybind11/pybind11.h>

namespace qeb::engine {

// The mapping {TimestampField: ..., DateTimeField: ..., TimeField: ...}; the
// keys are the field classes bound on the module.
pybind11::dict make_encoders(const pybind11::module_ &m);

// Seconds to integer microseconds, truncated toward zero like int(): an
// int stays exact, a float such as 1.000001 gives 1000000 (its product lies
// just below 1000001).
pybind11::object micros_of_seconds(const pybind11::handle &seconds);

// The mapping {TimestampField: ...}.
pybind11::dict make_decoders(const pybind11::module_ &m);

}  // namespace qeb::engine
