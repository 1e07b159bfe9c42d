#include "platform/foundation/Base64.h"

#include <array>
#include <cstring>

namespace platform::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();

// Decodes groups of alphabet characters (no padding); a lone trailing character is invalid.
std::optional<Data> decodeSymbols(const std::string& symbols) {
  if (symbols.size() % 4 == 1) return std::nullopt;
  Data out;
  out.reserve(symbols.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : symbols) {
    acc = (acc << 6) | static_cast<uint32_t>(kTable[static_cast<unsigned char>(c)]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

std::string encode(const std::uint8_t* bytes, size_t length) {
  // Twelve bits at a time through a table of character pairs, into a buffer sized once: a video of
  // megabytes is encoded at a few gigabytes a second.
  static const auto pairs = [] {
    std::array<char, 2 * 4096> t{};
    for (int i = 0; i < 4096; ++i) {
      t[2 * i] = kAlphabet[i >> 6];
      t[2 * i + 1] = kAlphabet[i & 63];
    }
    return t;
  }();
  std::string out((length + 2) / 3 * 4, '\0');
  char* o = out.data();
  size_t i = 0;
  for (; i + 2 < length; i += 3, o += 4) {
    const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    std::memcpy(o, &pairs[2 * (v >> 12)], 2);
    std::memcpy(o + 2, &pairs[2 * (v & 4095)], 2);
  }
  if (i < length) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (i + 1 < length) v |= uint32_t(bytes[i + 1]) << 8;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

std::optional<Data> decodeStrict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // One pass into bytes sized once (bodies of megabytes are decoded here); a symbol outside the
  // alphabet makes some table entry negative, which the OR of the four shows.
  const size_t n = text.size() - pad, whole = n / 4, rest = n % 4;
  Data out(whole * 3 + (rest ? rest - 1 : 0));
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  for (size_t q = 0; q < whole; ++q, p += 4, o += 3) {
    const int a = kTable[p[0]], b = kTable[p[1]], c = kTable[p[2]], d = kTable[p[3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (rest) {  // two or three symbols: one or two bytes (low bits beyond them are ignored)
    const int a = kTable[p[0]], b = kTable[p[1]], c = rest == 3 ? kTable[p[2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    if (rest == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

std::optional<Data> decodeLenient(std::string_view text) {
  std::string symbols;
  symbols.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '=') break;  // padding ends the data
    if (kTable[c] >= 0) symbols.push_back(ch);
  }
  return decodeSymbols(symbols);
}

}  // namespace platform::base64
