/*
 * Converts between UTF-8 and UTF-16 so that lengths and ranges can be counted in UTF-16 units. One
 * decoder walks the UTF-8 text and moves the caller's index forward; both the length count and the
 * conversion use it, so they agree on malformed input too. Truncated sequences, stray bytes and
 * lone surrogate units become U+FFFD instead of an error.
 */
#include "platform/foundation/Text.h"

namespace platform::text {

namespace {

// Decodes one code point; bad sequences yield U+FFFD and consume one byte.
char32_t next(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the sequence length; 0 marks a continuation byte or
  // another byte that cannot start a sequence.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((cc >> 6) != 2) {
      // Only the first byte is consumed, so the byte that broke the sequence is read again on its
      // own: C3 41 gives U+FFFD and then "A".
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  i += static_cast<size_t>(len);
  return cp;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace

size_t utf16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) n += next(s, i) >= 0x10000 ? 2 : 1;
  return n;
}

std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = next(s, i);
    if (cp >= 0x10000) {
      // Leaves 20 bits, ten for each surrogate. U+1F600 becomes 0xF600 and is stored as D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string fromUtf16(std::u16string_view u) {
  std::string out;
  for (size_t i = 0; i < u.size(); ++i) {
    char32_t cp = u[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    append(out, cp);
  }
  return out;
}

// location and length count UTF-16 units. A cut through a surrogate pair leaves half of it, which
// comes back as U+FFFD. A length beyond the end is shortened, and a location at or past the end
// gives an empty string.
std::string substringUtf16(std::string_view utf8, size_t location, size_t length) {
  std::u16string u = toUtf16(utf8);
  if (location >= u.size()) return {};
  return fromUtf16(std::u16string_view(u).substr(location, length));
}

}  // namespace platform::text
