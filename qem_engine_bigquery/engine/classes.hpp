// The six engine classes.
#pragma once

#include <pybind11/pybind11.h>

namespace qeb::engine {

// Creates the classes in order and binds each on the module as it is made;
// an error stops at the class being made, the later ones never exist.
void register_classes(pybind11::module_ &m);

}  // namespace qeb::engine
