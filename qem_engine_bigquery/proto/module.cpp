// qem_engine_bigquery.proto: protobuf row types of document classes.
// Start-up: the imports, then the class.
#include "doc_to_proto.hpp"
#include "support/imports.hpp"
#include "support/module.hpp"

#include <vector>

namespace py = pybind11;

namespace {

void define_proto(py::module_ &m) {
    m.doc() = "Protobuf row types of document classes for the BigQuery Storage Write API.";
    qeb::from_import(m, "google.protobuf.descriptor_pb2",
                     {"DescriptorProto", "FieldDescriptorProto", "FileDescriptorProto"});
    qeb::from_import(m, "google.protobuf", {"message_factory"});
    std::vector<const char *> field_classes{"BaseField"};
    for (const char *name : qeb::proto::value_field_classes()) {
        field_classes.push_back(name);
    }
    qeb::from_import(m, "qem_fields", field_classes);
    qeb::from_import(m, "qem_engine", {"EmbeddedDocumentField", "ListField"});
    m.attr("DocToProto") = qeb::proto::make_doc_to_proto(m);
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject *PyInit_proto() {
    return qeb::init_module<define_proto>("proto");
}
