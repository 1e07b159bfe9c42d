#include "platform/core/DispatchQueue.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "platform/core/RunLoop.h"

namespace platform {

namespace {

thread_local const DispatchQueue* t_currentQueue = nullptr;
// Set when a queue is destroyed by its own work item: its worker must then leave without touching it.
thread_local bool t_queueDestroyedFromWithin = false;

// One worker thread per serial queue, started on first use.
class SerialQueue final : public DispatchQueue, public std::enable_shared_from_this<SerialQueue> {
 public:
  explicit SerialQueue(std::string label) : DispatchQueue(std::move(label)) {}
  ~SerialQueue() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) {
      if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();  // the last owner let go from its own work item
        t_queueDestroyedFromWithin = true;
      } else
        m_thread.join();
    }
  }

  void async(std::function<void()> work) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_work.push_back(std::move(work));
    if (!m_thread.joinable()) m_thread = std::thread([this] { loop(); });
    m_cv.notify_one();
  }

  void sync(const std::function<void()>& work) override {
    if (isCurrent()) {
      std::fprintf(stderr, "platform: sync onto the current queue '%s' would deadlock\n", label().c_str());
      std::abort();
    }
    std::promise<void> done;
    async([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  bool isCurrent() const override { return t_currentQueue == this; }

 private:
  void loop() {
    t_currentQueue = this;
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_stopping || !m_work.empty(); });
        if (m_work.empty()) return;  // stopping, and everything pending has run
        work = std::move(m_work.front());
        m_work.pop_front();
      }
      work();
      if (t_queueDestroyedFromWithin) return;  // `this` is gone; what was still pending is dropped with it
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_work;
  bool m_stopping = false;
  std::thread m_thread;
};

class MainQueue final : public DispatchQueue {
 public:
  MainQueue() : DispatchQueue("com.apple.main-thread") {}
  void async(std::function<void()> work) override { RunLoop::main().async(std::move(work)); }
  void sync(const std::function<void()>& work) override { RunLoop::main().sync(work); }
  bool isCurrent() const override { return RunLoop::isMainThread(); }
};

// A fixed pool of threads; work items may run at the same time.
class GlobalQueue final : public DispatchQueue {
 public:
  GlobalQueue() : DispatchQueue("com.apple.root.default-qos") {
    unsigned n = std::thread::hardware_concurrency();
    if (n < 2) n = 2;
    for (unsigned i = 0; i < n; ++i) m_threads.emplace_back([this] { loop(); });
  }
  void async(std::function<void()> work) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_work.push_back(std::move(work));
    m_cv.notify_one();
  }
  void sync(const std::function<void()>& work) override {
    std::promise<void> done;
    async([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }
  bool isCurrent() const override { return t_currentQueue == this; }

 private:
  void loop() {
    t_currentQueue = this;
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return !m_work.empty(); });
        work = std::move(m_work.front());
        m_work.pop_front();
      }
      work();
      if (t_queueDestroyedFromWithin) return;  // `this` is gone; what was still pending is dropped with it
    }
  }
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_work;
  std::vector<std::thread> m_threads;
};

}  // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::createSerial(std::string label) {
  return std::make_shared<SerialQueue>(std::move(label));
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
  static auto queue = std::make_shared<MainQueue>();
  return queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global() {
  // Never destroyed: its threads live as long as the process.
  static auto* queue = new std::shared_ptr<GlobalQueue>(std::make_shared<GlobalQueue>());
  return *queue;
}

}  // namespace platform
