// Table look-up, creation and removal. All three work on the default
// connection pair (`cls.get_connection()` without a class), although their
// table ids come from the document class's address.
#pragma once

#include <pybind11/pybind11.h>

namespace qeb::engine {

// get_table_info(cls, table_id)
pybind11::object get_table_info_method(const pybind11::module_ &m);

// create_table(cls, document_class, is_log_table=False)
pybind11::object create_table_method(const pybind11::module_ &m);

// drop(cls, document_class)
pybind11::object drop_method(const pybind11::module_ &m);

}  // namespace qeb::engine
