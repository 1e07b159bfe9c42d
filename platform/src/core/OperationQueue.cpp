/*
 * Runs operations on worker threads that take them from one pending list in the order they were
 * added. Threads, the list and the running count live in a shared state that each worker co-owns,
 * so a detached worker can outlast the queue object. An operation is either cancelled while
 * pending or carried through by its worker, and it ends up marked finished both ways.
 */
#include "platform/core/OperationQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

struct OperationQueue::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  std::condition_variable idle;
  std::deque<std::shared_ptr<Operation>> pending;
  std::vector<std::thread> threads;
  int maxConcurrent = 4;
  int running = 0;
  bool stopping = false;

  void loop() {
    for (;;) {
      std::shared_ptr<Operation> op;
      {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return stopping || !pending.empty(); });
        // Only stopping can wake a worker with nothing pending, so this is the exit.
        if (pending.empty()) return;
        op = std::move(pending.front());
        pending.pop_front();
        // Counted under the same lock as the pop, so a waiter cannot find the list empty while
        // this operation goes unseen.
        ++running;
      }
      if (!op->m_cancelled.load() && op->m_block) op->m_block(*op);
      op->m_block = nullptr;
      op->m_finished = true;
      {
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        if (running == 0 && pending.empty()) idle.notify_all();
      }
    }
  }
};

OperationQueue::OperationQueue(int maxConcurrent) : m_impl(std::make_shared<Impl>()) {
  m_impl->maxConcurrent = maxConcurrent < 1 ? 1 : maxConcurrent;
}

std::shared_ptr<OperationQueue> OperationQueue::create(int maxConcurrentOperationCount) {
  return std::shared_ptr<OperationQueue>(new OperationQueue(maxConcurrentOperationCount));
}

OperationQueue::~OperationQueue() {
  // Drops what is pending; the joins below then wait just for operations already running.
  cancelAllOperations();
  {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->stopping = true;
  }
  m_impl->cv.notify_all();
  for (auto& t : m_impl->threads) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // released from one of its own operations
    else
      t.join();
  }
}

std::shared_ptr<Operation> OperationQueue::addOperation(std::function<void(const Operation&)> block) {
  auto op = std::make_shared<Operation>();
  op->m_block = std::move(block);
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  m_impl->pending.push_back(op);
  // With a limit of 4, the first four additions each start a thread, even if an earlier one is
  // idle; later additions reuse them.
  if (static_cast<int>(m_impl->threads.size()) < m_impl->maxConcurrent) {
    auto impl = m_impl;  // threads keep the state alive even if detached
    m_impl->threads.emplace_back([impl] { impl->loop(); });
  }
  m_impl->cv.notify_one();
  return op;
}

std::shared_ptr<Operation> OperationQueue::addOperation(std::function<void()> block) {
  return addOperation([b = std::move(block)](const Operation&) { b(); });
}

void OperationQueue::cancelAllOperations() {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  for (auto& op : m_impl->pending) {
    op->cancel();
    op->m_finished = true;
  }
  m_impl->pending.clear();
  // If something is still running, the last worker to finish sends this signal instead.
  if (m_impl->running == 0) m_impl->idle.notify_all();
}

bool OperationQueue::waitUntilAllOperationsAreFinished(Duration timeout) {
  std::unique_lock<std::mutex> lock(m_impl->mutex);
  return m_impl->idle.wait_for(lock, toNanoseconds(timeout),
                               [&] { return m_impl->pending.empty() && m_impl->running == 0; });
}

int OperationQueue::operationCount() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return static_cast<int>(m_impl->pending.size()) + m_impl->running;
}

}  // namespace platform
