/*
 * Turns media times, each a count of units with a timescale of units per second, into seconds or
 * nanoseconds and back, and orders them exactly, with invalid and infinite times settled before
 * any arithmetic.
 */
#include "platform/media/MediaTime.h"

#include <cmath>

namespace platform {

namespace {
__extension__ typedef __int128 Wide;  // products of a value and a timescale
}  // namespace

// Rounds to the nearest unit, halves away from zero: 1.5 seconds at timescale 25 is 37.5 units and
// becomes 38.
MediaTime MediaTime::makeWithSeconds(double seconds, std::int32_t preferredTimescale) {
  if (!std::isfinite(seconds) || preferredTimescale <= 0) return invalid();
  return make(static_cast<std::int64_t>(std::llround(seconds * preferredTimescale)), preferredTimescale);
}

double MediaTime::seconds() const {
  if (!isValid()) return std::nan("");
  if (isPositiveInfinity) return std::numeric_limits<double>::infinity();
  return static_cast<double>(value) / timescale;
}

std::int64_t MediaTime::nanoseconds() const {
  // Zero also stands for an invalid time here, so a caller that must tell the two apart asks
  // isValid() first.
  if (!isValid()) return 0;
  if (isPositiveInfinity) return std::numeric_limits<std::int64_t>::max();
  // value × 10⁹ / timescale without overflow for any time up to centuries.
  const std::int64_t whole = value / timescale, rest = value % timescale;
  // 1000/600 gives whole 1 and rest 400, so 1,000,000,000 + 666,666,666.
  return whole * 1'000'000'000 + rest * 1'000'000'000 / timescale;
}

// Never unordered: invalid times equal each other and come before all valid ones.
std::partial_ordering MediaTime::operator<=>(const MediaTime& other) const {
  if (!isValid() || !other.isValid()) {
    if (!isValid() && !other.isValid()) return std::partial_ordering::equivalent;
    return !isValid() ? std::partial_ordering::less : std::partial_ordering::greater;
  }
  if (isPositiveInfinity || other.isPositiveInfinity) {
    if (isPositiveInfinity && other.isPositiveInfinity) return std::partial_ordering::equivalent;
    return isPositiveInfinity ? std::partial_ordering::greater : std::partial_ordering::less;
  }
  // Cross-multiplied in 128 bits so that 25/13 and 50/26 are equal.
  const Wide l = static_cast<Wide>(value) * other.timescale;
  const Wide r = static_cast<Wide>(other.value) * timescale;
  if (l < r) return std::partial_ordering::less;
  if (l > r) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

}  // namespace platform
