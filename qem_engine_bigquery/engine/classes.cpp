// The class tree. Each class is made the way a class statement makes it, and
// each class body below lists its definitions in the order the class
// defines them. Method bodies live in one file per concern and are reached
// through their factories; a method that another file supplies gets its line
// at the place marked for it.
#include "classes.hpp"

#include "append_only.hpp"
#include "async_insert.hpp"
#include "connections.hpp"
#include "create.hpp"
#include "converters.hpp"
#include "replicate.hpp"
#include "merge.hpp"
#include "retry.hpp"
#include "scan.hpp"
#include "sql.hpp"
#include "sql_templates.hpp"
#include "tables.hpp"
#include "writers.hpp"

#include <functional>
#include <utility>

namespace qeb::engine {

namespace py = pybind11;

namespace {

// The namespace of a class being made, filled in definition order, as the
// statements of a class body fill it (so a metaclass whose __prepare__
// records the order sees the real one).
class ClassBody {
public:
    explicit ClassBody(py::object ns) : ns_(std::move(ns)) {}
    void define(const char *name, const py::object &value) { ns_[py::str(name)] = value; }

private:
    py::object ns_;
};

// `class <name>(<base>): <doc> <body>` at module level: the base's metaclass,
// its __prepare__ when it has one, __module__, the doc (a class without one
// gets None, not its base's), __qualname__, then the body.
py::object make_class(py::module_ &m, const char *name, const py::object &base, const char *doc,
                      const std::function<void(ClassBody &)> &fill) {
    py::object meta = py::type::of(base);
    py::tuple bases = py::make_tuple(base);
    py::object ns = py::hasattr(meta, "__prepare__") ? meta.attr("__prepare__")(name, bases)
                                                     : py::object(py::dict());
    ns[py::str("__module__")] = m.attr("__name__");
    if (doc != nullptr) {
        ns[py::str("__doc__")] = py::str(doc);
    }
    ns[py::str("__qualname__")] = py::str(name);
    ClassBody body(ns);
    fill(body);
    py::object cls = meta(name, bases, ns);
    m.attr(name) = cls;
    return cls;
}

py::dict operators() {
    py::dict ops;
    ops["__eq__"] = "=";
    ops["__lt__"] = "<";
    ops["__le__"] = "<=";
    ops["__gt__"] = ">";
    ops["__ge__"] = ">=";
    ops["__ne__"] = "!=";
    ops["__in__"] = "IN";
    ops["__not_in__"] = "NOT IN";
    return ops;
}

// Read once, when the class is made.
py::dict time_partition_config(const py::module_ &m) {
    py::dict config;
    config["day"] = m.attr("bigquery").attr("TimePartitioningType").attr("DAY");
    config["hour"] = m.attr("bigquery").attr("TimePartitioningType").attr("HOUR");
    config["month"] = m.attr("bigquery").attr("TimePartitioningType").attr("MONTH");
    return config;
}

void bigquery_engine_body(const py::module_ &m, ClassBody &body) {
    body.define("support_unknown", py::bool_(false));
    body.define("engine_param", py::str("bigquery"));
    {
        // engine_connector = engine_writer = bigquery.Client
        py::object client = m.attr("bigquery").attr("Client");
        body.define("engine_connector", client);
        body.define("engine_writer", client);
    }
    body.define("scan_and_fetch", py::bool_(true));
    body.define("default_dataset", py::str("default"));
    body.define("OPERATORS", operators());
    body.define("TIME_PARTITION_CONFIG", time_partition_config(m));
    body.define("encoders", make_encoders(m));
    body.define("decoders", make_decoders(m));
    body.define("scan_sql_template", py::str(kScanSqlTemplate));
    body.define("merge_sql_template", py::str(kMergeSqlTemplate));

    body.define("connect", connect_method(m));
    body.define("get_project_id", get_project_id_method(m));
    body.define("_get_proto_data", get_proto_data_method(m));
    body.define("_write_insert", base_write_insert_method(m));
    body.define("_sql_safe", sql_safe_method(m));
    body.define("_get_sql_value_from_field_path", sql_value_method(m));
    body.define("_get_scan_source_sql", scan_source_sql_method(m));
    body.define("_get_unnest_sql", unnest_sql_method(m));
    body.define("scan", scan_method(m));
    body.define("search", search_method(m));
    body.define("get_table_info", get_table_info_method(m));
    body.define("get_bq_table_id", get_bq_table_id_method(m));
    body.define("_insert_retry", insert_retry_method(m));
    body.define("create_table", create_table_method(m));
    body.define("replicate", replicate_method(m));
    body.define("merge", merge_method(m));
    body.define("create", create_method(m));
    body.define("drop", drop_method(m));
}

void bigquery_write_engine_body(const py::module_ &m, ClassBody &body) {
    body.define("engine_writer", m.attr("bigquery_storage_v1").attr("BigQueryWriteClient"));
    body.define("_get_write_stream", committed_get_write_stream_method(m));
    body.define("_write_insert", committed_write_insert_method(m));
}

void bigquery_stream_engine_body(const py::module_ &m, ClassBody &body) {
    body.define("_get_write_stream", default_get_write_stream_method(m));
    body.define("_write_insert", default_write_insert_method(m));
}

void bigquery_append_only_engine_body(const py::module_ &m, ClassBody &body) {
    body.define("_get_scan_source_sql", append_only_scan_source_sql_method(m));
    body.define("replicate", append_only_replicate_method(m));
    body.define("merge", append_only_merge_method(m));
}

void bigquery_async_write_engine_body(const py::module_ &m, ClassBody &body) {
    body.define("engine_writer", m.attr("BigQueryWriteAsyncClient"));
    body.define("_get_write_stream", default_get_write_stream_method(m));
    body.define("_async_insert", async_insert_method(m));
}

void bigquery_batch_engine_body(const py::module_ &m, ClassBody &body) {
    body.define("_get_write_stream", pending_get_write_stream_method(m));
    body.define("_write_insert", pending_write_insert_method(m));
}

using BodyFn = void (*)(const py::module_ &, ClassBody &);

void define_class(py::module_ &m, const char *name, const char *base, const char *doc,
                  BodyFn fill) {
    make_class(m, name, m.attr(base), doc, [&](ClassBody &body) { fill(m, body); });
}

}  // namespace

void register_classes(py::module_ &m) {
    m.attr("WRITE_TIMEOUT") = py::float_(kWriteTimeout);
    m.attr("_forget_stamps") = forget_stamps_function();
    define_class(m, "BigqueryEngine", "Engine", "QEM Document Engine based on Bigquery\n\n    ",
                 bigquery_engine_body);
    define_class(m, "BigqueryWriteEngine", "BigqueryEngine",
                 "Bigquery Engine Writer Using Exact-Once strategy", bigquery_write_engine_body);
    define_class(m, "BigqueryStreamEngine", "BigqueryWriteEngine", nullptr,
                 bigquery_stream_engine_body);
    define_class(m, "BigqueryAppendOnlyEngine", "BigqueryStreamEngine", nullptr,
                 bigquery_append_only_engine_body);
    define_class(m, "BigqueryAsyncWriteEngine", "BigqueryEngine",
                 "Bigquery Engine Writer Using Streaming strategy",
                 bigquery_async_write_engine_body);
    define_class(m, "BigqueryBatchEngine", "BigqueryWriteEngine",
                 "Bigquery Engine Writer Using Batch strategy\n\n    ", bigquery_batch_engine_body);
}

}  // namespace qeb::engine
