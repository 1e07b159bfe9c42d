// A source of microphone samples behind AudioInput::shared(): the simulated microphone or the system's.
// Threading: start() and stop() are called under the shared input's lock; `deliver` runs on the
// backend's own thread, one chunk at a time; `ended` may run on any thread, even inside start() or a
// delivery, and must return at once (the shared input handles the end elsewhere).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/core/Error.h"

namespace platform::media {

class AudioInputBackend {
 public:
  using Deliver = std::function<void(const std::int16_t* samples, std::size_t frameCount)>;
  using Ended = std::function<void(Error why)>;
  virtual ~AudioInputBackend() = default;
  virtual bool isAvailable() const = 0;
  virtual int sampleRate() const = 0;
  virtual int channelCount() const = 0;
  // Begins delivering mono or interleaved 16-bit samples on the backend's own thread. When the device
  // stops by itself (gone, failed, its stream ended) delivery ends and `ended` is called once; the
  // backend still waits for stop() to release what it holds.
  virtual Status start(Deliver deliver, Ended ended) = 0;
  // Ends delivery and releases the device. Called on the delivering thread itself it only asks; the
  // thread is then collected by the next start() or the destructor.
  virtual void stop() = 0;
};

std::unique_ptr<AudioInputBackend> makeSimulatedAudioInput();
// The machine's microphone; the source is the "SystemMicrophone" setting's value.
std::unique_ptr<AudioInputBackend> makeSystemAudioInput();

// The system microphone's test hook (see SimulatedMicrophone::injectSystemMicrophoneFault): 0 posts
// an error from its source, 1 ends its stream. False when it is not running.
bool injectSystemAudioInputFault(int fault);

}  // namespace platform::media
