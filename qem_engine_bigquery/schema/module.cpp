// qem_engine_bigquery.schema: document classes as BigQuery table schemas.
#include "doc_to_schema.hpp"

PYBIND11_MODULE(schema, m) { qeb::schema::define_doc_to_schema(m); }
