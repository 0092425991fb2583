#include "bounds.hpp"

#include "support/calls.hpp"
#include "support/pyhelpers.hpp"

#include <cmath>

namespace qeb::engine {

namespace py = pybind11;

namespace {

// Recoveries running on this thread (one inside another when a hook
// writes again).
thread_local int recoveries = 0;

py::object api_core(const py::module_ &m) {
    return module_attr<"api_core">(global_name<"google">(m));
}

[[noreturn]] void raise_bad_timeout(PyObject *error_type, const py::str &message) {
    PyErr_SetObject(error_type, message.ptr());
    throw py::error_already_set();
}

}  // namespace

py::float_ write_timeout(const py::module_ &m) {
    py::object value = global_name<"WRITE_TIMEOUT">(m);
    PyObject *raw = value.ptr();
    // A bool is an int to Python, but no length of time.
    if (PyBool_Check(raw) || !(PyLong_Check(raw) || PyFloat_Check(raw))) {
        raise_bad_timeout(PyExc_TypeError,
                          py::str("WRITE_TIMEOUT must be an int or a float number of seconds, "
                                  "not {}")
                              .format(py::type::of(value).attr("__name__")));
    }
    // The built-in value, so a subclass's own methods play no part.
    double seconds = PyFloat_Check(raw) ? PyFloat_AS_DOUBLE(raw) : PyLong_AsDouble(raw);
    if (seconds == -1.0 && PyErr_Occurred() != nullptr) {
        // An int past the largest float.
        PyErr_Clear();
        seconds = HUGE_VAL;
    }
    // An infinite deadline ends every call at once in the client, NaN the
    // same, and zero or less leaves no time for any call.
    if (!std::isfinite(seconds) || !(seconds > 0.0)) {
        raise_bad_timeout(PyExc_ValueError,
                          py::str("WRITE_TIMEOUT must be a positive finite number of seconds, "
                                  "not {!r}")
                              .format(value));
    }
    return py::float_(seconds);
}

WriterBounds writer_bounds(const py::module_ &m) {
    py::float_ timeout = write_timeout(m);
    py::object exceptions = module_attr<"exceptions">(api_core(m));
    py::object retry = module_attr<"retry">(api_core(m));
    py::object exhausted = module_attr<"ResourceExhausted">(exceptions);
    py::object unavailable = module_attr<"ServiceUnavailable">(exceptions);
    py::object predicate = call_method<"if_exception_type">(retry, exhausted, unavailable);
    return WriterBounds{call_method_kw<"Retry">(retry, keywords<"predicate", "timeout">(), predicate,
                                       timeout),
                        timeout};
}

py::dict table_call_bounds(const py::module_ &m) {
    py::float_ timeout = write_timeout(m);
    py::dict bounds;
    // The client's own retry (what it repeats is its choice), given up
    // within the write's time instead of its ten minutes.
    bounds["retry"] = m.attr("bigquery").attr("DEFAULT_RETRY").attr("with_timeout")(timeout);
    bounds["timeout"] = timeout;
    return bounds;
}

RecoveryBounds::RecoveryBounds() { ++recoveries; }

RecoveryBounds::~RecoveryBounds() { --recoveries; }

bool RecoveryBounds::active() { return recoveries > 0; }

void raise_cause_of_retry_error(const py::module_ &m, const py::object &error) {
    if (!py::isinstance(error, api_core(m).attr("exceptions").attr("RetryError"))) {
        return;
    }
    py::object cause = error.attr("cause");
    if (!PyExceptionInstance_Check(cause.ptr())) {
        return;
    }
    qeb::raise_as_it_stands(cause);
}

}  // namespace qeb::engine
