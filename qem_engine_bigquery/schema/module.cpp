// qem_engine_bigquery.schema: document classes as BigQuery table schemas.
// Start-up: the imports, then the class.
#include "columns.hpp"
#include "doc_to_schema.hpp"
#include "support/imports.hpp"
#include "support/module.hpp"

#include <vector>

namespace py = pybind11;

namespace {

void define_schema(py::module_ &m) {
    qeb::from_import(m, "google.cloud.bigquery", {"SchemaField"});
    qeb::from_import(m, "functools", {"lru_cache"});
    std::vector<const char *> field_classes{"BaseField"};
    for (const qeb::schema::TypeEntry &entry : qeb::schema::kTypeTable) {
        field_classes.push_back(entry.field_class);
    }
    qeb::from_import(m, "qem_fields", field_classes);
    qeb::from_import(m, "qem_engine", {"EmbeddedDocumentField", "ListField", "ExternalField"});
    qeb::schema::define_doc_to_schema(m);
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject *PyInit_schema() {
    return qeb::init_module<define_schema>("schema");
}
