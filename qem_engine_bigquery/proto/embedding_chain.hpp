// Detects document classes that embed themselves while a walk is under way.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace qeb {
namespace proto {

namespace py = pybind11;

// The readable name of a document class for error messages.
std::string class_name(const py::handle &document_class);

// Marks `document_class` as being walked on this thread for the guard's
// lifetime. A class met again below itself would be walked without end (the
// walk of a class does not depend on where it is met), so the constructor
// raises RecursionError naming the cycle, e.g. "A -> B -> A", before the
// class is instantiated again. The nested walks go through Python (a
// subclass may replace the method), hence a per-thread record rather than a
// parameter.
class EmbeddingChain {
public:
    explicit EmbeddingChain(const py::handle &document_class);
    ~EmbeddingChain();
    EmbeddingChain(const EmbeddingChain &) = delete;
    EmbeddingChain &operator=(const EmbeddingChain &) = delete;
};

}  // namespace proto
}  // namespace qeb
