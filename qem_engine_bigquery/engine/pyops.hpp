// The Python-semantics helpers of the engine's method bodies live in
// support/pyops.hpp, shared with the other modules; the engine reaches them
// under its own namespace.
#pragma once

#include "support/pyops.hpp"

namespace qeb::engine {

using qeb::call_with_mapping;
using qeb::contains;
using qeb::function_str;
using qeb::truthy;
using qeb::unpack;

}  // namespace qeb::engine
