#include "walk_path.hpp"

#include <utility>

namespace qeb::schema {

namespace {

struct Step {
    PyObject *mapper;
    PyObject *document_class;
};

// Per thread: two threads may walk the same class at once without meeting.
thread_local std::vector<Step> path;

}  // namespace

std::string describe_cycle(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) {
        if (!text.empty()) {
            text += " -> ";
        }
        text += name;
    }
    return text;
}

std::string class_label(py::handle document_class) {
    if (py::hasattr(document_class, "__name__")) {
        return py::str(document_class.attr("__name__"));
    }
    return py::repr(document_class);
}

WalkStep::WalkStep(py::handle mapper, py::handle document_class) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i].mapper != mapper.ptr() || path[i].document_class != document_class.ptr()) {
            continue;
        }
        std::vector<std::string> names;
        for (std::size_t j = i; j < path.size(); ++j) {
            names.push_back(class_label(path[j].document_class));
        }
        names.push_back(class_label(document_class));
        const std::string message = "cannot build the columns of document class " +
                                    class_label(document_class) +
                                    ": it embeds itself (" + describe_cycle(names) + ")";
        PyErr_SetString(PyExc_RecursionError, message.c_str());
        throw py::error_already_set();
    }
    path.push_back(Step{mapper.ptr(), document_class.ptr()});
}

WalkStep::~WalkStep() { path.pop_back(); }

}  // namespace qeb::schema
