// The coroutine of _async_insert, written against the C API.
//
// What it runs, once awaited, is what this coroutine function would run:
//
//     stream_name = cls._get_write_stream(writer, table_id)
//     proto_data = cls._get_proto_data(message_class, payload)
//     append_request = AppendRowsRequest({"offset": offset,
//                                         "write_stream": stream_name,
//                                         "proto_rows": proto_data})
//         (without "offset" for a table's default stream, which refuses one)
//     result = await writer.append_rows(iter((append_request,)), retry=None,
//                                       timeout=WRITE_TIMEOUT,
//                                       metadata=routing_metadata(stream_name))
//     async for response in result:
//         raise_for_append_response(response)
//
// Every response is read because the service reports refused rows inside
// them (a default stream given an offset, say) rather than by failing the
// call; dropped unread, such a write would pass for a success.
//
// The steps are plain C++ over pybind11 objects. The object that carries
// them through their suspensions is a small C type, the only place here that
// counts references by hand: its fields live as long as the coroutine is
// unfinished and are let go when it ends, as a finished frame lets go of its
// locals. It awaits the way `yield from` does: every value the awaited
// object yields goes up to the caller's event loop, and what the loop sends
// or throws goes down to the awaited object.
#include "coroutine.hpp"

#include "support/pyhelpers.hpp"
#include "writers.hpp"

#include <exception>
#include <string>

namespace qeb::engine {

namespace py = pybind11;

namespace {

// ------------------------------------------------------------ the steps

bool is_default_stream(const py::object &stream_name) {
    return py::isinstance<py::str>(stream_name) &&
           py::cast<bool>(stream_name.attr("endswith")("/streams/_default"));
}

// Everything before the first await: names the stream, builds the request
// and calls append_rows; answers what the call returned, which is then
// awaited. Nothing here suspends.
py::object call_append(const py::module_ &m, const py::object &cls, const py::object &writer,
                       const py::object &table_id, const py::object &message_class,
                       const py::object &payload, const py::object &offset) {
    py::object stream_name = cls.attr("_get_write_stream")(writer, table_id);
    py::object proto_data = cls.attr("_get_proto_data")(message_class, payload);
    py::dict mapping;
    // The service refuses every append that gives the default stream an
    // offset, so sent there the offset would fail each write; other streams
    // (a subclass may name one) take it.
    if (!is_default_stream(stream_name)) {
        mapping["offset"] = offset;
    }
    mapping["write_stream"] = stream_name;
    mapping["proto_rows"] = proto_data;
    py::object append_request = m.attr("AppendRowsRequest")(mapping);
    // As on the synchronous strategies: the client's own retry would send
    // the consumed request iterator again, and the service routes the
    // stream by the header.
    py::object requests = py::iter(py::make_tuple(append_request));
    return writer.attr("append_rows")(requests, py::arg("retry") = py::none(),
                                      py::arg("timeout") = write_timeout(m),
                                      py::arg("metadata") = routing_metadata(stream_name));
}

// Runs C++ that reports errors by throwing; answers false with the error
// set as the interpreter's current exception.
template <typename Steps>
bool guarded(Steps &&steps) {
    try {
        steps();
        return true;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return false;
}

// ------------------------------------------------------------ error helpers

// `raise exc_type(message) from <the current exception>`.
void raise_from_current(PyObject *exc_type, const std::string &message) {
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr) {
        PyException_SetTraceback(value, tb);
    }
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyErr_SetString(exc_type, message.c_str());
    PyObject *new_type = nullptr;
    PyObject *new_value = nullptr;
    PyObject *new_tb = nullptr;
    PyErr_Fetch(&new_type, &new_value, &new_tb);
    PyErr_NormalizeException(&new_type, &new_value, &new_tb);
    if (value != nullptr) {
        Py_INCREF(value);
        PyException_SetContext(new_value, value);  // steals
        PyException_SetCause(new_value, value);    // steals
    }
    PyErr_Restore(new_type, new_value, new_tb);
}

// When the current exception is StopIteration: clears it and answers its
// value (a new reference). Answers nullptr, leaving any other error, else.
PyObject *take_stop_value() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
        return nullptr;
    }
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject *result = PyObject_GetAttrString(value, "value");
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return result;
}

std::string type_name(PyObject *obj) { return Py_TYPE(obj)->tp_name; }

// The iterator that `await obj` drives (a new reference), with the
// interpreter's errors for what cannot be awaited.
PyObject *awaitable_iter(PyObject *obj) {
    if (PyCoro_CheckExact(obj)) {
        PyObject *awaited = PyObject_GetAttrString(obj, "cr_await");
        if (awaited == nullptr) {
            return nullptr;
        }
        bool busy = awaited != Py_None;
        Py_DECREF(awaited);
        if (busy) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
        Py_INCREF(obj);
        return obj;
    }
    if (PyGen_CheckExact(obj)) {
        // A generator made a coroutine by types.coroutine is awaited as it is.
        long flags = 0;
        if (!guarded([&] {
                flags = py::handle(obj).attr("gi_code").attr("co_flags").cast<long>();
            })) {
            return nullptr;
        }
        if ((flags & CO_ITERABLE_COROUTINE) != 0) {
            Py_INCREF(obj);
            return obj;
        }
    }
    unaryfunc await_slot =
        Py_TYPE(obj)->tp_as_async != nullptr ? Py_TYPE(obj)->tp_as_async->am_await : nullptr;
    if (await_slot == nullptr) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    PyObject *it = await_slot(obj);
    if (it == nullptr) {
        return nullptr;
    }
    if (PyCoro_CheckExact(it)) {
        Py_DECREF(it);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

// ------------------------------------------------------------ the coroutine object

enum class Stage {
    kCreated,    // not yet awaited
    kAppending,  // awaiting what append_rows returned
    kReading,    // awaiting the next response
    kDone,       // returned or raised
};

struct AsyncInsert {
    PyObject_HEAD
    PyObject *module;
    PyObject *cls;
    PyObject *writer;
    PyObject *table_id;
    PyObject *message_class;
    PyObject *payload;
    PyObject *offset;
    PyObject *awaiting;   // what the coroutine drives now, while suspended
    PyObject *responses;  // the async iterator over the append's responses
    Stage stage;
    bool running;
};

AsyncInsert *as_coro(PyObject *obj) { return reinterpret_cast<AsyncInsert *>(obj); }

void clear_fields(AsyncInsert *self) {
    Py_CLEAR(self->awaiting);
    Py_CLEAR(self->responses);
    Py_CLEAR(self->module);
    Py_CLEAR(self->cls);
    Py_CLEAR(self->writer);
    Py_CLEAR(self->table_id);
    Py_CLEAR(self->message_class);
    Py_CLEAR(self->payload);
    Py_CLEAR(self->offset);
}

// The body ended with the current exception. A StopIteration would read as
// a return to whoever drives the coroutine, so it is replaced, as the
// interpreter replaces one leaving a coroutine.
PySendResult finish_raising(AsyncInsert *self) {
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

PySendResult finish_returning(AsyncInsert *self, PyObject **result) {
    self->stage = Stage::kDone;
    clear_fields(self);
    Py_INCREF(Py_None);
    *result = Py_None;
    return PYGEN_RETURN;
}

// The first resumption: everything up to the first await.
bool start(AsyncInsert *self) {
    py::object value;
    bool called = guarded([&] {
        auto h = [](PyObject *obj) { return py::reinterpret_borrow<py::object>(obj); };
        value = call_append(py::reinterpret_borrow<py::module_>(self->module), h(self->cls),
                            h(self->writer), h(self->table_id), h(self->message_class),
                            h(self->payload), h(self->offset));
    });
    if (!called) {
        return false;
    }
    self->awaiting = awaitable_iter(value.ptr());
    if (self->awaiting == nullptr) {
        return false;
    }
    self->stage = Stage::kAppending;
    return true;
}

// `__anext__()` of the responses, made ready to await. Answers 1 when
// there is a next response to await, 0 when the iteration has ended, -1 on
// an error.
int await_next_response(AsyncInsert *self) {
    // Looked up at every step, as `async for` does: the iterator's class
    // may have changed since the last one.
    PyAsyncMethods *async_methods = Py_TYPE(self->responses)->tp_as_async;
    if (async_methods == nullptr || async_methods->am_anext == nullptr) {
        PyErr_Format(PyExc_TypeError,
                     "'async for' requires an iterator with __anext__ method, got %.100s",
                     Py_TYPE(self->responses)->tp_name);
        return -1;
    }
    PyObject *next = async_methods->am_anext(self->responses);
    if (next == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
            PyErr_Clear();
            return 0;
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

// The append has given its responses: `async for` over them begins.
int read_responses(AsyncInsert *self, PyObject *result) {
    PyTypeObject *type = Py_TYPE(result);
    unaryfunc aiter = type->tp_as_async != nullptr ? type->tp_as_async->am_aiter : nullptr;
    if (aiter == nullptr) {
        PyErr_Format(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.100s",
                     type->tp_name);
        return -1;
    }
    PyObject *responses = aiter(result);
    if (responses == nullptr) {
        return -1;
    }
    PyTypeObject *rtype = Py_TYPE(responses);
    if (rtype->tp_as_async == nullptr || rtype->tp_as_async->am_anext == nullptr) {
        PyErr_Format(PyExc_TypeError,
                     "'async for' received an object from __aiter__ that does not implement "
                     "__anext__: %.100s",
                     rtype->tp_name);
        Py_DECREF(responses);
        return -1;
    }
    self->responses = responses;
    self->stage = Stage::kReading;
    return await_next_response(self);
}

// One response has arrived: an error it reports ends the write.
int take_response(AsyncInsert *self, PyObject *response) {
    bool fine = guarded([&] {
        raise_for_append_response(py::reinterpret_borrow<py::module_>(self->module),
                                  py::reinterpret_borrow<py::object>(response));
    });
    if (!fine) {
        return -1;
    }
    return await_next_response(self);
}

// Carries on from the outcome of one step of the awaited object (`value` a
// new reference, or nullptr with an error set) until the coroutine
// suspends, returns or raises.
PySendResult resume(AsyncInsert *self, PySendResult status, PyObject *value, PyObject **result) {
    for (;;) {
        if (status == PYGEN_NEXT) {
            *result = value;
            return PYGEN_NEXT;
        }
        Py_CLEAR(self->awaiting);
        int going = -1;
        if (status == PYGEN_RETURN) {
            going = self->stage == Stage::kAppending ? read_responses(self, value)
                                                    : take_response(self, value);
            Py_DECREF(value);
        }
        if (going < 0) {
            // `async for` ends when awaiting __anext__() raises
            // StopAsyncIteration.
            if (self->stage == Stage::kReading && status == PYGEN_ERROR &&
                PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
                PyErr_Clear();
                return finish_returning(self, result);
            }
            return finish_raising(self);
        }
        if (going == 0) {
            return finish_returning(self, result);
        }
        status = PyIter_Send(self->awaiting, Py_None, &value);
    }
}

PySendResult coro_am_send(PyObject *obj, PyObject *arg, PyObject **result) {
    AsyncInsert *self = as_coro(obj);
    *result = nullptr;
    if (self->stage == Stage::kCreated && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError,
                        "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (self->stage == Stage::kDone) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (self->stage != Stage::kCreated && self->awaiting == nullptr) {
        // Suspended with nothing to resume (its awaited object is gone):
        // fail instead of sending into nothing.
        PyErr_SetString(PyExc_RuntimeError, "coroutine has nothing to resume");
        return finish_raising(self);
    }
    self->running = true;
    PySendResult status;
    if (self->stage == Stage::kCreated && !start(self)) {
        status = finish_raising(self);
    } else {
        PyObject *value = nullptr;
        PySendResult step = PyIter_Send(self->awaiting, arg, &value);
        status = resume(self, step, value, result);
    }
    self->running = false;
    return status;
}

// What a send or throw answers to a Python caller: the value yielded, or
// StopIteration for the return (always None here), or the error.
PyObject *as_call_result(PySendResult status, PyObject *result) {
    if (status == PYGEN_NEXT) {
        return result;
    }
    if (status == PYGEN_RETURN) {
        Py_DECREF(result);
        PyErr_SetNone(PyExc_StopIteration);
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
    if (status == PYGEN_RETURN) {
        Py_DECREF(result);  // None: plain exhaustion
        return nullptr;
    }
    return status == PYGEN_NEXT ? result : nullptr;
}

// `close()` of the awaited object, when it has one. Answers -1 with the
// error of a failing close set.
int close_awaited(PyObject *awaited) {
    PyObject *close = PyObject_GetAttrString(awaited, "close");
    if (close == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        } else {
            PyErr_WriteUnraisable(awaited);
        }
        return 0;
    }
    PyObject *closed = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (closed == nullptr) {
        return -1;
    }
    Py_DECREF(closed);
    return 0;
}

// The exception of a throw() as the interpreter makes it from the
// arguments (type, value, traceback); leaves it raised and answers true, or
// answers false with the TypeError for arguments that make none.
bool raise_thrown(PyObject *type, PyObject *value, PyObject *tb) {
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb != nullptr && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return false;
    }
    Py_INCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    if (PyExceptionClass_Check(type)) {
        PyErr_NormalizeException(&type, &value, &tb);
    } else if (PyExceptionInstance_Check(type)) {
        if (value != nullptr && value != Py_None) {
            Py_DECREF(type);
            Py_DECREF(value);
            Py_XDECREF(tb);
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        Py_XDECREF(value);
        value = type;
        type = reinterpret_cast<PyObject *>(Py_TYPE(value));
        Py_INCREF(type);
        if (tb == nullptr) {
            tb = PyException_GetTraceback(value);
        }
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        Py_DECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return false;
    }
    PyErr_Restore(type, value, tb);
    return true;
}

// throw(type[, value[, traceback]]): into the awaited object when the
// coroutine is suspended, else at the coroutine's own point, where nothing
// catches it.
PyObject *coro_throw(PyObject *obj, PyObject *args) {
    AsyncInsert *self = as_coro(obj);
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
            PyObject *throw_method = PyObject_GetAttrString(self->awaiting, "throw");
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
    AsyncInsert *self = as_coro(obj);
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

const char *const kQualname = "BigqueryAsyncWriteEngine._async_insert";

// A coroutine dropped without ever being awaited wrote nothing: like the
// interpreter's own, it says so with a RuntimeWarning, and a warning that
// raises (an "error" filter) is reported as unraisable.
void warn_never_awaited(PyObject *obj) {
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited",
                         kQualname) < 0) {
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
    AsyncInsert *self = as_coro(obj);
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->module);
    Py_VISIT(self->cls);
    Py_VISIT(self->writer);
    Py_VISIT(self->table_id);
    Py_VISIT(self->message_class);
    Py_VISIT(self->payload);
    Py_VISIT(self->offset);
    Py_VISIT(self->awaiting);
    Py_VISIT(self->responses);
    return 0;
}

int coro_clear(PyObject *obj) {
    clear_fields(as_coro(obj));
    return 0;
}

void coro_dealloc(PyObject *obj) {
    if (PyObject_CallFinalizerFromDealloc(obj) < 0) {
        return;  // the finaliser gave it a new reference
    }
    PyTypeObject *type = Py_TYPE(obj);
    PyObject_GC_UnTrack(obj);
    clear_fields(as_coro(obj));
    PyObject_GC_Del(obj);
    Py_DECREF(type);
}

PyObject *coro_await(PyObject *obj) {
    Py_INCREF(obj);
    return obj;
}

PyObject *get_name(PyObject *, void *) { return PyUnicode_FromString("_async_insert"); }

PyObject *get_qualname(PyObject *, void *) { return PyUnicode_FromString(kQualname); }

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

template <typename Fn>
void *slot(Fn fn) {
    return reinterpret_cast<void *>(fn);
}

// Made once per process and registered as a collections.abc.Coroutine, so
// asyncio takes it for a coroutine (tasks, gather, run_until_complete).
PyTypeObject *coroutine_type() {
    static PyTypeObject *type = [] {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, slot(coro_dealloc)},
            {Py_tp_finalize, slot(coro_finalize)},
            {Py_tp_traverse, slot(coro_traverse)},
            {Py_tp_clear, slot(coro_clear)},
            {Py_tp_iter, slot(PyObject_SelfIter)},
            {Py_tp_iternext, slot(coro_iternext)},
            {Py_tp_methods, coro_methods},
            {Py_tp_getset, coro_getset},
            {Py_am_await, slot(coro_await)},
            {Py_am_send, slot(coro_am_send)},
            {0, nullptr},
        };
        static PyType_Spec spec = {
            "qem_engine_bigquery.engine.AsyncInsert",
            sizeof(AsyncInsert),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            slots,
        };
        PyObject *made = PyType_FromSpec(&spec);
        if (made == nullptr) {
            throw py::error_already_set();
        }
        return reinterpret_cast<PyTypeObject *>(made);
    }();
    return type;
}

py::object new_coroutine(const py::module_ &m, const py::object &cls, const py::object &writer,
                         const py::object &table_id, const py::object &message_class,
                         const py::object &payload, const py::object &offset) {
    AsyncInsert *self = PyObject_GC_New(AsyncInsert, coroutine_type());
    if (self == nullptr) {
        throw py::error_already_set();
    }
    PyObject *held[] = {m.ptr(), cls.ptr(), writer.ptr(), table_id.ptr(),
                        message_class.ptr(), payload.ptr(), offset.ptr()};
    for (PyObject *obj : held) {
        Py_INCREF(obj);
    }
    self->module = held[0];
    self->cls = held[1];
    self->writer = held[2];
    self->table_id = held[3];
    self->message_class = held[4];
    self->payload = held[5];
    self->offset = held[6];
    self->awaiting = nullptr;
    self->responses = nullptr;
    self->stage = Stage::kCreated;
    self->running = false;
    PyObject_GC_Track(self);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(self));
}

}  // namespace

py::object async_insert_method(const py::module_ &m) {
    py::object type = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject *>(coroutine_type()));
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(type);
    return qeb::make_classmethod(
        "_async_insert",
        [m](const py::object &cls, const py::object &writer, const py::object &table_id,
            const py::object &message_class, const py::object &payload,
            const py::object &offset) {
            return new_coroutine(m, cls, writer, table_id, message_class, payload, offset);
        },
        py::arg("writer"), py::arg("table_id"), py::arg("message_class"), py::arg("payload"),
        py::arg("offset"));
}

}  // namespace qeb::engine
