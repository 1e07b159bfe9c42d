// The simulated microphone's input: a thread that asks the simulated microphone for 1024-frame chunks
// at the pace a real one would capture them. A microphone made absent while in use is unplugged: the
// input ends with an error.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "../../testing/SimulatedMicrophoneRenderer.h"
#include "AudioInputBackend.h"
#include "platform/media/AudioInput.h"
#include "platform/testing/SimulatedMicrophone.h"

namespace platform::media {

namespace {

constexpr std::size_t kChunkFrames = 1024;

class SimulatedAudioInput final : public AudioInputBackend {
 public:
  ~SimulatedAudioInput() override { stopAndJoin(); }
  bool isAvailable() const override { return testing::SimulatedMicrophone::isPresent(); }
  int sampleRate() const override { return testing::detail::kMicrophoneSampleRate; }
  int channelCount() const override { return 1; }

  Status start(Deliver deliver, Ended ended) override {
    stopAndJoin();
    m_stop = false;
    testing::detail::microphoneStarted();
    m_thread = std::thread([this, deliver = std::move(deliver), ended = std::move(ended)] { run(deliver, ended); });
    return Ok{};
  }

  void stop() override {
    if (std::this_thread::get_id() == m_thread.get_id()) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
      return;
    }
    stopAndJoin();
  }

 private:
  void stopAndJoin() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  void run(const Deliver& deliver, const Ended& ended) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const double rate = sampleRate();
    std::vector<std::int16_t> chunk(kChunkFrames);
    for (std::uint64_t frames = 0;; frames += kChunkFrames) {
      auto at = [&](std::uint64_t n) {
        return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(n) / rate));
      };
      {
        // A chunk is handed on once its last sample has been "captured".
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait_until(lock, at(frames + kChunkFrames), [this] { return m_stop; });
        if (m_stop) return;
      }
      if (!testing::SimulatedMicrophone::isPresent()) {
        ended(Error::make("PlatformMediaErrorDomain", kAudioInputStopped, "the microphone was disconnected"));
        return;
      }
      testing::detail::renderMicrophone(chunk.data(), kChunkFrames, at(frames));
      deliver(chunk.data(), kChunkFrames);
    }
  }

  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
};

}  // namespace

std::unique_ptr<AudioInputBackend> makeSimulatedAudioInput() { return std::make_unique<SimulatedAudioInput>(); }

}  // namespace platform::media
