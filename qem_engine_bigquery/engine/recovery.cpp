#include "recovery.hpp"

#include "bounds.hpp"
#include "support/pyops.hpp"

namespace qeb::engine {

namespace py = pybind11;

Comparison compare_with_document(const py::module_ &m, const py::object &document_class,
                                 const py::object &table_info, bool is_log_table) {
    py::object schema = m.attr("DocToSchema");
    py::object document_schema = is_log_table
        ? schema.attr("get_schema_bq")(document_class, py::arg("is_log_table") = true)
        : schema.attr("get_schema_bq")(document_class);
    py::object bq_fields = schema.attr("get_schema_fields")(table_info.attr("schema"));
    py::object document_fields = schema.attr("get_schema_fields")(document_schema);
    if (truthy(bq_fields.attr("issubset")(document_fields))) {
        return {TableFit::kNarrower, document_schema};
    }
    if (truthy(document_fields.attr("issubset")(bq_fields))) {
        return {TableFit::kWider, document_schema};
    }
    return {TableFit::kDifferent, document_schema};
}

void give_schema(const py::module_ &m, const py::object &db_con, const py::object &table_info,
                 const py::object &schema) {
    table_info.attr("schema") = schema;
    py::list fields;
    fields.append("schema");
    table_call(m, [&](const py::dict &bounds) {
        return db_con.attr("update_table")(table_info, fields, **bounds);
    });
}

}  // namespace qeb::engine
