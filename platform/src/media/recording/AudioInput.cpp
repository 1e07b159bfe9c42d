#include "platform/media/AudioInput.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "AudioInputBackend.h"
#include "platform/core/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"

namespace platform {

namespace {

constexpr const char* kDomain = "PlatformMediaErrorDomain";

// One input for the process: subscriptions share whichever backend the settings chose when the first
// of them started it.
class SharedAudioInput final : public AudioInput {
 public:
  bool isAvailable() const override { return chosen().isAvailable(); }
  int sampleRate() const override { return chosen().sampleRate(); }
  int channelCount() const override { return chosen().channelCount(); }

  Result<std::shared_ptr<void>> subscribe(std::function<void(const AudioChunk&)> onChunk,
                                          std::function<void(const Error&)> onEnd) override {
    if (!onChunk) return Error::make(kDomain, kAudioInputNoReceiver, "a microphone subscription needs a receiver");
    std::lock_guard<std::mutex> life(m_lifecycle);
    const std::uint64_t id = ++m_lastId;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_subscribers.push_back({id, std::make_shared<std::function<void(const AudioChunk&)>>(std::move(onChunk)),
                               std::make_shared<std::function<void(const Error&)>>(std::move(onEnd))});
    }
    if (!m_running) {
      media::AudioInputBackend& backend = chosen();
      Status started = backend.isAvailable()
                           ? Status(Ok{})
                           : Status(Error::make(kDomain, kAudioInputUnavailable, "There is no microphone."));
      if (started.ok()) {
        {
          // Read by the backend's thread as it delivers: set under the lock it reads them with.
          std::lock_guard<std::mutex> lock(m_mutex);
          m_rate = backend.sampleRate();
          m_channels = backend.channelCount();
          m_frames = 0;
        }
        const std::uint64_t run = ++m_run;
        started = backend.start([this](const std::int16_t* s, std::size_t n) { deliver(s, n); },
                                // The end is handled on another thread: the backend may report it from
                                // inside start() or from a streaming thread that stop() must wait for.
                                [this, run](Error why) {
                                  DispatchQueue::global()->async([this, run, why = std::move(why)] { ended(run, why); });
                                });
      }
      if (!started.ok()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_subscribers.clear();
        return started.error();
      }
      m_running = &backend;
    }
    // The shared input lives for the whole process, so the token may refer to it directly.
    return std::shared_ptr<void>(reinterpret_cast<void*>(id), [this](void* p) {
      unsubscribe(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)));
    });
  }

 private:
  struct Subscriber {
    std::uint64_t id;
    std::shared_ptr<std::function<void(const AudioChunk&)>> onChunk;
    std::shared_ptr<std::function<void(const Error&)>> onEnd;
  };

  media::AudioInputBackend& chosen() const {
    if (Settings::shared().get(settings::kMediaDevices) == "system") {
      std::call_once(m_systemOnce, [this] { m_system = media::makeSystemAudioInput(); });
      return *m_system;
    }
    std::call_once(m_simulatedOnce, [this] { m_simulated = media::makeSimulatedAudioInput(); });
    return *m_simulated;
  }

  bool isSubscribed(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& s : m_subscribers)
      if (s.id == id) return true;
    return false;
  }

  void unsubscribe(std::uint64_t id) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      std::erase_if(m_subscribers, [id](const Subscriber& s) { return s.id == id; });
      m_ending.erase(id);
    }
    // Once released, a receiver is not running and is never called again (unless it released itself).
    if (m_deliveringThread.load() != std::this_thread::get_id()) std::lock_guard<std::mutex> wait(m_delivering);
    if (m_endingThread.load() != std::this_thread::get_id()) std::lock_guard<std::mutex> wait(m_endingCalls);
    std::lock_guard<std::mutex> life(m_lifecycle);
    bool empty = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      empty = m_subscribers.empty();
    }
    if (empty && m_running) {
      m_running->stop();
      m_running = nullptr;
    }
  }

  void deliver(const std::int16_t* samples, std::size_t frameCount) {
    std::lock_guard<std::mutex> delivering(m_delivering);
    m_deliveringThread = std::this_thread::get_id();
    std::vector<Subscriber> receivers;
    AudioChunk chunk;
    chunk.samples = samples;
    chunk.frameCount = frameCount;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      receivers = m_subscribers;
      chunk.channels = m_channels;
      chunk.sampleRate = m_rate;
      chunk.sinceStart = Duration(double(m_frames) / m_rate);
      m_frames += frameCount;
    }
    for (const auto& r : receivers)
      if (isSubscribed(r.id)) (*r.onChunk)(chunk);
    m_deliveringThread = std::thread::id();
  }

  // The backend of run `run` stopped by itself: release it and tell everyone who was listening to it.
  void ended(std::uint64_t run, const Error& why) {
    std::vector<Subscriber> told;
    {
      std::lock_guard<std::mutex> life(m_lifecycle);
      if (run != m_run || !m_running) return;  // already stopped by its subscribers, or replaced
      // No chunk is being delivered once the backend has stopped; afterwards the listeners are off
      // the list, so a new subscription starts the input afresh.
      m_running->stop();
      m_running = nullptr;
      std::lock_guard<std::mutex> lock(m_mutex);
      told.swap(m_subscribers);
      for (const auto& s : told) m_ending.insert(s.id);
    }
    log::warning("media", "the microphone stopped: " + why.description);
    const Error error = Error::make(kDomain, kAudioInputStopped, "The microphone stopped: " + why.description);
    std::lock_guard<std::mutex> calls(m_endingCalls);
    m_endingThread = std::this_thread::get_id();
    for (const auto& s : told) {
      bool stillThere = false;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        stillThere = m_ending.erase(s.id) > 0;
      }
      if (stillThere && *s.onEnd) (*s.onEnd)(error);
    }
    m_endingThread = std::thread::id();
  }

  mutable std::once_flag m_simulatedOnce, m_systemOnce;
  mutable std::unique_ptr<media::AudioInputBackend> m_simulated, m_system;
  std::mutex m_lifecycle;  // start and stop of the backend
  std::mutex m_mutex;      // the lists below, and the stream's format and position
  std::mutex m_delivering;
  std::mutex m_endingCalls;
  std::atomic<std::thread::id> m_deliveringThread{};
  std::atomic<std::thread::id> m_endingThread{};
  std::vector<Subscriber> m_subscribers;
  std::set<std::uint64_t> m_ending;  // told of the end, or about to be
  std::uint64_t m_lastId = 0;
  std::uint64_t m_run = 0;  // one per start of a backend
  media::AudioInputBackend* m_running = nullptr;
  int m_rate = 44100;
  int m_channels = 1;
  std::uint64_t m_frames = 0;
};

}  // namespace

AudioInput& AudioInput::shared() {
  static SharedAudioInput* input = new SharedAudioInput();  // never destroyed: its thread may outlive statics
  return *input;
}

}  // namespace platform
