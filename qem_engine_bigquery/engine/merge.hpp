// Applying the change log of a document class to its main table: an
// optional purge of old change-log rows, one MERGE statement, and the
// report of the MERGE job.
#pragma once

#include <pybind11/pybind11.h>

namespace qeb::engine {

// merge(cls, document_class, start=None, end=None, purge=False, criteria=None)
pybind11::object merge_method(const pybind11::module_ &m);

}  // namespace qeb::engine
