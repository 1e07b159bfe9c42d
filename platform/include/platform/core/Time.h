// Time types of the run loop: durations in seconds and points on the run loop's clock.
// Threading: plain values, any thread.
#pragma once

#include <chrono>

namespace platform {

using Duration = std::chrono::duration<double>;  // seconds
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

inline constexpr Duration seconds(double s) { return Duration(s); }
inline constexpr Duration milliseconds(double ms) { return Duration(ms / 1000.0); }

// A fire date far in the past fires at once; one far in the future never fires (a paused timer).
inline constexpr TimePoint distantPast() { return TimePoint(std::chrono::nanoseconds(-(1LL << 62))); }
inline constexpr TimePoint distantFuture() { return TimePoint(std::chrono::nanoseconds(1LL << 62)); }

inline std::chrono::nanoseconds toNanoseconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

}  // namespace platform
