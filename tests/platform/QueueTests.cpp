/*
 * Exercises work queues, operation queues and notifications by letting callbacks record what
 * happened in locals of the test and comparing the record afterwards. Those locals are captured by
 * reference, so the threaded tests wait before reading them or returning: through sync, the
 * queue's destruction, a future, a thread join, the run loop or the operation queue's own wait.
 * Notifications need no wait, because their results are checked straight after posting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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
  // fetch_add returns the value from before the addition, so anything but 0 means another item had
  // entered and not yet left.
  std::atomic<int> inside{0};
  // This flag and the vector are not atomic: the queue running one item at a time keeps their
  // writes apart, and the sync below orders those writes before the test reads them.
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
    // Nothing here waits for the items, so the count of 50 depends on the queue finishing its
    // backlog before the scope has ended.
    for (int i = 0; i < 50; ++i) q->async([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(DispatchQueue, TheLastOwnerMayLetGoFromInsideItsOwnWork) {
  // The queue is destroyed on its own worker while more work waits behind the item that drops it;
  // under the sanitizers a worker that still used the queue's own members would be caught here.
  std::atomic<int> ran{0};
  std::promise<void> finished;
  {
    auto q = DispatchQueue::createSerial("self-release");
    // A pointer to a pointer: copies of the lambda share the inner one, so a single reset inside
    // the item drops the queue reference for all of them.
    auto holder = std::make_shared<std::shared_ptr<DispatchQueue>>(q);
    std::promise<void> go;
    auto started = go.get_future().share();
    // Holds the worker at the first item until the test thread has given up its own references;
    // otherwise the releasing item might not be the last owner.
    q->async([started] { started.wait(); });
    q->async([holder, &ran] {
      holder->reset();
      ++ran;
    });
    for (int i = 0; i < 20; ++i) q->async([&ran] { ++ran; });
    // Being queued last on a serial queue, this item runs after the 1 + 20 increments, which is
    // why the total can be compared as soon as the future is ready.
    q->async([&finished] { finished.set_value(); });
    holder.reset();
    q.reset();  // the work item above now holds the last reference
    go.set_value();
  }
  ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ran.load(), 21);
}

TEST(DispatchQueue, MainQueueIsTheRunLoop) {
  auto main = DispatchQueue::main();
  EXPECT_TRUE(main->isCurrent());
  std::atomic<bool> ran{false};
  // The inner call is made from a worker, so its block reaches the main thread only because
  // runUntil below keeps the loop turning.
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
  // With a limit of one, the first operation occupies the only slot and the five added later stay
  // pending until it is released.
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
  // The wait above makes sure the first operation is already running; cancelled any earlier, it
  // could be dropped with the rest. Release comes after the cancel, so the operation reads its
  // flag once the cancel has been made.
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
      // Raises the peak to this operation's count without a lock. A failed exchange reloads p, so
      // the loop ends once this value is stored or another thread has stored one at least as high.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --inside;
    });
  ASSERT_TRUE(q->waitUntilAllOperationsAreFinished(seconds(10)));
  EXPECT_LE(peak.load(), 2);
  // The lower bound is only 1, because whether two operations really overlap is up to the
  // scheduler; the upper bound is the rule being tested.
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
  // Dropping the handle ends the observation, so the 1.0 posted next is not recorded. The 0.5 was
  // posted under another name, which leaves 0.25 alone.
  obs.reset();
  center.post(kKeyboardDidShowNotification, {{kKeyboardAnimationDurationUserInfoKey, 1.0}});
  EXPECT_EQ(durations, std::vector<double>{0.25});
}

}  // namespace
