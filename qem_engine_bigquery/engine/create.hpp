// Writing one document, with the recovery (recovery.hpp) that brings its
// table into shape.
#pragma once

#include <pybind11/pybind11.h>

namespace qeb::engine {

// create(cls, document_class, db_content, doc_id=None)
pybind11::object create_method(const pybind11::module_ &m);

}  // namespace qeb::engine
