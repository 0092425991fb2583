#include "imports.hpp"

#include "support/imports.hpp"

namespace qeb::engine {

namespace py = pybind11;

void import_names(py::module_ &m) {
    import_module(m, "uuid");
    from_import(m, "typing", {"Type"});
    import_module(m, "time");
    from_import(m, "datetime", {"datetime", "timedelta"});
    // Binds `google`; `google.auth.default` is reached through it per call.
    import_module(m, "google.auth");
    from_import(m, "google.api_core.exceptions",
                {"PermissionDenied", "NotFound", "InvalidArgument", "OutOfRange"});
    from_import(m, "google.cloud", {"bigquery"});
    from_import(m, "google.cloud", {"bigquery_storage_v1"});
    from_import(m, "google.cloud.bigquery_storage_v1.types",
                {"WriteStream", "AppendRowsRequest", "ProtoSchema", "ProtoRows"});
    from_import(m, "google.cloud.bigquery_storage_v1.services.big_query_write",
                {"BigQueryWriteAsyncClient"});
    from_import(m, "google.protobuf.descriptor_pb2", {"DescriptorProto"});
    from_import(m, "qem_dreb_proto", {"DrebProto"});
    from_import(m, "qem_fields", {"TimestampField", "DateTimeField", "TimeField"});
    from_import(m, "qem_engine", {"Engine", "BaseDocument", "EmbeddedDocumentField", "ListField"});
    from_import(m, "qem_engine_bigquery.proto", {"DocToProto"});
    from_import(m, "qem_engine_bigquery.schema", {"DocToSchema"});
}

}  // namespace qeb::engine
