#include "sql.hpp"

#include "sql_text.hpp"
#include "support/pyhelpers.hpp"

namespace qeb::engine {

namespace py = pybind11;

std::string utf8_of(const py::handle &text) {
    PyObject *bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (bytes == nullptr) {
        throw py::error_already_set();
    }
    auto owned = py::reinterpret_steal<py::bytes>(bytes);
    return std::string(PyBytes_AS_STRING(owned.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(owned.ptr())));
}

py::str str_of(const std::string &utf8) {
    PyObject *text = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()),
                                          "surrogatepass");
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

namespace {

// The built-in type's own text of a number, whatever the value's class.
py::str builtin_repr(PyTypeObject &type, const py::handle &value) {
    PyObject *text = type.tp_repr(value.ptr());
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

py::object sql_safe(const py::object &, const py::object &statement) {
    if (!PyUnicode_Check(statement.ptr())) {
        // Not a text: it fails as the text operation fails on it.
        return statement.attr("replace")(";", "");
    }
    return str_of(sql::remove_statement_separators(utf8_of(statement)));
}

}  // namespace

py::str int_text(const py::handle &value) { return builtin_repr(PyLong_Type, value); }

py::object sql_literal(const py::handle &value) {
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) {
        return py::reinterpret_borrow<py::object>(value);
    }
    if (PyUnicode_Check(value.ptr())) {
        return str_of(sql::string_literal(utf8_of(value)));
    }
    throw py::type_error(std::string("can only concatenate str (not \"") +
                         Py_TYPE(value.ptr())->tp_name + "\") to str");
}

py::str statement_text(const py::handle &literal) {
    PyObject *obj = literal.ptr();
    if (PyUnicode_CheckExact(obj)) {
        return py::reinterpret_borrow<py::str>(literal);
    }
    if (PyUnicode_Check(obj)) {
        return str_of(utf8_of(literal));
    }
    if (PyBool_Check(obj)) {
        return py::str(obj == Py_True ? "True" : "False");
    }
    if (PyLong_Check(obj)) {
        return int_text(literal);
    }
    if (PyFloat_Check(obj)) {
        return str_of(sql::float_text(utf8_of(builtin_repr(PyFloat_Type, literal))));
    }
    return py::str(literal);
}

py::str fill_statement(const py::handle &templ, const std::vector<py::object> &pieces) {
    if (!PyUnicode_Check(templ.ptr())) {
        throw py::type_error(std::string("a statement template must be a str, not ") +
                             Py_TYPE(templ.ptr())->tp_name);
    }
    std::vector<std::string> texts;
    texts.reserve(pieces.size());
    for (const py::object &piece : pieces) {
        texts.push_back(PyUnicode_Check(piece.ptr()) ? utf8_of(piece) : utf8_of(py::str(piece)));
    }
    // Each piece was made safe on its own, but a piece can end inside a
    // literal or sit inside the template's backticks, where lexing it alone
    // misjudges what is code: the whole statement is read once more, as
    // BigQuery will read it, so no ";" is left outside a literal.
    return str_of(sql::remove_statement_separators(sql::fill_template(utf8_of(templ), texts)));
}

py::object sql_safe_method(const py::module_ &) {
    return qeb::make_classmethod("_sql_safe", sql_safe, py::arg("statement"));
}

py::object sql_value_method(const py::module_ &) {
    // The class and the path are not read: the literal depends on the value alone.
    return qeb::make_classmethod(
        "_get_sql_value_from_field_path",
        [](const py::object &, const py::object &, const py::object &, const py::object &value) {
            return sql_literal(value);
        },
        py::arg("document_class"), py::arg("field_path"), py::arg("value"));
}

}  // namespace qeb::engine
