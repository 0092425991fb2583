#include "sql_text.hpp"

namespace qeb::engine::sql {

namespace {

// Where BigQuery's lexer stands after the text written so far.
enum class Lex {
    kCode,
    kDash,            // code, after one "-": a second one starts a comment
    kSlash,           // code, after "/": a "*" starts a comment
    kLineComment,     // "--" or "#" up to the end of the line
    kBlockComment,    // "/*" up to "*/"
    kBlockStar,       // in a block comment, after "*"
    kOpen1,           // code, after one quote: a string, or the start of a triple quote
    kOpen2,           // code, after two quotes: an empty string, or a triple quote
    kQuoted,          // in a one-line string literal or backticked identifier
    kQuotedEscape,    // after its backslash
    kQuotedEscapeCr,  // after backslash and carriage return: a line feed belongs to it
    kTriple,          // in a triple-quoted string literal
    kTripleEscape,    // after its backslash
    kTripleClose1,    // after one closing quote of a triple-quoted literal
    kTripleClose2,    // after two
};

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

class SeparatorRemover {
public:
    explicit SeparatorRemover(std::size_t size) { out_.reserve(size); }

    void feed(char c) {
        if (c == ';' && separates()) {
            // Dropped: the text written so far is unchanged, and so is the
            // lexer's state.
            return;
        }
        out_.push_back(c);
        advance(c);
    }

    std::string take() { return std::move(out_); }

private:
    // Whether a ";" here would be read as a statement separator: everywhere
    // but inside a literal or an identifier. Comments count as outside; a
    // ";" there is harmless, and dropping it keeps the rule simple.
    bool separates() const {
        switch (state_) {
        case Lex::kCode:
        case Lex::kDash:
        case Lex::kSlash:
        case Lex::kLineComment:
        case Lex::kBlockComment:
        case Lex::kBlockStar:
        case Lex::kOpen2:  // the empty string is complete
            return true;
        default:
            return false;
        }
    }

    void advance(char c) {
        switch (state_) {
        case Lex::kCode:
            code(c);
            return;
        case Lex::kDash:
            if (c == '-') {
                state_ = Lex::kLineComment;
            } else {
                code(c);
            }
            return;
        case Lex::kSlash:
            if (c == '*') {
                state_ = Lex::kBlockComment;
            } else {
                code(c);
            }
            return;
        case Lex::kLineComment:
            if (is_line_break(c)) {
                state_ = Lex::kCode;
            }
            return;
        case Lex::kBlockComment:
            if (c == '*') {
                state_ = Lex::kBlockStar;
            }
            return;
        case Lex::kBlockStar:
            if (c == '/') {
                state_ = Lex::kCode;
            } else if (c != '*') {
                state_ = Lex::kBlockComment;
            }
            return;
        case Lex::kOpen1:
            if (c == quote_) {
                state_ = Lex::kOpen2;
            } else {
                state_ = Lex::kQuoted;
                quoted(c);
            }
            return;
        case Lex::kOpen2:
            if (c == quote_) {
                state_ = Lex::kTriple;
            } else {
                state_ = Lex::kCode;
                code(c);
            }
            return;
        case Lex::kQuoted:
            quoted(c);
            return;
        case Lex::kQuotedEscape:
            state_ = c == '\r' ? Lex::kQuotedEscapeCr : Lex::kQuoted;
            return;
        case Lex::kQuotedEscapeCr:
            state_ = Lex::kQuoted;
            if (c != '\n') {
                quoted(c);
            }
            return;
        case Lex::kTriple:
            triple(c);
            return;
        case Lex::kTripleEscape:
            state_ = Lex::kTriple;
            return;
        case Lex::kTripleClose1:
            if (c == quote_) {
                state_ = Lex::kTripleClose2;
            } else {
                state_ = Lex::kTriple;
                triple(c);
            }
            return;
        case Lex::kTripleClose2:
            if (c == quote_) {
                state_ = Lex::kCode;
            } else {
                state_ = Lex::kTriple;
                triple(c);
            }
            return;
        }
    }

    void code(char c) {
        switch (c) {
        case '-':
            state_ = Lex::kDash;
            break;
        case '/':
            state_ = Lex::kSlash;
            break;
        case '#':
            state_ = Lex::kLineComment;
            break;
        case '\'':
        case '"':
            quote_ = c;
            state_ = Lex::kOpen1;
            break;
        case '`':
            // Identifiers have no triple-quoted form.
            quote_ = c;
            state_ = Lex::kQuoted;
            break;
        default:
            state_ = Lex::kCode;
            break;
        }
    }

    void quoted(char c) {
        if (c == '\\') {
            state_ = Lex::kQuotedEscape;
        } else if (c == quote_) {
            state_ = Lex::kCode;
        } else if (is_line_break(c)) {
            // An unclosed one-line literal: BigQuery refuses the statement.
            // Reading on as code removes the separators that follow.
            state_ = Lex::kCode;
        }
    }

    void triple(char c) {
        if (c == '\\') {
            state_ = Lex::kTripleEscape;
        } else if (c == quote_) {
            state_ = Lex::kTripleClose1;
        }
    }

    std::string out_;
    Lex state_ = Lex::kCode;
    char quote_ = '\'';
};

std::string join(const std::vector<std::string> &names, std::size_t from, std::size_t to,
                 std::string_view separator) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) {
            text += separator;
        }
        text += names[i];
    }
    return text;
}

}  // namespace

std::string remove_statement_separators(std::string_view piece) {
    SeparatorRemover remover(piece.size());
    for (char c : piece) {
        remover.feed(c);
    }
    return remover.take();
}

std::string string_literal(std::string_view text) {
    std::string literal;
    literal.reserve(text.size() + 2);
    literal.push_back('\'');
    for (char c : text) {
        switch (c) {
        case '\\':
            literal += "\\\\";
            break;
        case '\'':
            literal += "\\'";
            break;
        case '\n':
            literal += "\\n";
            break;
        case '\r':
            literal += "\\r";
            break;
        default: {
            const auto code = static_cast<unsigned char>(c);
            if (code < 0x20 || code == 0x7f) {
                static const char kHex[] = "0123456789abcdef";
                literal += "\\x";
                literal.push_back(kHex[code >> 4]);
                literal.push_back(kHex[code & 0xf]);
            } else {
                literal.push_back(c);
            }
            break;
        }
        }
    }
    literal.push_back('\'');
    return literal;
}

std::string float_text(std::string_view shortest_text) {
    if (shortest_text == "inf" || shortest_text == "-inf" || shortest_text == "nan") {
        return "CAST('" + std::string(shortest_text) + "' AS FLOAT64)";
    }
    return std::string(shortest_text);
}

std::string column_text(const std::vector<std::string> &names,
                        std::optional<std::size_t> deepest_list) {
    if (!deepest_list) {
        return join(names, 0, names.size(), ".");
    }
    const std::size_t alias_end = *deepest_list + 1;
    std::string text = join(names, 0, alias_end, "__");
    if (alias_end < names.size()) {
        text += ".";
        text += join(names, alias_end, names.size(), ".");
    }
    return text;
}

std::string unnest_alias(std::string_view dotted_path) {
    std::string alias;
    alias.reserve(dotted_path.size());
    for (char c : dotted_path) {
        if (c == '.') {
            alias += "__";
        } else {
            alias.push_back(c);
        }
    }
    return alias;
}

std::string unnest_piece(std::string_view column_path, std::string_view alias) {
    std::string piece = "\nLEFT JOIN UNNEST(";
    piece += column_path;
    piece += ") AS ";
    piece += alias;
    return piece;
}

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = path.find('.', start);
        names.emplace_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) {
            return names;
        }
        start = dot + 1;
    }
}

bool is_list_operator(std::string_view op) {
    // The words of the operator, upper-cased: blanks of any kind separate.
    std::string words;
    bool pending_blank = false;
    for (char c : op) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            pending_blank = !words.empty();
            continue;
        }
        if (pending_blank) {
            words.push_back(' ');
            pending_blank = false;
        }
        words.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return words == "IN" || words == "NOT IN";
}

std::string value_list(const std::vector<std::string> &literals) {
    std::string list = "(";
    list += join(literals, 0, literals.size(), ", ");
    list += ")";
    return list;
}

}  // namespace qeb::engine::sql
