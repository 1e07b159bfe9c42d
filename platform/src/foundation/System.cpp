/*
 * Supplies the current time, kernel random numbers, SHA-1 digests and hex text as free functions,
 * the only shared state being an optional pinned time under a mutex that replaces the real clock
 * while it is set.
 */
#include "platform/foundation/System.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

namespace platform {

namespace {
std::mutex g_wallMutex;
std::optional<double> g_pinnedWall;
}  // namespace

double currentTimeSince1970() {
  {
    std::lock_guard<std::mutex> lock(g_wallMutex);
    if (g_pinnedWall) return *g_pinnedWall;
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count();
}

void setWallClockForTesting(std::optional<double> s) {
  std::lock_guard<std::mutex> lock(g_wallMutex);
  g_pinnedWall = s;
}

std::uint32_t secureRandom32() {
  std::uint32_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return v;
}

std::uint32_t secureRandomUniform(std::uint32_t bound) {
  // Bounds 0 and 1 leave 0 as the only answer, and 0 would otherwise divide by zero in the next
  // step.
  if (bound < 2) return 0;
  // min is 2^32 modulo bound, computed in 32 bits. Refusing draws below it leaves a multiple of
  // bound, so each remainder is equally likely. For bound 6, min is 4 and 4294967292 values
  // remain, 715827882 for each remainder.
  std::uint32_t min = static_cast<std::uint32_t>(-bound) % bound;
  for (;;) {
    std::uint32_t r = secureRandom32();
    if (r >= min) return r % bound;
  }
}

std::array<std::uint8_t, 20> sha1(const void* bytes, size_t length) {
  std::array<std::uint8_t, 20> out{};
  unsigned int n = 0;
  EVP_Digest(bytes, length, out.data(), &n, EVP_sha1(), nullptr);
  return out;
}

std::string hexString(const std::uint8_t* bytes, size_t length, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  s.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    s.push_back(digits[bytes[i] >> 4]);
    s.push_back(digits[bytes[i] & 15]);
  }
  return s;
}

}  // namespace platform
