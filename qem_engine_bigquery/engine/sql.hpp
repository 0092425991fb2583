// The SQL building blocks that every statement of the engine shares:
// statement safety and the SQL value literal. The text work itself is in
// sql_text.hpp; this file carries it over to Python objects.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace qeb::engine {

// _sql_safe(cls, statement)
pybind11::object sql_safe_method(const pybind11::module_ &m);

// _get_sql_value_from_field_path(cls, document_class, field_path, value)
pybind11::object sql_value_method(const pybind11::module_ &m);

// The SQL value literal of a caller's value: an int (bool included) or a
// float as the very object, a str as a new str holding its string literal;
// TypeError for any other kind.
pybind11::object sql_literal(const pybind11::handle &value);

// The text with which a literal enters a statement: a str as its text; an
// int, bool or float as the text of its value, taken from the built-in type
// so that a subclass's own __str__ or __repr__ cannot put anything else
// into the statement; any other object (a subclass's replacement of the
// literal method may return one) by str().
pybind11::str statement_text(const pybind11::handle &literal);

// The text of an int (not bool) as the built-in int writes it.
pybind11::str int_text(const pybind11::handle &value);

// A table id as a statement names it: "`" + table_id + "`", by the
// operands' own concatenation.
pybind11::object backticked(const pybind11::object &table_id);

// UTF-8 bytes of a str (a subclass's text data, not its __str__), and back.
// Lone surrogates pass through both ways.
std::string utf8_of(const pybind11::handle &text);
pybind11::str str_of(const std::string &utf8);

// The text of a str as a plain str: a subclass's data, never what its
// methods answer. Anything else fails with TypeError.
pybind11::str exact_str(const pybind11::handle &text);

// How an error names a criterion or an access-control key: its exact text
// (for a str) as repr quotes it.
std::string quoted_key(const pybind11::handle &key);

// How a condition's value enters the statement after the operator `op`:
// for IN and NOT IN a list or tuple as "(lit, lit, ...)" and any other value
// as "(lit)"; for every other operator the value's literal alone. Each
// literal comes from `literal_of` (a list elsewhere fails there, with the
// TypeError of the literal rules). `criterion` names the condition in the
// ValueError for an empty IN list and for a text holding a lone surrogate,
// which no statement can carry.
using LiteralOf = std::function<pybind11::object(const pybind11::handle &value)>;
pybind11::str condition_value(const LiteralOf &literal_of, const pybind11::handle &op,
                              const pybind11::handle &value, const std::string &criterion);

// A statement template (a str) filled with the pieces, each taken as its
// text, exactly as str.format fills it: automatic and numbered fields,
// conversions, format specifications. The filled statement is then read as
// a whole, and every ";" outside a literal or identifier is removed.
pybind11::str fill_statement(const pybind11::handle &templ,
                             const std::vector<pybind11::object> &pieces);

}  // namespace qeb::engine
