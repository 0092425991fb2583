// Replication of change tasks into the change-log table.
#pragma once

#include <pybind11/pybind11.h>

namespace qeb::engine {

// The status a replication reports per task, in HTTP's numbers; the
// append-only replication reports with the same.
constexpr int kStatusOk = 200;
constexpr int kStatusDefinitionDiffers = 400;
// Retries spent, or a write that failed.
constexpr int kStatusFailed = 500;

// replicate(cls, document_class, task_list): one append of the whole batch
// to the change-log table, each row stamped with `_ins` and `_op`; answers
// one result per task (`id`, `op`, `status`, `msg`), every result carrying
// the call's one status and message.
pybind11::object replicate_method(const pybind11::module_ &m);

// _forget_stamps(): the next change-log stamp is the clock's reading again,
// even one before the stamps given so far (for a clock set back on
// purpose, such as a test's).
pybind11::object forget_stamps_function();

}  // namespace qeb::engine
