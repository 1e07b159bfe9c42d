/*
 * Converts text between UTF-8 and UTF-16 and picks out the characters of a string that leave a
 * visible mark. UTF-8 is read through next(), which moves the index forward by at least one byte
 * per call, so the loops end on damaged input too. UTF-8 is written through append(). Offsets and
 * lengths given to substringUtf16() count UTF-16 units, not bytes or characters.
 */
#include "platform/foundation/Text.h"

#include <glib.h>

namespace platform::text {

namespace {

// Decodes one code point; bad sequences yield U+FFFD and consume one byte.
char32_t next(std::string_view s, size_t& i, bool* bad = nullptr) {
  // Failure is assumed until the last step, so the early returns need not set the flag.
  if (bad) *bad = true;
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The leading bits give the length: 0 is one byte, 110 two, 1110 three, 11110 four. A stray
  // continuation byte gets 0.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keep the payload bits of the lead byte, then add six per continuation byte: E2 82 AC gives
  // 0x2, 0x82, 0x20AC.
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((cc >> 6) != 2) {
      // Skip just the lead byte, so that the byte that broke the sequence is decoded afresh and
      // not lost.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  i += static_cast<size_t>(len);
  if (bad) *bad = false;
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

// Applies the same 0x10000 test as toUtf16(), so the count equals the length of its result.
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
      // U+1F600 leaves 0xF600: the top ten bits give D83D, the low ten DE00.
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
    // A high surrogate counts only with a low one right after it; a lone half becomes U+FFFD.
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

std::string substringUtf16(std::string_view utf8, size_t location, size_t length) {
  std::u16string u = toUtf16(utf8);
  // A start at or past the end gives an empty string, and substr() shortens a length that runs
  // over. A cut through a surrogate pair leaves U+FFFD.
  if (location >= u.size()) return {};
  return fromUtf16(std::u16string_view(u).substr(location, length));
}

std::vector<std::string> drawableCharacters(std::string_view utf8) {
  std::vector<std::string> out;
  for (size_t i = 0; i < utf8.size();) {
    bool bad = false;
    const size_t start = i;
    const char32_t cp = next(utf8, i, &bad);
    // The decoder above lets overlong forms, encoded surrogates and code points past U+10FFFF
    // through: they are not UTF-8. U+FFFD is what a failed decoding left behind upstream.
    if (bad || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000) || cp == 0xFFFD) continue;
    std::string character;
    append(character, cp);
    // A different length on re-encoding reveals an overlong form: C1 81 decodes to "A", which
    // needs one byte, not two.
    if (character.size() != i - start) continue;
    switch (g_unichar_type(static_cast<gunichar>(cp))) {
      case G_UNICODE_CONTROL:
      case G_UNICODE_FORMAT:
      case G_UNICODE_UNASSIGNED:
      case G_UNICODE_PRIVATE_USE:
      case G_UNICODE_SURROGATE:
      case G_UNICODE_SPACING_MARK:
      case G_UNICODE_ENCLOSING_MARK:
      case G_UNICODE_NON_SPACING_MARK:
      case G_UNICODE_LINE_SEPARATOR:
      case G_UNICODE_PARAGRAPH_SEPARATOR:
      case G_UNICODE_SPACE_SEPARATOR:
        continue;
      default:
        out.push_back(std::move(character));
    }
  }
  return out;
}

}  // namespace platform::text
