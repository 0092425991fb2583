#include "doc_to_proto.hpp"
#include "support/pyhelpers.hpp"

namespace py = pybind11;

namespace {

// The 21 value field classes that key DocToProto.type_dict.
constexpr const char *FIELD_CLASSES[] = {
    "BooleanField",  "ByteField",     "CompressedStringField", "DateField",      "DateTimeField",
    "DecimalField",  "DoubleField",   "Fixed32Field",          "Fixed64Field",   "FloatField",
    "Int32Field",    "Int64Field",    "IntField",              "JsonField",      "SFixed32Field",
    "SFixed64Field", "StringField",   "TimeField",             "TimestampField", "UInt32Field",
    "UInt64Field",
};

}  // namespace

// Imports bind module attributes like top-level import statements; the class
// reads them from the module at call time, so they can be replaced.
PYBIND11_MODULE(proto, m) {
    m.doc() = "Protobuf row types of document classes for the BigQuery Storage Write API.";
    qeb::import_into(m, "DescriptorProto", "google.protobuf.descriptor_pb2", "DescriptorProto");
    qeb::import_into(m, "FieldDescriptorProto", "google.protobuf.descriptor_pb2",
                     "FieldDescriptorProto");
    qeb::import_into(m, "FileDescriptorProto", "google.protobuf.descriptor_pb2",
                     "FileDescriptorProto");
    qeb::import_into(m, "message_factory", "google.protobuf.message_factory");
    qeb::import_into(m, "BaseField", "qem_fields", "BaseField");
    for (const char *name : FIELD_CLASSES) {
        qeb::import_into(m, name, "qem_fields", name);
    }
    qeb::import_into(m, "EmbeddedDocumentField", "qem_engine", "EmbeddedDocumentField");
    qeb::import_into(m, "ListField", "qem_engine", "ListField");

    m.attr("DocToProto") = qeb::proto::make_doc_to_proto(m);
}
