#include "tables.hpp"

#include "bounds.hpp"
#include "support/pyhelpers.hpp"
#include "support/pyops.hpp"

namespace qeb::engine {

namespace py = pybind11;

namespace {

// The query client of the default pair; the writer is not used here.
py::object default_query_client(const py::object &cls) {
    auto [db_con, db_writer] = unpack<2>(cls.attr("get_connection")());
    return db_con;
}

py::object get_table_info(const py::module_ &m, const py::object &cls, const py::object &table_id) {
    py::object db_con = default_query_client(cls);
    try {
        // Bounded as a write inside a write's recovery.
        return table_call(m, [&](const py::dict &bounds) {
            return db_con.attr("get_table")(table_id, **bounds);
        });
    } catch (py::error_already_set &e) {
        // Only a missing table is an answer; every other error is the caller's.
        if (e.matches(m.attr("NotFound"))) {
            return py::none();
        }
        throw;
    }
}

py::object create_table(const py::module_ &m, const py::object &cls,
                        const py::object &document_class, const py::object &is_log_table) {
    py::object db_con = default_query_client(cls);
    py::object table_schema =
        m.attr("DocToSchema").attr("get_schema_bq")(document_class, is_log_table);
    py::object table_id = cls.attr("get_bq_table_id")(document_class, is_log_table);
    py::object new_table = m.attr("bigquery").attr("Table")(table_id, table_schema);
    py::object table_meta_data = document_class.attr("get_meta_data")();
    py::object cluster_fields = table_meta_data.attr("get")("cluster_fields", py::dict());
    py::object partition_info = table_meta_data.attr("get")("partition_info", py::dict());
    if (truthy(cluster_fields)) {
        new_table.attr("clustering_fields") = cluster_fields;
    }
    // Every KeyError of the partitioning is raised here, before the client
    // is asked for anything, so a bad configuration creates no table. A type
    // the configuration does not know gives no partitioning and no error.
    if (truthy(partition_info) &&
        contains(cls.attr("TIME_PARTITION_CONFIG"), partition_info[py::str("type")])) {
        py::object time_partitioning = m.attr("bigquery").attr("TimePartitioning");
        py::object type = cls.attr("TIME_PARTITION_CONFIG")[partition_info[py::str("type")]];
        py::object field = partition_info[py::str("field")];
        new_table.attr("time_partitioning") =
            time_partitioning(py::arg("type_") = type, py::arg("field") = field);
    }
    // An existing table stays as it is, also when its columns differ.
    table_call(m, [&](const py::dict &bounds) {
        return db_con.attr("create_table")(new_table, py::arg("exists_ok") = true, **bounds);
    });
    return py::none();
}

py::object drop(const py::object &cls, const py::object &document_class) {
    py::object db_con = default_query_client(cls);
    // Both ids first, so a failure to name the tables deletes nothing.
    py::object table_id =
        cls.attr("get_bq_table_id")(document_class, py::arg("is_log_table") = false);
    py::object log_table_id =
        cls.attr("get_bq_table_id")(document_class, py::arg("is_log_table") = true);
    db_con.attr("delete_table")(table_id, py::arg("not_found_ok") = true);
    db_con.attr("delete_table")(log_table_id, py::arg("not_found_ok") = true);
    return py::none();
}

}  // namespace

py::object get_table_info_method(const py::module_ &m) {
    return qeb::make_classmethod(
        "get_table_info",
        [m](const py::object &cls, const py::object &table_id) {
            return get_table_info(m, cls, table_id);
        },
        py::arg("table_id"));
}

py::object create_table_method(const py::module_ &m) {
    return qeb::make_classmethod(
        "create_table",
        [m](const py::object &cls, const py::object &document_class,
            const py::object &is_log_table) {
            return create_table(m, cls, document_class, is_log_table);
        },
        py::arg("document_class"), py::arg("is_log_table") = false);
}

py::object drop_method(const py::module_ &) {
    return qeb::make_classmethod("drop", drop, py::arg("document_class"));
}

}  // namespace qeb::engine
