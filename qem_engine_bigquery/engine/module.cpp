#include "support/pyhelpers.hpp"

namespace py = pybind11;

PYBIND11_MODULE(engine, m) {
    m.doc() = "qem_engine_bigquery.engine";
}
