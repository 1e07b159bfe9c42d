// The microphone: one process-wide audio input that delivers 16-bit signed interleaved samples in
// chunks, at the pace they are captured, to everyone who subscribes (a capture session that records a
// movie, an audio recorder). It runs while at least one subscription is held.
//
//   auto sub = platform::AudioInput::shared().subscribe([](const platform::AudioChunk& chunk) { ... });
//   if (!sub.ok()) report(sub.error());   // no microphone, or it could not start
//   // ... release sub.value() to stop receiving
//
// The backend is the simulated microphone (platform::testing) unless the settings choose the
// system's devices; both look the same from here.
// Threading: any thread. Chunks arrive on the input's own thread, in order, never two at once; a
// callback must not block for long (a late consumer loses nothing, it only delays the next chunk).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/core/Error.h"
#include "platform/core/Time.h"

namespace platform {

struct AudioChunk {
  const std::int16_t* samples = nullptr;  // frameCount × channels values, interleaved; valid during the call
  std::size_t frameCount = 0;
  int channels = 1;
  int sampleRate = 44100;
  Duration sinceStart{0};  // time of the chunk's first sample since the input started
};

class AudioInput {
 public:
  static AudioInput& shared();
  virtual ~AudioInput() = default;

  // Whether there is a microphone at all.
  virtual bool isAvailable() const = 0;
  virtual int sampleRate() const = 0;
  virtual int channelCount() const = 0;
  // Starts delivering to onChunk; the returned token stops it when released. An error when there is no
  // microphone or it could not start.
  virtual Result<std::shared_ptr<void>> subscribe(std::function<void(const AudioChunk&)> onChunk) = 0;
};

}  // namespace platform
