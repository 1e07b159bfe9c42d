// Bytes. Threading: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Data = std::vector<std::uint8_t>;

// Byte ranges of one type, so that the copies are plain memory copies (bodies of megabytes pass here).
inline Data dataFromString(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  return Data(p, p + s.size());
}
inline std::string stringFromData(const Data& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace platform
