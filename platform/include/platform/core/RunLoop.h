// The main run loop: all user interface, model and network completions and host callbacks run here.
//
//   platform::RunLoop::main().async([] { ... });          // from any thread
//   platform::RunLoop::main().runFor(platform::seconds(2)); // tests, with the manual clock
//
// The loop is a source on GLib's default main context, so GLib users (browser engine, media) share
// the main thread. Its clock is real in applications and manual in tests: with the manual clock,
// runFor() advances virtual time and fires every due timer and delayed call in time order, and
// runUntil() pumps work arriving from other threads until a condition holds (with a real deadline).
//
// Threading: async(), sync(), cancelCall(), workGeneration() and noteExternalWork() may be called
// from any thread; everything else on the main thread only (the thread that first called main()).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/core/Time.h"

namespace platform {

class RunLoop {
 public:
  enum class ClockKind { Real, Manual };
  using CallId = std::uint64_t;

  static RunLoop& main();
  static bool isMainThread();

  // Clock.
  void setClockKind(ClockKind kind);
  ClockKind clockKind() const;
  TimePoint now() const;

  // Work for the main thread. sync() runs inline when called on the main thread.
  void async(std::function<void()> work);
  void sync(const std::function<void()>& work);

  // A delayed call on the main thread; cancelCall() before it fires stops it.
  CallId after(Duration delay, std::function<void()> work);
  void cancelCall(CallId id);

  // Running. runFor() and runUntil() return when their time is up; runUntil() returns whether the
  // condition held. Its timeout is real time: it bounds waits on other threads.
  void runFor(Duration duration);
  bool runUntil(const std::function<bool()>& condition, Duration timeout);
  // Runs work that is already due without advancing the clock.
  void drain();
  // Applications: run until stop().
  void run();
  void stop();

  // Counts main-thread work: each turn of the loop that ran something, each delayed call scheduled
  // on the main thread, and each noteExternalWork()
  // by code that runs the kit's work from other GLib sources (a browser engine's signals) or that
  // changes what is drawn from another thread (a camera's new frame). A desktop window redraws when
  // it moves.
  std::uint64_t workGeneration() const;
  void noteExternalWork();

  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  struct Impl;
  Impl& impl() { return *m_impl; }

 private:
  RunLoop();
  ~RunLoop();
  std::unique_ptr<Impl> m_impl;
};

// Debug builds check that main-thread-only calls come from the main thread.
#ifndef NDEBUG
void assertMainThread(const char* where);
#define PLATFORM_ASSERT_MAIN_THREAD() ::platform::assertMainThread(__func__)
#else
#define PLATFORM_ASSERT_MAIN_THREAD() ((void)0)
#endif

}  // namespace platform
