// The coroutine object. It is the only place here that counts references
// by hand, as the C API's object slots force: its fields live as long as
// the coroutine is unfinished and are let go when it ends. It awaits the
// way `yield from` does: every value the awaited object yields goes up to
// the caller's event loop, and what the loop sends or throws goes down to
// the awaited object.
#include "coroutine_driver.hpp"

#include "awaitables.hpp"
#include "support/pyhelpers.hpp"

#include <structmember.h>

#include <cstddef>
#include <string>

namespace qeb::engine {

namespace py = pybind11;

namespace {

enum class Stage {
    kCreated,    // not yet awaited
    kAwaiting,   // awaiting what the body gave to await
    kIterating,  // in an `async for`: awaiting the next item
    kDone,       // returned or raised
};

struct Coroutine {
    PyObject_HEAD
    CoroutineBody *body;  // owned; null once the coroutine has ended
    const char *name;
    const char *qualname;
    PyObject *awaiting;   // what the coroutine drives now, while suspended
    PyObject *iterating;  // the async iterator of the running `async for`
    Stage stage;
    bool running;
    PyObject *weakrefs;   // the weak references to it, as a native coroutine takes them
};

Coroutine *as_coro(PyObject *obj) { return reinterpret_cast<Coroutine *>(obj); }

void clear_fields(Coroutine *self) {
    Py_CLEAR(self->awaiting);
    Py_CLEAR(self->iterating);
    CoroutineBody *body = self->body;
    self->body = nullptr;
    delete body;
}

std::string type_name(PyObject *obj) { return Py_TYPE(obj)->tp_name; }

// The body ended with the current exception. A StopIteration would read as
// a return to whoever drives the coroutine, so it is replaced, as the
// interpreter replaces one leaving a coroutine.
PySendResult finish_raising(Coroutine *self) {
    self->stage = Stage::kDone;
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    clear_fields(self);
    PyErr_Restore(type, value, tb);
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        raise_from_current(PyExc_RuntimeError, "coroutine raised StopIteration");
    }
    return PYGEN_ERROR;
}

PySendResult finish_returning(Coroutine *self, py::object &returned, PyObject **result) {
    self->stage = Stage::kDone;
    clear_fields(self);
    *result = returned.release().ptr();
    return PYGEN_RETURN;
}

// The outcome of carrying the body on: 1 when it is suspended on
// self->awaiting, 0 when it returned (the value in `returned`), -1 with an
// error set.
int follow(Coroutine *self, const Next &next, py::object &returned);

// `__anext__()` of the running `async for`, made ready to await; the loop's
// end when there is none.
int await_next_item(Coroutine *self, py::object &returned) {
    // Looked up at every step, as `async for` does: the iterator's class
    // may have changed since the last one.
    PyAsyncMethods *async_methods = Py_TYPE(self->iterating)->tp_as_async;
    if (async_methods == nullptr || async_methods->am_anext == nullptr) {
        PyErr_Format(PyExc_TypeError,
                     "'async for' requires an iterator with __anext__ method, got %.100s",
                     Py_TYPE(self->iterating)->tp_name);
        return -1;
    }
    PyObject *next = async_methods->am_anext(self->iterating);
    if (next == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
            PyErr_Clear();
            Next after;
            if (!guarded([&] { after = self->body->loop_ended(); })) {
                return -1;
            }
            return follow(self, after, returned);
        }
        return -1;
    }
    self->awaiting = awaitable_iter(next);
    if (self->awaiting == nullptr) {
        raise_from_current(PyExc_TypeError,
                           "'async for' received an invalid object from __anext__: " +
                               type_name(next));
        Py_DECREF(next);
        return -1;
    }
    Py_DECREF(next);
    return 1;
}

// `async for` over `iterable` begins.
int begin_async_for(Coroutine *self, PyObject *iterable, py::object &returned) {
    PyTypeObject *type = Py_TYPE(iterable);
    unaryfunc aiter = type->tp_as_async != nullptr ? type->tp_as_async->am_aiter : nullptr;
    if (aiter == nullptr) {
        PyErr_Format(PyExc_TypeError,
                     "'async for' requires an object with __aiter__ method, got %.100s",
                     type->tp_name);
        return -1;
    }
    PyObject *iterator = aiter(iterable);
    if (iterator == nullptr) {
        return -1;
    }
    PyTypeObject *itype = Py_TYPE(iterator);
    if (itype->tp_as_async == nullptr || itype->tp_as_async->am_anext == nullptr) {
        PyErr_Format(PyExc_TypeError,
                     "'async for' received an object from __aiter__ that does not implement "
                     "__anext__: %.100s",
                     itype->tp_name);
        Py_DECREF(iterator);
        return -1;
    }
    Py_XSETREF(self->iterating, iterator);
    self->stage = Stage::kIterating;
    return await_next_item(self, returned);
}

int follow(Coroutine *self, const Next &next, py::object &returned) {
    switch (next.kind) {
    case Next::Kind::kAwait:
        self->awaiting = awaitable_iter(next.object.ptr());
        if (self->awaiting == nullptr) {
            return -1;
        }
        self->stage = Stage::kAwaiting;
        return 1;
    case Next::Kind::kAsyncFor:
        return begin_async_for(self, next.object.ptr(), returned);
    case Next::Kind::kReturn:
        returned = next.object;
        return 0;
    }
    PyErr_SetString(PyExc_SystemError, "coroutine body gave no next step");
    return -1;
}

// The awaited object returned `value` (borrowed): the body goes on.
int after_return(Coroutine *self, PyObject *value, py::object &returned) {
    py::object given = py::reinterpret_borrow<py::object>(value);
    Next next;
    if (self->stage == Stage::kIterating) {
        // One item of the `async for`: the loop goes on after it.
        if (!guarded([&] { self->body->item(given); })) {
            return -1;
        }
        return await_next_item(self, returned);
    }
    if (!guarded([&] { next = self->body->awaited(given); })) {
        return -1;
    }
    return follow(self, next, returned);
}

// Carries on from the outcome of one step of the awaited object (`value` a
// new reference, or nullptr with an error set) until the coroutine
// suspends, returns or raises.
PySendResult resume(Coroutine *self, PySendResult status, PyObject *value, PyObject **result) {
    for (;;) {
        if (status == PYGEN_NEXT) {
            *result = value;
            return PYGEN_NEXT;
        }
        Py_CLEAR(self->awaiting);
        py::object returned;
        int going = -1;
        if (status == PYGEN_RETURN) {
            going = after_return(self, value, returned);
            Py_DECREF(value);
        } else if (self->stage == Stage::kIterating &&
                   PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
            // `async for` ends when awaiting __anext__() raises
            // StopAsyncIteration.
            PyErr_Clear();
            Next after;
            going = guarded([&] { after = self->body->loop_ended(); })
                ? follow(self, after, returned)
                : -1;
        }
        if (going < 0) {
            return finish_raising(self);
        }
        if (going == 0) {
            return finish_returning(self, returned, result);
        }
        status = PyIter_Send(self->awaiting, Py_None, &value);
    }
}

// The first resumption: the body up to its first suspension.
PySendResult start(Coroutine *self, PyObject **result) {
    Next next;
    if (!guarded([&] { next = self->body->start(); })) {
        return finish_raising(self);
    }
    py::object returned;
    int going = follow(self, next, returned);
    if (going < 0) {
        return finish_raising(self);
    }
    if (going == 0) {
        return finish_returning(self, returned, result);
    }
    PyObject *value = nullptr;
    PySendResult step = PyIter_Send(self->awaiting, Py_None, &value);
    return resume(self, step, value, result);
}

PySendResult coro_am_send(PyObject *obj, PyObject *arg, PyObject **result) {
    Coroutine *self = as_coro(obj);
    *result = nullptr;
    // Running first: a coroutine whose first steps are still running has
    // started, whatever its stage says.
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (self->stage == Stage::kCreated && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError,
                        "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    if (self->stage == Stage::kDone) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if ((self->stage != Stage::kCreated && self->awaiting == nullptr) || self->body == nullptr) {
        // Suspended with nothing to resume (its awaited object is gone):
        // fail instead of sending into nothing.
        PyErr_SetString(PyExc_RuntimeError, "coroutine has nothing to resume");
        return finish_raising(self);
    }
    self->running = true;
    PySendResult status;
    if (self->stage == Stage::kCreated) {
        status = start(self, result);
    } else {
        PyObject *value = nullptr;
        PySendResult step = PyIter_Send(self->awaiting, arg, &value);
        status = resume(self, step, value, result);
    }
    self->running = false;
    return status;
}

// What a send or throw answers to a Python caller: the value yielded, or
// StopIteration carrying the return value, or the error.
PyObject *as_call_result(PySendResult status, PyObject *result) {
    if (status == PYGEN_NEXT) {
        return result;
    }
    if (status == PYGEN_RETURN) {
        if (result == Py_None) {
            PyErr_SetNone(PyExc_StopIteration);
        } else {
            PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, result);
            if (stop != nullptr) {
                PyErr_SetObject(PyExc_StopIteration, stop);
                Py_DECREF(stop);
            }
        }
        Py_DECREF(result);
    }
    return nullptr;
}

PyObject *coro_send(PyObject *obj, PyObject *arg) {
    PyObject *result = nullptr;
    PySendResult status = coro_am_send(obj, arg, &result);
    return as_call_result(status, result);
}

PyObject *coro_iternext(PyObject *obj) {
    PyObject *result = nullptr;
    PySendResult status = coro_am_send(obj, Py_None, &result);
    if (status == PYGEN_RETURN && result == Py_None) {
        Py_DECREF(result);  // plain exhaustion
        return nullptr;
    }
    return as_call_result(status, result);
}

// throw(type[, value[, traceback]]): into the awaited object when the
// coroutine is suspended, else at the coroutine's own point, where nothing
// catches it.
PyObject *coro_throw(PyObject *obj, PyObject *args) {
    Coroutine *self = as_coro(obj);
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *tb = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &tb)) {
        return nullptr;
    }
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    // A close by throw() with a traceback that cannot be raised is refused
    // before the awaited object is closed, so the coroutine is left as it
    // was rather than suspended on nothing. Other throws go to the awaited
    // object, which judges its arguments itself.
    if (self->awaiting != nullptr && PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit) &&
        tb != nullptr && tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (self->awaiting != nullptr) {
        if (PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit)) {
            // Closing: the awaited object is closed, not thrown into.
            self->running = true;
            int closed = close_awaited(self->awaiting);
            self->running = false;
            Py_CLEAR(self->awaiting);
            if (closed < 0) {
                return as_call_result(finish_raising(self), nullptr);
            }
        } else {
            // Looked up while running: a look-up that resumed the coroutine
            // could run it to its end and leave nothing to carry on from.
            self->running = true;
            PyObject *throw_method = PyObject_GetAttrString(self->awaiting, "throw");
            self->running = false;
            if (throw_method == nullptr) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                    Py_CLEAR(self->awaiting);
                    return as_call_result(finish_raising(self), nullptr);
                }
                PyErr_Clear();
            } else {
                self->running = true;
                PyObject *yielded = PyObject_CallObject(throw_method, args);
                Py_DECREF(throw_method);
                PySendResult step = PYGEN_NEXT;
                if (yielded == nullptr) {
                    yielded = take_stop_value();
                    step = yielded != nullptr ? PYGEN_RETURN : PYGEN_ERROR;
                }
                PyObject *result = nullptr;
                PySendResult status = resume(self, step, yielded, &result);
                self->running = false;
                return as_call_result(status, result);
            }
        }
    }
    if (!raise_thrown(type, value, tb)) {
        return nullptr;
    }
    if (self->stage == Stage::kDone) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    return as_call_result(finish_raising(self), nullptr);
}

PyObject *coro_close(PyObject *obj, PyObject *) {
    Coroutine *self = as_coro(obj);
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (self->awaiting == nullptr) {
        // Never started, or finished: nothing to unwind.
        self->stage = Stage::kDone;
        clear_fields(self);
        Py_RETURN_NONE;
    }
    self->running = true;
    int closed = close_awaited(self->awaiting);
    self->running = false;
    Py_CLEAR(self->awaiting);
    if (closed == 0) {
        PyErr_SetNone(PyExc_GeneratorExit);
    }
    finish_raising(self);
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// A coroutine dropped without ever being awaited wrote nothing: like the
// interpreter's own, it says so with a RuntimeWarning, and a warning that
// raises (an "error" filter) is reported as unraisable.
void warn_never_awaited(PyObject *obj) {
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited",
                         as_coro(obj)->qualname) < 0) {
        PyErr_WriteUnraisable(obj);
    }
}

// A coroutine dropped while suspended is closed, so what it awaits is
// unwound; a failing close is reported as unraisable. A coroutine that was
// never awaited has nothing to unwind, but is reported.
void coro_finalize(PyObject *obj) {
    bool never_started = as_coro(obj)->stage == Stage::kCreated;
    if (!never_started && as_coro(obj)->awaiting == nullptr) {
        return;
    }
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (never_started) {
        warn_never_awaited(obj);
        PyErr_Restore(type, value, tb);
        return;
    }
    PyObject *closed = coro_close(obj, nullptr);
    if (closed == nullptr) {
        PyErr_WriteUnraisable(obj);
    } else {
        Py_DECREF(closed);
    }
    PyErr_Restore(type, value, tb);
}

int coro_traverse(PyObject *obj, visitproc visit, void *arg) {
    Coroutine *self = as_coro(obj);
    Py_VISIT(Py_TYPE(obj));
    if (self->body != nullptr) {
        int visited = self->body->traverse(visit, arg);
        if (visited != 0) {
            return visited;
        }
    }
    Py_VISIT(self->awaiting);
    Py_VISIT(self->iterating);
    return 0;
}

int coro_clear(PyObject *obj) {
    clear_fields(as_coro(obj));
    return 0;
}

void coro_dealloc(PyObject *obj) {
    // As a native coroutine: its weak references are cleared before it is
    // finalised, untracked meanwhile, since their callbacks may collect.
    if (as_coro(obj)->weakrefs != nullptr) {
        PyObject_GC_UnTrack(obj);
        PyObject_ClearWeakRefs(obj);
        PyObject_GC_Track(obj);
    }
    if (PyObject_CallFinalizerFromDealloc(obj) < 0) {
        return;  // the finaliser gave it a new reference
    }
    PyTypeObject *type = Py_TYPE(obj);
    PyObject_GC_UnTrack(obj);
    clear_fields(as_coro(obj));
    PyObject_GC_Del(obj);
    Py_DECREF(type);
}

// `await coro`. A coroutine suspended in an await has its awaiter already;
// a second one would drive it too, each getting the other's steps.
PyObject *coro_await(PyObject *obj) {
    Coroutine *self = as_coro(obj);
    if (self->awaiting != nullptr && !self->running) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    Py_INCREF(obj);
    return obj;
}

PyObject *get_name(PyObject *obj, void *) { return PyUnicode_FromString(as_coro(obj)->name); }

PyObject *get_qualname(PyObject *obj, void *) {
    return PyUnicode_FromString(as_coro(obj)->qualname);
}

PyObject *get_running(PyObject *obj, void *) { return PyBool_FromLong(as_coro(obj)->running); }

PyObject *get_awaiting(PyObject *obj, void *) {
    PyObject *awaiting = as_coro(obj)->awaiting;
    PyObject *answer = awaiting != nullptr ? awaiting : Py_None;
    Py_INCREF(answer);
    return answer;
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, nullptr},
    {"throw", coro_throw, METH_VARARGS, nullptr},
    {"close", coro_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_awaiting, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Coroutine, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

template <typename Fn>
void *slot(Fn fn) {
    return reinterpret_cast<void *>(fn);
}

}  // namespace

PyTypeObject *make_coroutine_type(const char *type_name) {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, slot(coro_dealloc)},
        {Py_tp_finalize, slot(coro_finalize)},
        {Py_tp_traverse, slot(coro_traverse)},
        {Py_tp_clear, slot(coro_clear)},
        {Py_tp_iter, slot(PyObject_SelfIter)},
        {Py_tp_iternext, slot(coro_iternext)},
        {Py_tp_methods, coro_methods},
        {Py_tp_getset, coro_getset},
        {Py_tp_members, coro_members},
        {Py_am_await, slot(coro_await)},
        {Py_am_send, slot(coro_am_send)},
        {0, nullptr},
    };
    PyType_Spec spec = {
        type_name,
        sizeof(Coroutine),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    // The type keeps `type_name` itself, not a copy: hence a static text.
    return reinterpret_cast<PyTypeObject *>(new_reference(PyType_FromSpec(&spec)).release().ptr());
}

py::object new_coroutine(PyTypeObject *type, std::unique_ptr<CoroutineBody> body) {
    Coroutine *self = PyObject_GC_New(Coroutine, type);
    if (self == nullptr) {
        throw py::error_already_set();
    }
    self->name = body->name();
    self->qualname = body->qualname();
    self->body = body.release();
    self->awaiting = nullptr;
    self->iterating = nullptr;
    self->stage = Stage::kCreated;
    self->running = false;
    self->weakrefs = nullptr;
    PyObject_GC_Track(self);
    return new_reference(reinterpret_cast<PyObject *>(self));
}

}  // namespace qeb::engine
