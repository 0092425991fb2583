// A coroutine object written against the C API, for coroutine functions
// whose steps are C++: the driver does what the interpreter does for a
// coroutine frame (awaiting sub-objects the way `yield from` does, `async
// for`, send / throw / close, garbage collection, the warning for one never
// awaited); the steps between its suspensions come from a CoroutineBody.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace qeb::engine {

// What the body does next, once a step has run.
struct Next {
    enum class Kind {
        kAwait,     // `await object`
        kAsyncFor,  // `async for item in object:`, each item given to item()
        kReturn,    // `return object`
    };
    Kind kind;
    pybind11::object object;
};

// The steps of one coroutine, run by the driver: start() at the first
// resumption, awaited() with what a kAwait gave, item() with every item of
// a kAsyncFor and loop_ended() after its last. They report errors by
// throwing. The body keeps its own references; the driver lets go of the
// body when the coroutine ends, as a finished frame lets go of its locals.
class CoroutineBody {
public:
    CoroutineBody() = default;
    virtual ~CoroutineBody() = default;
    CoroutineBody(const CoroutineBody &) = delete;
    CoroutineBody &operator=(const CoroutineBody &) = delete;

    virtual Next start() = 0;
    virtual Next awaited(const pybind11::object &value) = 0;
    virtual void item(const pybind11::object &value) = 0;
    virtual Next loop_ended() = 0;
    // Py_VISIT for every reference the body holds.
    virtual int traverse(visitproc visit, void *arg) = 0;
    // `__name__` and `__qualname__` of its coroutines; static texts.
    virtual const char *name() const = 0;
    virtual const char *qualname() const = 0;
};

// A new coroutine type named `type_name` (a static text, "package.module.Name").
// Made once per kind of body and kept: the caller holds on to it.
PyTypeObject *make_coroutine_type(const char *type_name);

// A coroutine of that type, not yet started, running `body`.
pybind11::object new_coroutine(PyTypeObject *type, std::unique_ptr<CoroutineBody> body);

}  // namespace qeb::engine
