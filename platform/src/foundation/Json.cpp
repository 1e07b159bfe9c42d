/*
 * Converts loosely typed JSON values to booleans, integers, doubles and strings, and reads and
 * writes JSON text on top of the JSON library. The lookups by key find a member and hand it to the
 * matching conversion, so a missing key gives the same zero-like result as a value that cannot be
 * converted. Parsing reports failure as an error result instead of an exception, and refuses text
 * nested too deeply before the library sees it. Pretty writing has its own fast path and falls
 * back to the library for binary values.
 */
#include "platform/foundation/Json.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::json {

namespace {

// Leading spaces, then an optional sign; returns the position after them.
size_t skipSpacesAndSign(std::string_view s, bool* negative) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (negative) *negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (negative) *negative = s[i] == '-';
    ++i;
  }
  return i;
}

// Reads a leading decimal integer and ignores what follows it, so "42abc" gives 42 and "abc" gives
// 0. Values out of range stick at LLONG_MAX or LLONG_MIN instead of wrapping.
long long scanInteger(std::string_view s) {
  bool negative = false;
  size_t i = skipSpacesAndSign(s, &negative);
  unsigned long long v = 0;
  bool overflow = false;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    unsigned d = static_cast<unsigned>(s[i] - '0');
    // Tests whether v * 10 + d would pass ULLONG_MAX without computing it. A later, smaller digit
    // may still be added to v after that, so the results below must look at the flag and not at v
    // alone.
    if (v > (ULLONG_MAX - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  if (negative) {
    if (overflow || v > static_cast<unsigned long long>(LLONG_MAX) + 1) return LLONG_MIN;
    // The magnitude 2^63 does not fit a positive long long, so it cannot be cast and then negated
    // like the others.
    return v == static_cast<unsigned long long>(LLONG_MAX) + 1 ? LLONG_MIN : -static_cast<long long>(v);
  }
  if (overflow || v > static_cast<unsigned long long>(LLONG_MAX)) return LLONG_MAX;
  return static_cast<long long>(v);
}

// strtod needs a terminated string, which a string_view does not promise, hence the copy. Trailing
// text is ignored, and text without a leading number gives 0.0.
double scanDouble(std::string_view s) {
  std::string copy(s);
  const char* start = copy.c_str();
  char* end = nullptr;
  double v = std::strtod(start, &end);
  if (end == start) return 0.0;
  return v;
}

// The first character after spaces, a sign and leading zeros decides: "007" and "yes" are true,
// while "000", "0.5" and "no" are false.
bool scanBool(std::string_view s) {
  size_t i = skipSpacesAndSign(s, nullptr);
  while (i < s.size() && s[i] == '0') ++i;
  if (i >= s.size()) return false;
  char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Casting NaN or an out-of-range double to an integer is undefined, so those cases are settled
// before the cast. The limit is 2^63, the first double above LLONG_MAX, and infinities are caught
// by the same two tests.
long long truncateDouble(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return LLONG_MAX;
  if (d <= -9.2233720368547758e18) return LLONG_MIN;
  return static_cast<long long>(d);
}

}  // namespace

bool asBool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return scanBool(v.get_ref<const std::string&>());
  return false;
}

long long asInteger(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Must come before the is_number_integer test, which is also true for unsigned values: a number
  // above LLONG_MAX has to be capped here and not read as signed.
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    return u > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return truncateDouble(v.get<double>());
  if (v.is_string()) return scanInteger(v.get_ref<const std::string&>());
  return 0;
}

// Text is capped at the int range while numbers wrap: the string "4294967297" gives INT_MAX, but
// the number 4294967297 gives 1.
int asInt(const Json& v) {
  if (v.is_string()) {
    long long x = scanInteger(v.get_ref<const std::string&>());
    if (x > INT_MAX) return INT_MAX;
    if (x < INT_MIN) return INT_MIN;
    return static_cast<int>(x);
  }
  // Numbers wrap as a 32-bit conversion would.
  return static_cast<int>(static_cast<unsigned long long>(asInteger(v)) & 0xffffffffULL);
}

double asDouble(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return scanDouble(v.get_ref<const std::string&>());
  return 0.0;
}

std::optional<std::string> asString(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return std::string(v.get<bool>() ? "1" : "0");
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Whole values print without fraction or exponent, so 3.0 gives "3". The 1e15 bound keeps the
    // cast well inside long long and inside the range where a double holds whole numbers exactly.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
      return std::to_string(static_cast<long long>(d));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    // Shortest form that reads back the same value.
    for (int prec = 1; prec <= 17; ++prec) {
      char shorter[64];
      std::snprintf(shorter, sizeof shorter, "%.*g", prec, d);
      if (std::strtod(shorter, nullptr) == d) return std::string(shorter);
    }
    // Reached for NaN, which compares unequal even to itself; for finite values 17 digits are
    // enough to read back the same double.
    return std::string(buf);
  }
  return std::nullopt;
}

// The result points into object, so it is valid only while that value lives and is not changed.
// Anything but an object counts as having no members.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

bool boolForKey(const Json& o, std::string_view k) {
  const Json* m = member(o, k);
  return m ? asBool(*m) : false;
}
long long integerForKey(const Json& o, std::string_view k) {
  const Json* m = member(o, k);
  return m ? asInteger(*m) : 0;
}
int intForKey(const Json& o, std::string_view k) {
  const Json* m = member(o, k);
  return m ? asInt(*m) : 0;
}
double doubleForKey(const Json& o, std::string_view k) {
  const Json* m = member(o, k);
  return m ? asDouble(*m) : 0.0;
}
std::optional<std::string> stringForKey(const Json& o, std::string_view k) {
  const Json* m = member(o, k);
  return m ? asString(*m) : std::nullopt;
}
// A member of another type is treated like a missing one, so a non-null result can be used as an
// object without another check.
const Json* objectForKey(const Json& o, std::string_view k) {
  const Json* m = member(o, k);
  return m && m->is_object() ? m : nullptr;
}
const Json* arrayForKey(const Json& o, std::string_view k) {
  const Json* m = member(o, k);
  return m && m->is_array() ? m : nullptr;
}

// Scans the raw text once and builds nothing. Brackets inside strings do not count, which is why
// quotes and backslashes are tracked: an escaped quote must not end the string. Mismatched closing
// brackets are left for the parser to reject. A depth equal to limit is still accepted.
bool nestedDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Result<Json> parse(std::string_view text, bool allowFragments) {
  // The parser itself copes with any depth, but copying, comparing or writing such a value recurses
  // once per level: an answer nested a hundred thousand levels would overflow the stack later on.
  if (nestedDeeperThan(text, kMaxNestingDepth))
    return Error::make(kCocoaErrorDomain, 3840, "The data couldn't be read because it isn't in the correct format.");
  // The last argument turns exceptions off; malformed text then yields a discarded value, which is
  // tested next.
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded())
    return Error::make(kCocoaErrorDomain, 3840, "The data couldn't be read because it isn't in the correct format.");
  // A bare scalar such as 42 is valid JSON but is refused unless the caller allows fragments.
  if (!allowFragments && !value.is_object() && !value.is_array())
    return Error::make(kCocoaErrorDomain, 3840, "JSON text did not start with array or object and option to allow fragments not set.");
  return value;
}

Result<Json> parse(const Data& bytes, bool allowFragments) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), allowFragments);
}

namespace {

// Text that goes into a JSON string unchanged: printable ASCII other than '"' and '\\'. Checked eight
// bytes at a time, because the strings that matter here are megabytes of Base64.
bool isPlainText(const std::string& s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  // Nonzero exactly when some byte of v is zero. An XOR with a repeated character turns matching
  // bytes into zero, so the same test also finds that character.
  auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
#if defined(__SSE2__)
  // sixteen at a time: bytes below 0x20 or from 0x80 on (negative as signed bytes), '"', '\\'
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (_mm_movemask_epi8(bad)) return false;
  }
#endif
  // Takes what the sixteen-byte loop left over, or does the bulk where SSE2 is not available; the
  // loop after it handles the last bytes, at most seven.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    // memcpy reads the eight bytes whatever their alignment, which a cast pointer would not allow.
    std::memcpy(&v, p + i, 8);
    // bytes >= 0x80, bytes < 0x20 (v - 0x20 borrows into the high bit where the byte was small), '"', '\\'
    if ((v & highs) || ((v - 0x2020202020202020ull) & ~v & highs) || hasZero(v ^ (ones * '"')) ||
        hasZero(v ^ (ones * '\\')))
      return false;
  }
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// Appending to a text or to bytes alike.
void put(std::string& out, std::string_view text) { out.append(text); }
void put(Data& out, std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  out.insert(out.end(), p, p + text.size());
}
void putSpaces(std::string& out, size_t n) { out.append(n, ' '); }
void putSpaces(Data& out, size_t n) { out.insert(out.end(), n, static_cast<std::uint8_t>(' ')); }

// Plain text is appended in one piece between quotes. Everything else, non-ASCII text included,
// goes through dump, which escapes it and replaces invalid UTF-8 instead of throwing.
template <class Out>
void writeString(const std::string& s, Out& out) {
  if (isPlainText(s)) {
    put(out, "\"");
    put(out, s);
    put(out, "\"");
  } else {
    put(out, Json(s).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

// The library's pretty layout (indent 2) written here, so that long strings are copied in one piece
// rather than escaped byte by byte; scalars and anything unusual go through the library itself. false
// for binary values, whose layout is left to the library.
template <class Out>
bool writeIndented(const Json& v, size_t indent, Out& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        put(out, "{}");
        return true;
      }
      put(out, "{\n");
      size_t left = v.size();
      for (auto it = v.begin(); it != v.end(); ++it) {
        putSpaces(out, indent + 2);
        writeString(it.key(), out);
        put(out, ": ");
        // A false from any depth goes straight up and leaves out half written, so the outermost
        // caller must discard the text and start again.
        if (!writeIndented(it.value(), indent + 2, out)) return false;
        // left counts the members still to come, so the last one gets no comma.
        put(out, --left ? ",\n" : "\n");
      }
      putSpaces(out, indent);
      put(out, "}");
      return true;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        put(out, "[]");
        return true;
      }
      put(out, "[\n");
      size_t left = v.size();
      for (const auto& element : v) {
        putSpaces(out, indent + 2);
        if (!writeIndented(element, indent + 2, out)) return false;
        put(out, --left ? ",\n" : "\n");
      }
      putSpaces(out, indent);
      put(out, "]");
      return true;
    }
    case Json::value_t::string:
      writeString(v.get_ref<const std::string&>(), out);
      return true;
    case Json::value_t::binary:
      return false;
    default:
      // Null, booleans and numbers are spelled by the library, so they look the same as in the
      // compact output.
      put(out, v.dump(-1, ' ', false, Json::error_handler_t::replace));
      return true;
  }
}

// About the size of the pretty text (strings and keys with their quotes, a little for the rest), so
// that the text is allocated once.
size_t sizeEstimate(const Json& v, size_t indent) {
  switch (v.type()) {
    case Json::value_t::object: {
      size_t n = 4 + indent;
      for (auto it = v.begin(); it != v.end(); ++it) n += indent + 8 + it.key().size() + sizeEstimate(it.value(), indent + 2);
      return n;
    }
    case Json::value_t::array: {
      size_t n = 4 + indent;
      for (const auto& element : v) n += indent + 4 + sizeEstimate(element, indent + 2);
      return n;
    }
    case Json::value_t::string:
      return v.get_ref<const std::string&>().size() + 2;
    default:
      // A flat guess for scalars. The estimate only sets the reserved capacity, so a wrong one
      // costs memory or a reallocation but does not change the text.
      return 24;
  }
}

}  // namespace

std::string write(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A binary value anywhere inside makes writeIndented give up; the partial text is then dropped and
// dump writes the whole value anew.
std::string writePretty(const Json& value) {
  std::string out;
  out.reserve(sizeEstimate(value, 0));
  if (writeIndented(value, 0, out)) return out;
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Writes straight into bytes, so a large text is not first built as a string and then copied; only
// the fallback does that.
Data writePrettyData(const Json& value) {
  Data out;
  out.reserve(sizeEstimate(value, 0));
  if (writeIndented(value, 0, out)) return out;
  return dataFromString(value.dump(2, ' ', false, Json::error_handler_t::replace));
}

}  // namespace platform::json
