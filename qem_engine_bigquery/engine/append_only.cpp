#include "append_only.hpp"

#include "handling.hpp"
#include "replicate.hpp"
#include "sql.hpp"
#include "support/pyhelpers.hpp"
#include "support/pyops.hpp"

namespace qeb::engine {

namespace py = pybind11;

namespace {

py::object scan_source_sql(const py::object &cls, const py::object &document_class) {
    return backticked(cls.attr("get_bq_table_id")(document_class, false));
}

// Only inserts and loads reach the main table; other letters are dropped
// before anything is written.
bool is_written(const py::handle &task) {
    py::object op = task[py::str("op")];
    return op.equal(py::str("I")) || op.equal(py::str("L"));
}

// A task without an id still reports under the empty text, as the
// change-log replication does, rather than failing the whole call after
// its document was written.
py::object task_id(const py::handle &task) { return task.attr("get")("id", ""); }

py::object now(const py::module_ &m) { return m.attr("time").attr("time")(); }

py::object replicate(const py::module_ &m, const py::object &cls,
                     const py::object &document_class, const py::object &task_list) {
    py::list results;
    py::list selected;
    for (py::handle task : task_list) {
        if (is_written(task)) {
            selected.append(task);
        }
    }
    for (py::handle task : selected) {
        try {
            // The task's own content: create removes `_unknown` and `_id`
            // from it.
            cls.attr("create")(document_class, task[py::str("content")]);
            py::dict result;
            result["id"] = task_id(task);
            result["op"] = task[py::str("op")];
            result["time"] = now(m);
            result["status"] = py::int_(kStatusOk);
            results.append(result);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_Exception)) {
                throw;
            }
            while_handling(error.value(), [&] {
                py::dict result;
                result["id"] = task_id(task);
                result["op"] = task[py::str("op")];
                result["msg"] = py::str(error.value());
                result["time"] = now(m);
                result["status"] = py::int_(kStatusFailed);
                results.append(result);
            });
        }
    }
    return results;
}

}  // namespace

py::object append_only_scan_source_sql_method(const py::module_ &) {
    return qeb::make_classmethod(
        "_get_scan_source_sql",
        [](const py::object &cls, const py::object &document_class, const py::object &) {
            return scan_source_sql(cls, document_class);
        },
        py::arg("document_class"), py::arg("field_list"));
}

py::object append_only_replicate_method(const py::module_ &m) {
    return qeb::make_classmethod(
        "replicate",
        [m](const py::object &cls, const py::object &document_class,
            const py::object &task_list) { return replicate(m, cls, document_class, task_list); },
        py::arg("document_class"), py::arg("task_list"));
}

py::object append_only_merge_method(const py::module_ &) {
    // Without a change log there is nothing to merge; a new mapping every
    // call, so a caller that changes one changes no other.
    return qeb::make_classmethod(
        "merge",
        [](const py::object &, const py::object &, const py::object &, const py::object &,
           const py::object &, const py::object &) {
            py::dict report;
            report["state"] = "DONE";
            return report;
        },
        py::arg("document_class"), py::arg("start") = py::none(), py::arg("end") = py::none(),
        py::arg("purge") = false, py::arg("criteria") = py::none());
}

}  // namespace qeb::engine
