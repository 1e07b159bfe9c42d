// A source of microphone samples behind AudioInput::shared(): the simulated microphone or the system's.
// Threading: start() and stop() are called under the shared input's lock; `deliver` runs on the
// backend's own thread, one chunk at a time.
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
  virtual ~AudioInputBackend() = default;
  virtual bool isAvailable() const = 0;
  virtual int sampleRate() const = 0;
  virtual int channelCount() const = 0;
  // Begins delivering mono or interleaved 16-bit samples on the backend's own thread.
  virtual Status start(Deliver deliver) = 0;
  // Ends delivery. Called on the delivering thread itself it only asks; the thread is then collected by
  // the next start() or the destructor.
  virtual void stop() = 0;
};

std::unique_ptr<AudioInputBackend> makeSimulatedAudioInput();
// The machine's microphone; `source` is the "SystemMicrophone" setting's value.
std::unique_ptr<AudioInputBackend> makeSystemAudioInput();

}  // namespace platform::media
