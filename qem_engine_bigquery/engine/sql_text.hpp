// SQL text handling that needs no Python: statement separators, string
// literals, number texts, column texts and list joins. Texts are
// UTF-8; every character these functions look at is ASCII, so multi-byte
// characters pass through untouched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qeb::engine::sql {

// The piece with every ";" removed that BigQuery would read as a statement
// separator, i.e. every ";" outside string literals and backticked
// identifiers. Literals and identifiers are found as BigQuery's lexer finds
// them: '...', "...", '''...''', """...""", `...`, backslash escapes
// (a backslash takes the next character, line breaks included), and the
// comments "--", "#" and "/* */", inside which quotes open nothing.
//
// The lexer runs over the text being written, not over the input: removing
// a ";" can join its neighbours into a new token ("-;-" gives "--",
// "'';'" gives "'''"), and the output must be read the way BigQuery will
// read it. So every ";" left in the result lies inside a literal or an
// identifier of the result itself, and a second pass changes nothing.
std::string remove_statement_separators(std::string_view piece);

// The BigQuery quoted string literal that reads back as exactly `text`:
// single quotes around it; backslash, single quote, line feed and carriage
// return escaped; the other control characters (below U+0020, and U+007F)
// as "\xNN", since a raw NUL ends the literal for some readers; every other
// character as it stands.
std::string string_literal(std::string_view text);

// The statement text of a floating-point number from the host's shortest
// text of it (such as "1.5", "1e-05", "inf"). BigQuery has no bare literal
// for the infinities and NaN (the words would be read as column names), so
// those become casts of their names.
std::string float_text(std::string_view shortest_text);

// How a scan condition names the column at a field path (`names`, at least
// one): the names up to and including the deepest list on the path joined
// with "__" (the alias its UNNEST join gives it), then "." and the rest;
// without a list on the path, the names joined with ".".
std::string column_text(const std::vector<std::string> &names,
                        std::optional<std::size_t> deepest_list);

// The path joined with "__" instead of ".": the alias of a list join.
std::string unnest_alias(std::string_view dotted_path);

// One list join: "\nLEFT JOIN UNNEST(<column_path>) AS <alias>". A left
// join keeps a document whose list is empty (its element reads as NULL, so
// only conditions on that list reject it); a comma join would drop it.
std::string unnest_piece(std::string_view column_path, std::string_view alias);

// The names of a dotted path, split at every ".".
std::vector<std::string> split_path(std::string_view path);

// Whether an operator text is IN or NOT IN (any case, any blanks between),
// the operators whose value is a parenthesised list.
bool is_list_operator(std::string_view op);

// "(<lit>, <lit>, ...)": the list of an IN condition.
std::string value_list(const std::vector<std::string> &literals);

}  // namespace qeb::engine::sql
