// Guard for walks over document classes that may embed themselves.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace qeb {

namespace py = pybind11;

// The readable name of a document class for error messages: its __name__,
// or its repr for an object without one.
inline std::string class_label(const py::handle &document_class) {
    py::object name = py::getattr(document_class, "__name__", py::none());
    if (!py::isinstance<py::str>(name)) {
        name = py::repr(document_class);
    }
    return name.cast<std::string>();
}

// Marks (scope, document class) as being walked on this thread for the
// guard's lifetime. The walk of a class does not depend on where it is met,
// so a pair met again below itself would recurse without end: the
// constructor raises RecursionError naming the cycle ("A -> B -> A") before
// the class is instantiated again, long before the recursion limit or the C
// stack would end it. Nested walks go through Python (a subclass may
// replace the method), hence a per-thread record rather than a parameter;
// per thread, so two threads walking one class do not meet. Pointers are
// borrowed and compared by identity: the callers further up the stack hold
// the objects until their guards are gone.
//
// `Tag` gives each kind of walk a record of its own; `message` turns the
// class's label and the cycle's text into the error text.
template <typename Tag>
class CycleGuard {
public:
    template <typename Message>
    CycleGuard(const py::handle &scope, const py::handle &document_class, Message &&message) {
        auto &path = record();
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (path[i].first != scope.ptr() || path[i].second != document_class.ptr()) {
                continue;
            }
            std::string cycle;
            for (std::size_t j = i; j < path.size(); ++j) {
                cycle += class_label(path[j].second) + " -> ";
            }
            const std::string label = class_label(document_class);
            cycle += label;
            const std::string text = std::forward<Message>(message)(label, cycle);
            PyErr_SetString(PyExc_RecursionError, text.c_str());
            throw py::error_already_set();
        }
        path.emplace_back(scope.ptr(), document_class.ptr());
    }
    ~CycleGuard() { record().pop_back(); }
    CycleGuard(const CycleGuard &) = delete;
    CycleGuard &operator=(const CycleGuard &) = delete;

private:
    static std::vector<std::pair<PyObject *, PyObject *>> &record() {
        thread_local std::vector<std::pair<PyObject *, PyObject *>> path;
        return path;
    }
};

}  // namespace qeb
