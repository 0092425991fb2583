#include "sql_text.hpp"

namespace qeb::engine::sql {

namespace {

// Where BigQuery's lexer stands after the text written so far.
enum class Lex {
    Code,
    Dash,          // code, after one "-": a second one starts a comment
    Slash,         // code, after "/": a "*" starts a comment
    LineComment,   // "--" or "#" up to the end of the line
    BlockComment,  // "/*" up to "*/"
    BlockStar,     // in a block comment, after "*"
    Open1,         // code, after one quote: a string, or the start of a triple quote
    Open2,         // code, after two quotes: an empty string, or a triple quote
    Quoted,        // in a one-line string literal or backticked identifier
    QuotedEscape,  // after its backslash
    QuotedEscapeCr,  // after backslash and carriage return: a line feed belongs to it
    Triple,        // in a triple-quoted string literal
    TripleEscape,  // after its backslash
    TripleClose1,  // after one closing quote of a triple-quoted literal
    TripleClose2,  // after two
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
        case Lex::Code:
        case Lex::Dash:
        case Lex::Slash:
        case Lex::LineComment:
        case Lex::BlockComment:
        case Lex::BlockStar:
        case Lex::Open2:  // the empty string is complete
            return true;
        default:
            return false;
        }
    }

    void advance(char c) {
        switch (state_) {
        case Lex::Code:
            code(c);
            return;
        case Lex::Dash:
            if (c == '-') {
                state_ = Lex::LineComment;
            } else {
                code(c);
            }
            return;
        case Lex::Slash:
            if (c == '*') {
                state_ = Lex::BlockComment;
            } else {
                code(c);
            }
            return;
        case Lex::LineComment:
            if (is_line_break(c)) {
                state_ = Lex::Code;
            }
            return;
        case Lex::BlockComment:
            if (c == '*') {
                state_ = Lex::BlockStar;
            }
            return;
        case Lex::BlockStar:
            if (c == '/') {
                state_ = Lex::Code;
            } else if (c != '*') {
                state_ = Lex::BlockComment;
            }
            return;
        case Lex::Open1:
            if (c == quote_) {
                state_ = Lex::Open2;
            } else {
                state_ = Lex::Quoted;
                quoted(c);
            }
            return;
        case Lex::Open2:
            if (c == quote_) {
                state_ = Lex::Triple;
            } else {
                state_ = Lex::Code;
                code(c);
            }
            return;
        case Lex::Quoted:
            quoted(c);
            return;
        case Lex::QuotedEscape:
            state_ = c == '\r' ? Lex::QuotedEscapeCr : Lex::Quoted;
            return;
        case Lex::QuotedEscapeCr:
            state_ = Lex::Quoted;
            if (c != '\n') {
                quoted(c);
            }
            return;
        case Lex::Triple:
            triple(c);
            return;
        case Lex::TripleEscape:
            state_ = Lex::Triple;
            return;
        case Lex::TripleClose1:
            if (c == quote_) {
                state_ = Lex::TripleClose2;
            } else {
                state_ = Lex::Triple;
                triple(c);
            }
            return;
        case Lex::TripleClose2:
            if (c == quote_) {
                state_ = Lex::Code;
            } else {
                state_ = Lex::Triple;
                triple(c);
            }
            return;
        }
    }

    void code(char c) {
        switch (c) {
        case '-':
            state_ = Lex::Dash;
            break;
        case '/':
            state_ = Lex::Slash;
            break;
        case '#':
            state_ = Lex::LineComment;
            break;
        case '\'':
        case '"':
            quote_ = c;
            state_ = Lex::Open1;
            break;
        case '`':
            // Identifiers have no triple-quoted form.
            quote_ = c;
            state_ = Lex::Quoted;
            break;
        default:
            state_ = Lex::Code;
            break;
        }
    }

    void quoted(char c) {
        if (c == '\\') {
            state_ = Lex::QuotedEscape;
        } else if (c == quote_) {
            state_ = Lex::Code;
        } else if (is_line_break(c)) {
            // An unclosed one-line literal: BigQuery refuses the statement.
            // Reading on as code removes the separators that follow.
            state_ = Lex::Code;
        }
    }

    void triple(char c) {
        if (c == '\\') {
            state_ = Lex::TripleEscape;
        } else if (c == quote_) {
            state_ = Lex::TripleClose1;
        }
    }

    std::string out_;
    Lex state_ = Lex::Code;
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
    return "(" + join(literals, 0, literals.size(), ", ") + ")";
}

}  // namespace qeb::engine::sql
