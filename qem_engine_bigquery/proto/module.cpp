#include "support/pyhelpers.hpp"

namespace py = pybind11;

PYBIND11_MODULE(proto, m) {
    m.doc() = "qem_engine_bigquery.proto";
}
