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

// One worker thread per serial queue, started on first use. The queue's state lives apart from the
// queue object and is shared with the worker, because the last owner may let the queue go from inside
// one of its own work items: the worker then finishes what is pending on state that is still alive.
class SerialQueue final : public DispatchQueue, public std::enable_shared_from_this<SerialQueue> {
 public:
  explicit SerialQueue(std::string label) : DispatchQueue(std::move(label)), m_state(std::make_shared<State>()) {}
  ~SerialQueue() override {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(m_state->mutex);
      m_state->stopping = true;
      thread = std::move(m_state->thread);
    }
    m_state->cv.notify_all();
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id())
        thread.detach();  // the last owner let go from its own work item
      else
        thread.join();
    }
  }

  void async(std::function<void()> work) override {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->work.push_back(std::move(work));
    if (!m_state->thread.joinable()) {
      // The identity is only compared (isCurrent), never used to reach the queue.
      const DispatchQueue* identity = this;
      m_state->thread = std::thread([state = m_state, identity] { loop(*state, identity); });
    }
    m_state->cv.notify_one();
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
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> work;
    bool stopping = false;
    std::thread thread;
  };

  static void loop(State& state, const DispatchQueue* identity) {
    t_currentQueue = identity;
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.cv.wait(lock, [&] { return state.stopping || !state.work.empty(); });
        if (state.work.empty()) break;  // stopping, and everything pending has run
        work = std::move(state.work.front());
        state.work.pop_front();
      }
      work();
    }
    t_currentQueue = nullptr;
  }

  std::shared_ptr<State> m_state;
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
  // Never destroyed: frame and worker queues still hand work to it while the process exits.
  static auto* queue = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
  return *queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global() {
  // Never destroyed: its threads live as long as the process.
  static auto* queue = new std::shared_ptr<GlobalQueue>(std::make_shared<GlobalQueue>());
  return *queue;
}

}  // namespace platform
