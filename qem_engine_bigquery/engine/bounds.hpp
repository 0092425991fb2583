// How long the calls of one write may take: the module's WRITE_TIMEOUT,
// checked where it is read, as the deadline of every call on a writer
// client and of the query client's table calls in a write's recovery, with
// client retries that give up within it and end in the failing call's own
// error rather than RetryError.
#pragma once

#include <pybind11/pybind11.h>

namespace qeb::engine {

// The module's WRITE_TIMEOUT, read now: a positive finite int or float (not
// a bool), answered as a float. Anything else raises TypeError or
// ValueError naming WRITE_TIMEOUT, before the call that would take it.
pybind11::float_ write_timeout(const pybind11::module_ &m);

// The bounds of one unary call of a writer client, given as its `retry`
// and `timeout` keywords: a client retry that repeats only a moment of
// unavailability, within the same time.
struct WriterBounds {
    pybind11::object retry;
    pybind11::float_ timeout;
};
WriterBounds writer_bounds(const pybind11::module_ &m);

// Keyword arguments of one call of the query client in a write's
// recovery: `timeout` and the client's own retry, cut to the same time.
pybind11::dict table_call_bounds(const pybind11::module_ &m);

// While one lives, the table look-ups and creations that the engine makes
// on this thread are part of a write's recovery and take its bounds. Scans
// and merges run outside one and keep the client's defaults.
class RecoveryBounds {
public:
    RecoveryBounds();
    ~RecoveryBounds();
    RecoveryBounds(const RecoveryBounds &) = delete;
    RecoveryBounds &operator=(const RecoveryBounds &) = delete;

    static bool active();
};

// Runs `call`, a call with a client retry. A retry that ran out raises
// RetryError, which is no API error; the last error of its attempts is
// raised instead, as it stands (its own chain and traceback kept).
template <typename Call>
pybind11::object last_error_of_retry(const pybind11::module_ &m, Call &&call);

// Raises the `cause` of `error` as it stands when `error` is a RetryError
// with one; returns otherwise.
void raise_cause_of_retry_error(const pybind11::module_ &m, const pybind11::object &error);

template <typename Call>
pybind11::object last_error_of_retry(const pybind11::module_ &m, Call &&call) {
    try {
        return call();
    } catch (pybind11::error_already_set &e) {
        raise_cause_of_retry_error(m, e.value());
        throw;
    }
}

// Makes a query-client table call: `call` is given the keyword arguments
// that bound it. Inside a recovery they are the write's, and a spent retry
// ends in its last error; outside one there are none, and the call is the
// client's own.
template <typename Call>
pybind11::object table_call(const pybind11::module_ &m, Call &&call) {
    if (!RecoveryBounds::active()) {
        return call(pybind11::dict());
    }
    pybind11::dict bounds = table_call_bounds(m);
    return last_error_of_retry(m, [&] { return call(bounds); });
}

}  // namespace qeb::engine
