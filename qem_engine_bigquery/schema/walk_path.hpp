// The document classes whose column lists are being built on this thread,
// outermost first. A class that embeds itself, directly or through others,
// meets itself on this path; it is refused there with an error that shows
// the cycle, long before the recursion limit or the C stack would end it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace qeb::schema {

namespace py = pybind11;

// "A -> B -> A" for the classes of a cycle, the repeated one last.
std::string describe_cycle(const std::vector<std::string> &names);

// Marks (mapping class, document class) as being walked for its lifetime.
// Raises RecursionError when the pair is already being walked further out
// on this thread. Pairs are compared by identity: the objects stay alive
// while their walk runs, since the caller holds them.
class WalkStep {
public:
    WalkStep(py::handle mapper, py::handle document_class);
    ~WalkStep();
    WalkStep(const WalkStep &) = delete;
    WalkStep &operator=(const WalkStep &) = delete;
};

// The class's __name__, or its repr for an object without one.
std::string class_label(py::handle document_class);

}  // namespace qeb::schema
