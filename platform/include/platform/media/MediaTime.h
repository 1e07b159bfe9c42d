// A time in a media file as a rational number (value / timescale seconds), so that times such as
// 25/13 s are exact. A timescale of 0 marks an invalid time; positive infinity is a flag (the default
// tolerance of a frame request).
//
//   auto t = platform::MediaTime::make(25 * k, 13);   // 25 × k / 13 seconds
//
// Threading: a plain value, any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>

namespace platform {

struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  bool isPositiveInfinity = false;

  static constexpr MediaTime make(std::int64_t value, std::int32_t timescale) { return {value, timescale, false}; }
  static MediaTime makeWithSeconds(double seconds, std::int32_t preferredTimescale);
  static constexpr MediaTime zero() { return {0, 1, false}; }
  static constexpr MediaTime invalid() { return {0, 0, false}; }
  static constexpr MediaTime positiveInfinity() { return {0, 1, true}; }

  constexpr bool isValid() const { return timescale > 0; }
  constexpr bool isNumeric() const { return isValid() && !isPositiveInfinity; }
  // Seconds; infinity for the infinite time, NaN for an invalid one.
  double seconds() const;
  // Nanoseconds, rounded toward zero; the largest value for infinity; 0 when invalid.
  std::int64_t nanoseconds() const;

  // Numeric times compare by value; infinity is above every numeric time. Invalid times compare
  // below everything and equal to each other.
  std::partial_ordering operator<=>(const MediaTime& other) const;
  bool operator==(const MediaTime& other) const { return (*this <=> other) == std::partial_ordering::equivalent; }
};

}  // namespace platform
