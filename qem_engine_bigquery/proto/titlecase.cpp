#include "titlecase.hpp"

namespace qeb::proto {

namespace {

bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_non_ascii(unsigned char c) { return c >= 0x80; }

}  // namespace

std::string title_case(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    bool previous_is_cased = false;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_upper(c)) {
            out.push_back(previous_is_cased ? static_cast<char>(c - 'A' + 'a') : ch);
            previous_is_cased = true;
        } else if (is_lower(c)) {
            out.push_back(previous_is_cased ? ch : static_cast<char>(c - 'a' + 'A'));
            previous_is_cased = true;
        } else {
            out.push_back(ch);
            previous_is_cased = is_non_ascii(c);
        }
    }
    return out;
}

}  // namespace qeb::proto
