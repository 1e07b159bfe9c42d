// Text lengths and positions in UTF-16 code units, the units callers written for phone text views give
// ranges in (equal to characters for the kit's Chinese texts). Invalid UTF-8 counts each bad byte as
// one unit.
// Threading: pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

size_t utf16Length(std::string_view utf8);
std::u16string toUtf16(std::string_view utf8);
std::string fromUtf16(std::u16string_view utf16);
// The substring of `length` UTF-16 units starting at unit `location`, clamped to the text.
std::string substringUtf16(std::string_view utf8, size_t location, size_t length);
// The characters of a text, one code point each (a character outside the basic plane is one), that
// can be shown on their own: controls, format characters, spaces, combining marks, private-use and
// unassigned code points and bytes that are not UTF-8 are left out.
std::vector<std::string> drawableCharacters(std::string_view utf8);

}  // namespace platform::text
