#include "embedding_chain.hpp"

#include <algorithm>
#include <vector>

namespace qeb {
namespace proto {

namespace {

// Classes of the walks in progress on this thread, outermost first. Borrowed
// pointers, compared by identity only: every class here is held by a caller
// further up the stack until its guard is gone.
thread_local std::vector<PyObject *> walking;

}  // namespace

std::string class_name(const py::handle &document_class) {
    py::object name = py::getattr(document_class, "__qualname__", py::none());
    if (!py::isinstance<py::str>(name)) {
        name = py::repr(document_class);
    }
    return name.cast<std::string>();
}

EmbeddingChain::EmbeddingChain(const py::handle &document_class) {
    auto first = std::find(walking.begin(), walking.end(), document_class.ptr());
    if (first != walking.end()) {
        std::string cycle;
        for (auto it = first; it != walking.end(); ++it) {
            cycle += class_name(*it) + " -> ";
        }
        cycle += class_name(document_class);
        const std::string message = "document class " + class_name(document_class) +
                                    " embeds itself: " + cycle;
        py::set_error(PyExc_RecursionError, message.c_str());
        throw py::error_already_set();
    }
    walking.push_back(document_class.ptr());
}

EmbeddingChain::~EmbeddingChain() { walking.pop_back(); }

}  // namespace proto
}  // namespace qeb
