// The append-only engine: no change-log table. Insert and load tasks go
// straight into the main table, scans read it alone, merging has nothing
// to do.
#pragma once

#include <pybind11/pybind11.h>

namespace qeb::engine {

// _get_scan_source_sql(cls, document_class, field_list): the backticked
// main table id.
pybind11::object append_only_scan_source_sql_method(const pybind11::module_ &m);

// replicate(cls, document_class, task_list): each "I" or "L" task through
// cls.create; one result per such task, with its time and status.
pybind11::object append_only_replicate_method(const pybind11::module_ &m);

// merge(cls, document_class, start=None, end=None, purge=False,
// criteria=None): {"state": "DONE"}.
pybind11::object append_only_merge_method(const pybind11::module_ &m);

}  // namespace qeb::engine
