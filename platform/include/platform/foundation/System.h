// Small system services: wall-clock time, secure random numbers, SHA-1, hexadecimal text.
// Threading: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Data.h"

namespace platform {

// Seconds since 1970 (wall clock). Tests may pin it.
double currentTimeSince1970();
void setWallClockForTesting(std::optional<double> secondsSince1970);

// A cryptographically secure random number (the kernel's generator).
std::uint32_t secureRandom32();
// Uniform in [0, bound), without modulo bias; 0 when bound is 0.
std::uint32_t secureRandomUniform(std::uint32_t bound);

std::array<std::uint8_t, 20> sha1(const void* bytes, size_t length);
inline std::array<std::uint8_t, 20> sha1(std::string_view text) { return sha1(text.data(), text.size()); }
std::string hexString(const std::uint8_t* bytes, size_t length, bool upperCase = false);
template <size_t N>
std::string hexString(const std::array<std::uint8_t, N>& a, bool upperCase = false) {
  return hexString(a.data(), N, upperCase);
}

}  // namespace platform
