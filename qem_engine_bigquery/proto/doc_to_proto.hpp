// The class DocToProto: document classes as protobuf row types for the
// Storage Write API.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace qeb::proto {

namespace py = pybind11;

// The names of the value field classes of qem_fields that key
// DocToProto.type_dict, in the table's order.
std::vector<const char *> value_field_classes();

// Builds the class the way a class statement in `module` would. The names
// the module imported at start-up are read from `module` at call time.
py::object make_doc_to_proto(const py::module_ &module);

}  // namespace qeb::proto
