// Base64 with the standard alphabet and padding, written without line breaks.
// Strict decoding refuses any character outside the alphabet (a line break included) and wrong
// padding; lenient decoding skips characters outside the alphabet.
// Threading: pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Data.h"

namespace platform::base64 {

std::string encode(const std::uint8_t* bytes, size_t length);
inline std::string encode(const Data& bytes) { return encode(bytes.data(), bytes.size()); }
inline std::string encode(std::string_view text) {
  return encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
std::optional<Data> decodeStrict(std::string_view text);
std::optional<Data> decodeLenient(std::string_view text);

}  // namespace platform::base64
