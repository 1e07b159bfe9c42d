/*
 * Exercises the main run loop: timers, delayed calls, work handed over from other threads and
 * waits with a deadline. The tests share one loop and therefore one clock, so they measure from
 * now() or by intervals and not from an absolute time. Under the manual clock runFor moves time on
 * and fires what falls due on the way. Two tests switch to the real clock and must switch back,
 * since the others count on the manual one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/RunLoop.h"
#include "platform/core/Timer.h"

using namespace platform;

namespace {

RunLoop& loop() { return RunLoop::main(); }

TEST(RunLoop, TimersAndDelayedCallsFireInTimeOrderUnderTheManualClock) {
  ASSERT_EQ(loop().clockKind(), RunLoop::ClockKind::Manual);
  std::vector<std::string> fired;
  TimePoint start = loop().now();
  // The difference is in nanoseconds, so dividing by 1'000'000 gives milliseconds: one second is
  // 1'000'000'000 and prints as tick@1000.
  auto t1 = Timer::scheduled(seconds(1.0), true, [&] { fired.push_back("tick@" + std::to_string((loop().now() - start).count() / 1'000'000)); });
  // Registered before the 0.5 second call on purpose: the expected order follows the due times,
  // not the order of registration.
  loop().after(seconds(2.5), [&] { fired.push_back("call@2500"); });
  loop().after(seconds(0.5), [&] { fired.push_back("call@500"); });
  loop().runFor(seconds(3.2));
  EXPECT_EQ(fired, (std::vector<std::string>{"call@500", "tick@1000", "tick@2000", "call@2500", "tick@3000"}));
  // The clock ends at the full 3.2 seconds, not at the last fire at 3.0.
  EXPECT_EQ(loop().now() - start, toNanoseconds(seconds(3.2)));
}

TEST(RunLoop, NothingFiresBeforeItsTime) {
  bool fired = false;
  loop().after(seconds(3.2), [&] { fired = true; });
  loop().runFor(seconds(3.19));
  EXPECT_FALSE(fired);
  // 3.19 + 0.01 lands on the due time itself, and a call due exactly at the end of the interval
  // still runs.
  loop().runFor(seconds(0.01));
  EXPECT_TRUE(fired);
}

TEST(RunLoop, DistantPastFiresAtOnceAndDistantFuturePauses) {
  int count = 0;
  auto timer = Timer::scheduled(seconds(1.0), true, [&] { ++count; });
  timer->setFireDate(distantFuture());
  loop().runFor(seconds(10));
  EXPECT_EQ(count, 0) << "a paused timer must not fire";
  timer->setFireDate(distantPast());
  // A run of zero length does not advance the clock but still fires what is overdue.
  loop().runFor(seconds(0));
  EXPECT_EQ(count, 1) << "a fire date in the distant past fires at the next turn";
  // The repeats count on from the late fire and not from the distant past: two more seconds give
  // two more fires, 1 + 2 = 3, with no burst for the time before.
  loop().runFor(seconds(2));
  EXPECT_EQ(count, 3) << "and the timer repeats from then on";
  timer->setFireDate(loop().now());
  loop().runFor(seconds(0));
  EXPECT_EQ(count, 4) << "a fire date of now fires at once";
}

TEST(RunLoop, InvalidatedOrReleasedTimersStop) {
  int a = 0, b = 0;
  auto ta = Timer::scheduled(seconds(1.0), true, [&] { ++a; });
  auto tb = Timer::scheduled(seconds(1.0), true, [&] { ++b; });
  // One second reaches the first fire of both timers, so each count stands at 1 before the timers
  // are stopped in their two different ways.
  loop().runFor(seconds(1));
  ta->invalidate();
  tb.reset();  // the owner let go: the timer stops with it
  loop().runFor(seconds(5));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_FALSE(ta->isValid());
}

TEST(RunLoop, ATimerMayInvalidateItselfAndOneShotTimersFireOnce) {
  int repeats = 0, once = 0;
  // Declared ahead of the timer because the callback captures it by reference; it is assigned by
  // the time the loop runs and the callback can use it.
  std::shared_ptr<Timer> self;
  self = Timer::scheduled(seconds(1.0), true, [&] {
    if (++repeats == 2) self->invalidate();
  });
  auto shot = Timer::scheduled(seconds(0.5), false, [&] { ++once; });
  // Six seconds would leave room for six repeats, so a count of 2 shows that invalidating from
  // inside the callback takes effect.
  loop().runFor(seconds(6));
  EXPECT_EQ(repeats, 2);
  EXPECT_EQ(once, 1);
  EXPECT_FALSE(shot->isValid());
}

TEST(RunLoop, CancelledDelayedCallNeverRuns) {
  bool ran = false;
  auto id = loop().after(seconds(1), [&] { ran = true; });
  loop().cancelCall(id);
  loop().runFor(seconds(2));
  EXPECT_FALSE(ran);
}

TEST(RunLoop, WorkFromManyThreadsArrivesInOrderPerThread) {
  constexpr int kThreads = 8, kItems = 500;
  // Sized up front and appended to only by blocks running on the loop, so the inner vectors need
  // no lock although eight threads hand in the work.
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) loop().async([&, t, i] { seen[t].push_back(i); });
      ++done;
    });
  bool all = loop().runUntil(
      [&] {
        // done says only that every thread has handed in its items; the sizes below say that all 8
        // × 500 = 4000 blocks have also run.
        if (done.load() != kThreads) return false;
        for (auto& s : seen)
          if (s.size() != kItems) return false;
        return true;
      },
      seconds(20));
  // Joined before the assertion, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the process.
  for (auto& th : threads) th.join();
  ASSERT_TRUE(all);
  for (auto& s : seen)
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(s[i], i);
}

TEST(RunLoop, SyncFromAnotherThreadRunsOnTheMainThreadAndWaits) {
  std::atomic<bool> onMain{false}, returned{false};
  std::thread worker([&] {
    loop().sync([&] { onMain = RunLoop::isMainThread(); });
    returned = true;
  });
  // The main thread has to turn the loop here: the worker is blocked in sync until its block has
  // run, so joining it first would leave both waiting for each other.
  ASSERT_TRUE(loop().runUntil([&] { return returned.load(); }, seconds(10)));
  worker.join();
  EXPECT_TRUE(onMain.load());
}

TEST(RunLoop, RunUntilGivesUpAtItsDeadline) {
  auto begin = std::chrono::steady_clock::now();
  // The deadline is checked against the steady clock although the loop is on its manual clock, so
  // this wait has to pass in real time.
  EXPECT_FALSE(loop().runUntil([] { return false; }, milliseconds(120)));
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, std::chrono::milliseconds(110));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(RunLoop, RealClockTimersFireOnGLibMainContext) {
  loop().setClockKind(RunLoop::ClockKind::Real);
  int count = 0;
  auto timer = Timer::scheduled(milliseconds(10), true, [&] { ++count; });
  bool reached = loop().runUntil([&] { return count >= 3; }, seconds(5));
  timer->invalidate();
  loop().setClockKind(RunLoop::ClockKind::Manual);
  EXPECT_TRUE(reached);
}

// A timer whose fires are a count of periods catches up after the main thread was held up; the
// default skips what it missed. Fire times are judged against the timer's own schedule, so a slow
// machine changes nothing: only the first fire is held up (for 150 ms, 7.5 periods).
TEST(RunLoop, ARepeatingTimerSkipsOrCatchesUpMissedFires) {
  loop().setClockKind(RunLoop::ClockKind::Real);
  const Duration period = milliseconds(20);
  for (auto policy : {Timer::MissedFires::Skip, Timer::MissedFires::CatchUp}) {
    int count = 0;
    auto timer = Timer::scheduled(period, true, [&] {
      if (++count == 1) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    });
    timer->setMissedFires(policy);
    // Read before the loop runs, so it is the time of the first fire and the origin for all the
    // arithmetic below.
    const TimePoint first = timer->fireDate();
    loop().runUntil([&] { return loop().now() >= first + toNanoseconds(milliseconds(300)); }, seconds(10));
    // More fires can fall due while drain runs, so the count is compared with the number due just
    // before it and the number due just after.
    const TimePoint before = loop().now();
    loop().drain();
    const TimePoint after = loop().now();
    timer->invalidate();
    // Fires scheduled by a time: one at `first` and one per period after it.
    auto scheduledBy = [&](TimePoint t) { return int((t - first) / toNanoseconds(period)) + 1; };
    // At 300 ms past the first fire, 300 / 20 + 1 = 16 fires are scheduled. Catching up must
    // deliver them all; skipping loses six of the seven that fell due during the hold-up, which
    // leaves at most 10.
    if (policy == Timer::MissedFires::CatchUp) {
      EXPECT_GE(count, scheduledBy(before));
      EXPECT_LE(count, scheduledBy(after));
    } else {
      // Of the seven fires due during the first one, the next is run late and the others skipped.
      EXPECT_LE(count, scheduledBy(after) - 6);
      EXPECT_GE(count, 2);
    }
  }
  loop().setClockKind(RunLoop::ClockKind::Manual);
}

}  // namespace
