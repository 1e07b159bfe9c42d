// Named serial queues on worker threads, the main queue, and a global concurrent queue.
//
//   auto queue = platform::DispatchQueue::createSerial("VideoDataOutputQueue");
//   queue->async([] { ... });            // runs on the queue's thread, one item at a time
//   platform::DispatchQueue::main()->async([] { ... });   // the main run loop
//
// sync() waits for the work to finish (calling it on the queue it targets would deadlock, so that
// is refused with an abort in debug builds). A serial queue finishes its pending work before its
// thread ends. Threading: any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

class DispatchQueue {
 public:
  static std::shared_ptr<DispatchQueue> createSerial(std::string label);
  static std::shared_ptr<DispatchQueue> main();
  static std::shared_ptr<DispatchQueue> global();

  virtual ~DispatchQueue() = default;
  virtual void async(std::function<void()> work) = 0;
  virtual void sync(const std::function<void()>& work) = 0;
  virtual bool isCurrent() const = 0;
  const std::string& label() const { return m_label; }

 protected:
  explicit DispatchQueue(std::string label) : m_label(std::move(label)) {}

 private:
  std::string m_label;
};

// Run-once: the block runs exactly once per flag, whichever thread comes first.
using OnceFlag = std::once_flag;
template <typename F>
void dispatchOnce(OnceFlag& flag, F&& f) {
  std::call_once(flag, std::forward<F>(f));
}

}  // namespace platform
