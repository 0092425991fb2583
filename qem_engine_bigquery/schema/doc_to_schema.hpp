// DocToSchema: a document class described as the columns of a BigQuery
// table, in JSON form (column entries) and as the client's SchemaField.
#pragma once

#include <pybind11/pybind11.h>

namespace qeb::schema {

namespace py = pybind11;

// Defines DocToSchema on `module`, whose imported names it reads at call
// time.
void define_doc_to_schema(py::module_ &module);

}  // namespace qeb::schema
