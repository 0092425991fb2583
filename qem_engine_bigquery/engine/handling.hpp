// The body of an `except ... as error:` block, for C++ code that recovers
// from an error: while it runs, `error` is the exception being handled, so
// sys.exc_info() names it and every exception raised meanwhile, in Python
// or in C, gets it as its __context__, as the interpreter does.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace qeb::engine {

namespace py = pybind11;

class Handling {
public:
    // The current frame's own entry is saved, not PyErr_GetHandledException(),
    // which looks through to an outer frame's exception: put back into this
    // entry, that one would stay behind in a generator resumed elsewhere.
    explicit Handling(const py::handle &error)
        : previous_(py::reinterpret_borrow<py::object>(PyThreadState_Get()->exc_info->exc_value)) {
        PyErr_SetHandledException(error.ptr());
    }
    // The block's end puts back what this entry held before (nothing,
    // usually).
    ~Handling() { PyErr_SetHandledException(previous_.ptr()); }
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

private:
    py::object previous_;
};

// Runs `block` as the body of the handler of `error`. An error that pybind11
// would only set at the function's boundary (py::type_error and the like) is
// set here, inside the block, so it is chained like the others.
template <typename Block>
auto while_handling(const py::handle &error, Block &&block) {
    Handling handling(error);
    try {
        return std::forward<Block>(block)();
    } catch (py::builtin_exception &e) {
        e.set_error();
        throw py::error_already_set();
    }
}

// `raise exc_type(message)` inside a handler: the new error is chained.
[[noreturn]] inline void raise_new(PyObject *exc_type, const py::str &message) {
    PyErr_SetObject(exc_type, message.ptr());
    throw py::error_already_set();
}

}  // namespace qeb::engine
