// The engine module's top-level imports.
#pragma once

#include <pybind11/pybind11.h>

namespace qeb::engine {

// Runs the module's imports in order and binds each imported name as a
// module attribute. The method bodies read these attributes at call time,
// as Python code reads its globals, so replacing one on the module (a test
// patching `engine.bigquery`, say) changes what the code uses.
void import_names(pybind11::module_ &m);

}  // namespace qeb::engine
