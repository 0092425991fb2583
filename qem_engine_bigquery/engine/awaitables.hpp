// What `await`, `yield from` and `async for` do to the objects they are
// given, in the C API, for the coroutine driver: the iterator an await
// drives, the errors the interpreter raises on the way, and the arguments
// of a throw(). Every function follows the C API's convention: a new
// reference or nullptr / false with the error set.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

namespace qeb::engine {

// Runs C++ that reports errors by throwing; answers false with the error
// set as the interpreter's current exception.
template <typename Steps>
bool guarded(Steps &&steps) {
    try {
        steps();
        return true;
    } catch (pybind11::error_already_set &e) {
        e.restore();
    } catch (const pybind11::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return false;
}

// `raise exc_type(message) from <the current exception>`.
void raise_from_current(PyObject *exc_type, const std::string &message);

// When the current exception is StopIteration: clears it and answers its
// value (a new reference). Answers nullptr, leaving any other error, else.
PyObject *take_stop_value();

// The iterator that `await obj` drives (a new reference), with the
// interpreter's errors for what cannot be awaited.
PyObject *awaitable_iter(PyObject *obj);

// `close()` of an awaited object, when it has one. Answers -1 with the
// error of a failing close set.
int close_awaited(PyObject *awaited);

// The exception of a throw() as the interpreter makes it from the
// arguments (type, value, traceback); leaves it raised and answers true, or
// answers false with the TypeError for arguments that make none.
bool raise_thrown(PyObject *type, PyObject *value, PyObject *tb);

}  // namespace qeb::engine
