// The read side: the scan source over the main and change-log tables, the
// list joins, `scan` and `search`. Each factory returns the classmethod
// object that a class body binds; `m` is the engine module, whose
// attributes the bodies read at call time.
#pragma once

#include <pybind11/pybind11.h>

namespace qeb::engine {

// _get_scan_source_sql(cls, document_class, field_list)
pybind11::object scan_source_sql_method(const pybind11::module_ &m);

// _get_unnest_sql(cls, document_class, field_list, current_path="")
// `current_path` is how the statement names the document walked: its
// dotted path, or below a list that list's alias and the path from it.
pybind11::object unnest_sql_method(const pybind11::module_ &m);

// scan(cls, _document_class, _acl_queries=None, _limit=1000, **kwargs)
pybind11::object scan_method(const pybind11::module_ &m);

// search(cls, _document_class, *args, _acl_queries=None, _limit=50, **kwargs)
pybind11::object search_method(const pybind11::module_ &m);

}  // namespace qeb::engine
