// A cancellable queue of operations on worker threads (background image downloads and the like).
//
//   auto queue = platform::OperationQueue::create();
//   queue->addOperation([](const platform::Operation& op) { if (!op.isCancelled()) ... });
//   queue->cancelAllOperations();   // what has not started never runs; running ones see isCancelled()
//
// Destroying the queue cancels what has not started and waits for running operations.
// Threading: any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/core/Time.h"

namespace platform {

class Operation {
 public:
  bool isCancelled() const { return m_cancelled.load(); }
  bool isFinished() const { return m_finished.load(); }
  void cancel() { m_cancelled = true; }

 private:
  friend class OperationQueue;
  std::atomic<bool> m_cancelled{false};
  std::atomic<bool> m_finished{false};
  std::function<void(const Operation&)> m_block;
};

class OperationQueue {
 public:
  static std::shared_ptr<OperationQueue> create(int maxConcurrentOperationCount = 4);
  ~OperationQueue();

  std::shared_ptr<Operation> addOperation(std::function<void(const Operation&)> block);
  std::shared_ptr<Operation> addOperation(std::function<void()> block);
  void cancelAllOperations();
  // Returns false when the timeout passed first.
  bool waitUntilAllOperationsAreFinished(Duration timeout);
  int operationCount() const;

  struct Impl;

 private:
  explicit OperationQueue(int maxConcurrent);
  std::shared_ptr<Impl> m_impl;
};

}  // namespace platform
