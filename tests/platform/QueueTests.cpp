#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/DispatchQueue.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/OperationQueue.h"
#include "platform/core/RunLoop.h"

using namespace platform;

namespace {

TEST(DispatchQueue, SerialQueueRunsOneItemAtATimeInOrder) {
  auto q = DispatchQueue::createSerial("VideoDataOutputQueue");
  EXPECT_EQ(q->label(), "VideoDataOutputQueue");
  std::vector<int> order;
  std::atomic<int> inside{0};
  bool overlapped = false;
  for (int i = 0; i < 200; ++i)
    q->async([&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      inside.fetch_sub(1);
    });
  bool onQueue = false;
  q->sync([&] { onQueue = q->isCurrent(); });  // waits for everything queued before it
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(q->isCurrent());
}

TEST(DispatchQueue, PendingWorkFinishesWhenTheQueueGoesAway) {
  std::atomic<int> ran{0};
  {
    auto q = DispatchQueue::createSerial("drain");
    for (int i = 0; i < 50; ++i) q->async([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(DispatchQueue, AQueueWhoseLastOwnerLetsGoInItsOwnWorkEndsWithoutTouchingItself) {
  // An object that owns its queue and is released by work on that queue (a recording's last callback).
  std::atomic<bool> released{false};
  {
    auto q = DispatchQueue::createSerial("self-release");
    auto* queue = q.get();
    queue->async([q = std::move(q), &released]() mutable {
      q.reset();
      released = true;
    });
  }
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return released.load(); }, seconds(5)));
  // The detached worker must leave at once; under the sanitizers a touch of the freed queue fails here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(DispatchQueue, MainQueueIsTheRunLoop) {
  auto main = DispatchQueue::main();
  EXPECT_TRUE(main->isCurrent());
  std::atomic<bool> ran{false};
  DispatchQueue::global()->async([&] { DispatchQueue::main()->async([&] { ran = RunLoop::isMainThread(); }); });
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return ran.load(); }, seconds(10)));
}

TEST(DispatchQueue, RunOnceRunsExactlyOnceAcrossThreads) {
  static OnceFlag flag;
  std::atomic<int> count{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { dispatchOnce(flag, [&] { ++count; }); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(count.load(), 1);
}

TEST(OperationQueue, CancelAllStopsWhatHasNotStarted) {
  auto q = OperationQueue::create(1);
  std::atomic<bool> release{false}, firstStarted{false}, sawCancel{false};
  std::atomic<int> laterRan{0};
  q->addOperation([&](const Operation& op) {
    firstStarted = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sawCancel = op.isCancelled();
  });
  std::vector<std::shared_ptr<Operation>> later;
  for (int i = 0; i < 5; ++i) later.push_back(q->addOperation([&] { ++laterRan; }));
  while (!firstStarted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  q->cancelAllOperations();
  release = true;
  ASSERT_TRUE(q->waitUntilAllOperationsAreFinished(seconds(10)));
  EXPECT_EQ(laterRan.load(), 0);
  for (auto& op : later) EXPECT_TRUE(op->isCancelled());
  EXPECT_FALSE(sawCancel.load()) << "cancel-all does not reach an operation already running";
  EXPECT_EQ(q->operationCount(), 0);
}

TEST(OperationQueue, RunsUpToItsLimitAtOnce) {
  auto q = OperationQueue::create(2);
  std::atomic<int> inside{0}, peak{0};
  for (int i = 0; i < 12; ++i)
    q->addOperation([&] {
      int now = ++inside;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --inside;
    });
  ASSERT_TRUE(q->waitUntilAllOperationsAreFinished(seconds(10)));
  EXPECT_LE(peak.load(), 2);
  EXPECT_GE(peak.load(), 1);
}

TEST(NotificationCenter, ObserversHearTheirNameUntilTheyLetGo) {
  auto& center = NotificationCenter::defaultCenter();
  std::vector<double> durations;
  auto obs = center.addObserver(kKeyboardDidShowNotification, [&](const Notification& n) {
    durations.push_back(n.userInfo[kKeyboardAnimationDurationUserInfoKey].get<double>());
  });
  center.post(kKeyboardDidShowNotification, {{kKeyboardAnimationDurationUserInfoKey, 0.25}});
  center.post(kKeyboardDidHideNotification, {{kKeyboardAnimationDurationUserInfoKey, 0.5}});
  obs.reset();
  center.post(kKeyboardDidShowNotification, {{kKeyboardAnimationDurationUserInfoKey, 1.0}});
  EXPECT_EQ(durations, std::vector<double>{0.25});
}

}  // namespace
