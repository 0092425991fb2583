// Python functions made from C++ callables whose parameters are all
// py::object, called the way the interpreter calls its own built-ins: the
// arguments arrive as an array (no tuple, no keyword dict), are bound by
// position or by name as a Python function binds them, and reach the
// callable as py::object. The engine's methods call one another through
// Python on every write (each may be replaced on a subclass), so what a
// call costs weighs on every document: here it is a few compares, where the
// generic binding machinery builds argument vectors and walks overloads.
#pragma once

#include <pybind11/options.h>
#include <pybind11/pybind11.h>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace qeb {

namespace py = pybind11;

namespace native {

// More parameters than any method of the modules takes.
constexpr std::size_t kMaxParameters = 16;

// The parameters of a function, in order, and its text for error messages
// and its docstring.
struct Signature {
    std::string name;
    std::vector<py::object> names;     // interned
    std::vector<py::object> defaults;  // empty where the argument is required
    std::string doc;
};

PyObject *entry(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames);

class Function {
public:
    explicit Function(Signature signature) : signature_(std::move(signature)) {}
    virtual ~Function() = default;
    Function(const Function &) = delete;
    Function &operator=(const Function &) = delete;

    // `bound` holds one borrowed reference per parameter. Answers a new
    // reference, or null with the Python error set.
    virtual PyObject *invoke(PyObject *const *bound) const = 0;

    const Signature &signature() const { return signature_; }

    // The definition the function object points at, and its docstring: they
    // live as long as the function does.
    PyMethodDef *define(std::string docstring, bool has_doc) {
        docstring_ = std::move(docstring);
        def_.ml_name = signature_.name.c_str();
        def_.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry));
        def_.ml_flags = METH_FASTCALL | METH_KEYWORDS;
        def_.ml_doc = has_doc ? docstring_.c_str() : nullptr;
        return &def_;
    }

private:
    Signature signature_;
    std::string docstring_;
    PyMethodDef def_{};
};

// The position of keyword `key` among the parameters, or `names.size()`.
inline std::size_t parameter_index(const Signature &signature, PyObject *key) {
    const std::size_t count = signature.names.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (signature.names[i].ptr() == key) {
            return i;
        }
    }
    // A name made at run time (`f(**{"x": 1})`) is equal, not the same object.
    for (std::size_t i = 0; i < count; ++i) {
        const int order = PyUnicode_Compare(key, signature.names[i].ptr());
        if (order == 0) {
            return i;
        }
        if (order == -1 && PyErr_Occurred() != nullptr) {
            PyErr_Clear();
        }
    }
    return count;
}

// A call whose arguments do not fit: the TypeError Python's own functions
// raise. Out of the way of the calls that fit.
[[gnu::cold, gnu::noinline]] inline bool refuse(const char *format, const char *name,
                                               PyObject *what) {
    PyErr_Format(PyExc_TypeError, format, name, what);
    return false;
}

// Binds arguments given by keyword or left to their defaults, as Python
// binds them for a function whose parameters all take a position or a
// keyword. False with a TypeError set when they do not fit.
[[gnu::noinline]] inline bool bind_by_name(const Signature &signature, PyObject *const *args,
                                           std::size_t given, PyObject *kwnames,
                                           PyObject **bound) {
    const char *name = signature.name.c_str();
    const std::size_t count = signature.names.size();
    if (given > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zu were given",
                     name, count, given);
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        bound[i] = i < given ? args[i] : nullptr;
    }
    if (kwnames != nullptr) {
        const Py_ssize_t named = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < named; ++j) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, j);
            const std::size_t index = parameter_index(signature, key);
            if (index == count) {
                return refuse("%s() got an unexpected keyword argument '%S'", name, key);
            }
            if (bound[index] != nullptr) {
                return refuse("%s() got multiple values for argument '%S'", name, key);
            }
            bound[index] = args[given + static_cast<std::size_t>(j)];
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (bound[i] == nullptr) {
            if (!signature.defaults[i]) {
                return refuse("%s() missing required argument '%S'", name,
                              signature.names[i].ptr());
            }
            bound[i] = signature.defaults[i].ptr();
        }
    }
    return true;
}

// Binds the call's arguments to the parameters: every one by position is
// the usual call; any other goes by name.
inline bool bind(const Signature &signature, PyObject *const *args, std::size_t given,
                 PyObject *kwnames, PyObject **bound) {
    const std::size_t count = signature.names.size();
    if (kwnames == nullptr && given == count) {
        for (std::size_t i = 0; i < count; ++i) {
            bound[i] = args[i];
        }
        return true;
    }
    return bind_by_name(signature, args, given, kwnames, bound);
}

inline PyObject *entry(PyObject *self, PyObject *const *args, Py_ssize_t nargsf,
                       PyObject *kwnames) {
    const auto *function = static_cast<const Function *>(PyCapsule_GetPointer(self, nullptr));
    if (function == nullptr) {
        return nullptr;
    }
    PyObject *bound[kMaxParameters];
    if (!bind(function->signature(), args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)),
              kwnames, bound)) {
        return nullptr;
    }
    return function->invoke(bound);
}

template <typename T>
struct traits : traits<decltype(&T::operator())> {};
template <typename C, typename R, typename... A>
struct traits<R (C::*)(A...) const> : traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct traits<R (C::*)(A...)> : traits<R (*)(A...)> {};
template <typename R, typename... A>
struct traits<R (*)(A...)> {
    using result = R;
    static constexpr std::size_t arity = sizeof...(A);
    static constexpr bool objects_only =
        (std::is_same_v<std::remove_cv_t<std::remove_reference_t<A>>, py::object> && ...);
};
template <typename R, typename... A>
struct traits<R (&)(A...)> : traits<R (*)(A...)> {};
template <typename R, typename... A>
struct traits<R(A...)> : traits<R (*)(A...)> {};

template <typename Func>
using traits_of = traits<std::remove_cv_t<std::remove_reference_t<Func>>>;

template <typename E>
constexpr bool is_parameter = std::is_same_v<E, py::arg> || std::is_same_v<E, py::arg_v>;

template <typename E>
constexpr bool is_supported_extra = is_parameter<E> || std::is_same_v<E, py::doc>;

// Whether a function can be made here: parameters and result are Python
// objects, and the extras only name parameters, give defaults or a doc.
template <typename Func, typename... Extra>
constexpr bool supports() {
    using T = traits_of<Func>;
    using R = typename T::result;
    return T::objects_only && (std::is_void_v<R> || std::is_base_of_v<py::handle, R>) &&
           (is_supported_extra<Extra> && ...) && T::arity <= kMaxParameters;
}

template <typename Func, typename R, std::size_t N>
class Bound final : public Function {
public:
    Bound(Signature signature, Func f) : Function(std::move(signature)), f_(std::move(f)) {}

    PyObject *invoke(PyObject *const *bound) const override {
        // The errors are translated as for every other function of the modules.
        try {
            return call(bound, std::make_index_sequence<N>{});
        } catch (py::error_already_set &error) {
            error.restore();
            return nullptr;
#ifdef __GLIBCXX__
        } catch (abi::__forced_unwind &) {
            throw;
#endif
        } catch (...) {
            py::detail::try_translate_exceptions();
            return nullptr;
        }
    }

private:
    template <std::size_t... I>
    PyObject *call(PyObject *const *bound, std::index_sequence<I...>) const {
        if constexpr (std::is_void_v<R>) {
            f_(py::reinterpret_borrow<py::object>(bound[I])...);
            return py::none().release().ptr();
        } else {
            py::object result = f_(py::reinterpret_borrow<py::object>(bound[I])...);
            return result.release().ptr();
        }
    }

    Func f_;
};

inline void add_extra(Signature &signature, const py::arg &a) {
    signature.names.push_back(py::reinterpret_steal<py::object>(PyUnicode_InternFromString(a.name)));
    if (!signature.names.back()) {
        throw py::error_already_set();
    }
    signature.defaults.emplace_back();
}

inline void add_extra(Signature &signature, const py::arg_v &a) {
    add_extra(signature, static_cast<const py::arg &>(a));
    signature.defaults.back() = a.value;
}

inline void add_extra(Signature &signature, const py::doc &d) { signature.doc = d.value; }

// The docstring as pybind11 writes one under the module's options: the
// signature line when signatures are shown, then the doc text when given.
// Null when there is neither.
inline std::string docstring(const Signature &signature, bool returns_none, bool &has_doc) {
    std::string text;
    const bool with_signature = py::options::show_function_signatures();
    if (with_signature) {
        text = signature.name + "(";
        for (std::size_t i = 0; i < signature.names.size(); ++i) {
            if (i != 0) {
                text += ", ";
            }
            text += py::str(signature.names[i]).cast<std::string>() + ": object";
            if (signature.defaults[i]) {
                text += " = " + py::repr(signature.defaults[i]).cast<std::string>();
            }
        }
        text += returns_none ? ") -> None\n" : ") -> object\n";
    }
    if (!signature.doc.empty() && py::options::show_user_defined_docstrings()) {
        text += with_signature ? "\n" + signature.doc + "\n" : signature.doc;
    }
    has_doc = !text.empty();
    return text;
}

}  // namespace native

// A built-in function `name` that calls `f`; `extra` names every parameter
// (py::arg, with a default as py::arg("x") = value) and may give a py::doc.
template <typename Func, typename... Extra>
py::object native_function(const char *name, Func &&f, const Extra &...extra) {
    using T = native::traits_of<Func>;
    using R = typename T::result;
    static_assert(native::supports<Func, Extra...>(),
                  "native functions take and answer py::object only");
    native::Signature signature;
    signature.name = name;
    (native::add_extra(signature, extra), ...);
    if (signature.names.size() != T::arity) {
        py::pybind11_fail(std::string(name) + ": every parameter must be named");
    }
    auto owned = std::make_unique<native::Bound<std::decay_t<Func>, R, T::arity>>(
        std::move(signature), std::forward<Func>(f));
    bool has_doc = false;
    std::string doc = native::docstring(owned->signature(), std::is_void_v<R>, has_doc);
    PyMethodDef *def = owned->define(std::move(doc), has_doc);
    // The capsule owns the function from here on; the function object holds
    // the capsule.
    py::capsule holder(static_cast<void *>(owned.get()), [](void *pointer) {
        delete static_cast<native::Function *>(pointer);
    });
    owned.release();
    PyObject *made = PyCFunction_New(def, holder.ptr());
    if (made == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(made);
}

}  // namespace qeb
