// The Python-semantics helpers live in support/pyops.hpp, shared with the
// other modules; this header keeps them reachable under the engine's
// namespace for the engine files that still include it.
#pragma once

#include "support/pyops.hpp"

namespace qeb::engine {

using qeb::call_with_mapping;
using qeb::contains;
using qeb::function_str;
using qeb::truthy;
using qeb::unpack;

}  // namespace qeb::engine
