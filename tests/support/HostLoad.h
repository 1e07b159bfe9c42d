// What a test costs its host process: resident memory (the peak since the last reset, with a
// watchdog that ends the process before a fault can take the shared machine's memory) and the
// longest time the main run loop went without running queued work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/core/RunLoop.h"

namespace brivan::testing {

// AddressSanitizer keeps shadow memory and a quarantine of freed blocks, so a sanitized process is
// larger from the start: there a resident budget applies to what the test adds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// The resident size a budget is checked against: the peak, or in a sanitized build the peak's rise
// above `before`.
inline double residentAgainstBudget(double before, double peak) { return kSanitizedBuild ? peak - before : peak; }

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM"), −1 when it cannot be read.
inline double statusMiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  return -1;
}

// Starts a new peak: VmHWM becomes the present resident size.
inline bool resetPeakResident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// Ends the process (the test fails) as soon as it is resident above `limitMiB`.
class ResidentWatchdog {
 public:
  explicit ResidentWatchdog(double limitMiB) : m_limit(limitMiB) {
    m_thread = std::thread([this] {
      while (!m_stop) {
        const double rss = statusMiB("VmRSS");
        if (rss > m_limit) {
          std::fprintf(stderr, "resident %.0f MiB, above the %.0f MiB this test allows: stopped\n", rss, m_limit);
          std::_Exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~ResidentWatchdog() {
    m_stop = true;
    m_thread.join();
  }

 private:
  double m_limit;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Posts a block to the main run loop every 5 ms and keeps the longest wait until it ran: how long
// the main thread was kept from its work (while the test pumps the run loop).
class MainThreadLatency {
 public:
  MainThreadLatency() {
    m_thread = std::thread([state = m_state] {
      while (!state->stop) {
        const auto posted = std::chrono::steady_clock::now();
        auto done = std::make_shared<std::atomic<bool>>(false);
        platform::RunLoop::main().async([state, posted, done] {
          const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - posted).count();
          if (ms > state->longest.load()) state->longest = ms;
          *done = true;
        });
        // The next one only after this one ran: a blocked loop counts once, for as long as it lasts
        // (a block still waiting when the watch stops is not counted: the test had stopped pumping).
        while (!*done && !state->stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~MainThreadLatency() { stop(); }
  // Call while the test still pumps, or right after its last pump.
  void stop() {
    m_state->stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  double longestMilliseconds() const { return m_state->longest; }

 private:
  struct State {
    std::atomic<bool> stop{false};
    std::atomic<double> longest{0};
  };
  std::shared_ptr<State> m_state = std::make_shared<State>();
  std::thread m_thread;
};

}  // namespace brivan::testing
