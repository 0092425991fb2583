// Write hooks: how each engine class sends the serialised rows of one write.
#pragma once

#include <pybind11/pybind11.h>

namespace qeb::engine {

// _write_insert(cls, writer, table_id, message_class, payload, offset=0) of
// BigqueryEngine: the strategy that writes nothing.
pybind11::object base_write_insert_method(const pybind11::module_ &m);

}  // namespace qeb::engine
