// Connection pairs, project and dataset, table ids. Each factory returns the
// classmethod object that a class body binds; `m` is the engine module,
// whose attributes the bodies read at call time.
#pragma once

#include <pybind11/pybind11.h>

namespace qeb::engine {

// connect(cls, document_class=None)
pybind11::object connect_method(const pybind11::module_ &m);

// get_project_id(cls, document_class)
pybind11::object get_project_id_method(const pybind11::module_ &m);

// get_bq_table_id(cls, document_class, is_log_table=False)
pybind11::object get_bq_table_id_method(const pybind11::module_ &m);

}  // namespace qeb::engine
