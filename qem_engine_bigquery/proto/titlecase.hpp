// Title-casing of attribute names for the names of nested row message types.
#pragma once

#include <string>

namespace qeb::proto {

// A character that begins the text or follows a character that is not a
// cased letter goes to upper case; one that follows a cased letter goes to
// lower case. Digits, "_" and other non-letters stay and end a word:
// home_address -> Home_Address, homeAddress -> Homeaddress,
// geo2point -> Geo2Point, ADDRESS -> Address.
//
// The text is UTF-8. Protobuf accepts only ASCII identifiers, so bytes of
// non-ASCII characters are kept as they are and count as cased letters
// (most identifier characters beyond ASCII are letters), which keeps the
// ASCII letters around them cased as a word.
std::string title_case(const std::string &text);

}  // namespace qeb::proto
