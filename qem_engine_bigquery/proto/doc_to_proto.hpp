// The class DocToProto: document classes as protobuf row types for the
// Storage Write API.
#pragma once

#include <pybind11/pybind11.h>

namespace qeb {
namespace proto {

namespace py = pybind11;

// Builds the class the way a class statement in `module` would. The names
// the module imported at start-up are read from `module` at call time.
py::object make_doc_to_proto(const py::module_ &module);

}  // namespace proto
}  // namespace qeb
