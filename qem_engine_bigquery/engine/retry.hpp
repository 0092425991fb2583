// The one place that retries a write.
#pragma once

#include <pybind11/pybind11.h>

namespace qeb::engine {

// _insert_retry(cls, writer, retry, retry_reason, table_id, message_class,
// payload): up to `retry` attempts of cls._write_insert, each after a wait
// of one second; True when one succeeds, False when all fail with a
// retried API error.
pybind11::object insert_retry_method(const pybind11::module_ &m);

}  // namespace qeb::engine
