// The coroutine of BigqueryAsyncWriteEngine._async_insert: one append
// through the asynchronous writer client, awaited on the caller's loop.
#pragma once

#include <pybind11/pybind11.h>

namespace qeb::engine {

// _async_insert(cls, writer, table_id, message_class, payload, offset): the
// call binds its five arguments and answers a coroutine, doing nothing
// else; awaiting the coroutine names the table's default stream, builds the
// request, awaits the append and reads its responses to their end.
pybind11::object async_insert_method(const pybind11::module_ &m);

}  // namespace qeb::engine
