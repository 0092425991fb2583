#include "sql.hpp"

#include "sql_text.hpp"
#include "support/pyhelpers.hpp"

#include <cstdio>

namespace qeb::engine {

namespace py = pybind11;

std::string utf8_of(const py::handle &text) {
    auto owned = new_reference<py::bytes>(
        PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(owned.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(owned.ptr())));
}

py::str str_of(const std::string &utf8) {
    return new_reference<py::str>(
        PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass"));
}

py::object backticked(const py::object &table_id) {
    return py::str("`") + table_id + py::str("`");
}

namespace {

// The built-in type's own text of a number, whatever the value's class.
py::str builtin_repr(PyTypeObject &type, const py::handle &value) {
    return new_reference<py::str>(type.tp_repr(value.ptr()));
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

py::str exact_str(const py::handle &text) {
    if (PyUnicode_CheckExact(text.ptr())) {
        return py::reinterpret_borrow<py::str>(text);
    }
    if (!PyUnicode_Check(text.ptr())) {
        throw py::type_error(std::string("expected a str, not ") + Py_TYPE(text.ptr())->tp_name);
    }
    return str_of(utf8_of(text));
}

py::str statement_text(const py::handle &literal) {
    PyObject *obj = literal.ptr();
    if (PyUnicode_Check(obj)) {
        return exact_str(literal);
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

namespace {

// The first lone surrogate of a str, or 0. Python keeps them, but a
// statement is UTF-8 on the wire, where they have no form.
Py_UCS4 lone_surrogate(const py::handle &text) {
    PyObject *obj = text.ptr();
    const int kind = PyUnicode_KIND(obj);
    if (kind == PyUnicode_1BYTE_KIND) {
        return 0;
    }
    const void *data = PyUnicode_DATA(obj);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(obj);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) {
            return c;
        }
    }
    return 0;
}

// The text of one literal, refused when it cannot go into a statement.
std::string carried_text(const py::handle &literal, const std::string &criterion) {
    py::str text = statement_text(literal);
    if (Py_UCS4 c = lone_surrogate(text)) {
        char code[16];
        std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(c));
        throw py::value_error(criterion + ": its value holds the lone surrogate U+" + code +
                              ", which no statement can carry");
    }
    return utf8_of(text);
}

}  // namespace

std::string quoted_key(const py::handle &key) {
    py::object shown = PyUnicode_Check(key.ptr()) ? py::object(exact_str(key))
                                                  : py::reinterpret_borrow<py::object>(key);
    return py::repr(shown).cast<std::string>();
}

py::str condition_value(const LiteralOf &literal_of, const py::handle &op,
                        const py::handle &value, const std::string &criterion) {
    if (!PyUnicode_Check(op.ptr()) || !sql::is_list_operator(utf8_of(op))) {
        return str_of(carried_text(literal_of(value), criterion));
    }
    std::vector<std::string> literals;
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        // The items the list holds, not what a subclass's iteration answers.
        py::object items = new_reference(PySequence_Fast(value.ptr(), ""));
        if (PySequence_Fast_GET_SIZE(items.ptr()) == 0) {
            throw py::value_error(criterion + ": " + utf8_of(op) +
                                  " needs at least one value, not an empty list");
        }
        // The size is read at every step: a literal method may change the
        // list, and the item it drops is held here.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(
                PySequence_Fast_GET_ITEM(items.ptr(), i));
            literals.push_back(carried_text(literal_of(item), criterion));
        }
    } else {
        literals.push_back(carried_text(literal_of(value), criterion));
    }
    return str_of(sql::value_list(literals));
}

py::str fill_statement(const py::handle &templ, const std::vector<py::object> &pieces) {
    if (!PyUnicode_Check(templ.ptr())) {
        throw py::type_error(std::string("a statement template must be a str, not ") +
                             Py_TYPE(templ.ptr())->tp_name);
    }
    py::tuple texts(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const py::object &piece = pieces[i];
        texts[i] = PyUnicode_Check(piece.ptr()) ? exact_str(piece) : exact_str(py::str(piece));
    }
    // The built-in str.format, whatever the template's class: fields,
    // conversions and format specifications mean what they mean there.
    py::object format = py::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)).attr("format");
    py::object filled = format(templ, *texts);
    // Each piece was made safe on its own, but a piece can end inside a
    // literal, sit inside the template's backticks or be padded and
    // converted by its field, where lexing it alone misjudges what is code:
    // the whole statement is read once more, as BigQuery will read it, so no
    // ";" is left outside a literal.
    return str_of(sql::remove_statement_separators(utf8_of(filled)));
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
