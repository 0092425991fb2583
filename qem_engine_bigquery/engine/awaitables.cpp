#include "awaitables.hpp"

namespace qeb::engine {

namespace py = pybind11;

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

}  // namespace qeb::engine
