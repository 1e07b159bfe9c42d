// A timer on the main run loop's clock, owned by what it drives: destroying the last owner stops it.
//
//   m_tick = platform::Timer::scheduled(platform::seconds(1), true, [weak] { ... });
//   m_tick->setFireDate(platform::distantFuture());   // pause
//   m_tick->setFireDate(platform::RunLoop::main().now()); // resume now
//
// A repeating timer fires every interval after its fire date. Fires missed while the main thread was
// busy are skipped by default, so that a busy spell does not end in a burst of fires; a timer whose
// fires are a count that follows the clock catches up instead: each missed fire runs at once, in
// order, and the schedule stays where it was.
// Threading: main thread only.
#pragma once

#include <functional>
#include <memory>

#include "platform/core/RunLoop.h"
#include "platform/core/Time.h"

namespace platform {

class Timer : public std::enable_shared_from_this<Timer> {
 public:
  // Scheduled on the main run loop; the first fire is one interval from now.
  static std::shared_ptr<Timer> scheduled(Duration interval, bool repeats, std::function<void()> block);
  ~Timer();

  void invalidate();
  bool isValid() const { return m_valid; }
  bool repeats() const { return m_repeats; }
  Duration interval() const { return m_interval; }
  TimePoint fireDate() const { return m_fireDate; }
  // distantPast() fires at the next turn of the loop, distantFuture() pauses the timer.
  void setFireDate(TimePoint date);
  // Fires now, out of schedule; a repeating timer keeps its schedule.
  void fire();

  enum class MissedFires { Skip, CatchUp };
  MissedFires missedFires() const { return m_missedFires; }
  void setMissedFires(MissedFires policy) { m_missedFires = policy; }

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  Timer(Duration interval, bool repeats, std::function<void()> block);
  friend struct RunLoop::Impl;
  void schedule();
  void fireFromLoop(TimePoint scheduledFor);

  Duration m_interval;
  bool m_repeats;
  bool m_valid = true;
  MissedFires m_missedFires = MissedFires::Skip;
  std::function<void()> m_block;
  TimePoint m_fireDate;
  std::uint64_t m_generation = 0;
};

}  // namespace platform
