// The microphone: one process-wide audio input that delivers 16-bit signed interleaved samples in
// chunks, at the pace they are captured, to everyone who subscribes (a capture session that records a
// movie, an audio recorder). It runs while at least one subscription is held.
//
//   auto sub = platform::AudioInput::shared().subscribe(
//       [](const platform::AudioChunk& chunk) { ... },
//       [](const platform::Error& why) { ... });   // the microphone stopped by itself
//   if (!sub.ok()) report(sub.error());   // no microphone, or it could not start
//   // ... release sub.value() to stop receiving
//
// A microphone can stop while in use: the device is unplugged, its stream fails or ends. Every
// subscriber is then told once, through its end handler, with an error of code kAudioInputStopped;
// nothing more arrives for it, and the input is off until someone subscribes again (which starts it
// afresh, or fails if the device is still gone).
//
// The backend is the simulated microphone (platform::testing) unless the settings choose the
// system's devices; both look the same from here.
// Threading: any thread. Chunks arrive on the input's own thread, in order, never two at once; a
// callback must not block for long (a late consumer loses nothing, it only delays the next chunk).
// The end handler runs on a platform thread after the last chunk. Once a subscription is released
// (also from inside its own handlers), neither of its handlers is called again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/core/Error.h"
#include "platform/core/Time.h"

namespace platform {

// Error codes of the microphone (domain "PlatformMediaErrorDomain").
inline constexpr long kAudioInputNoReceiver = 20;
inline constexpr long kAudioInputUnavailable = 21;
inline constexpr long kAudioInputDidNotStart = 22;
inline constexpr long kAudioInputStopped = 23;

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
  // microphone or it could not start. onEnd (optional) hears of a microphone that stopped by itself.
  virtual Result<std::shared_ptr<void>> subscribe(std::function<void(const AudioChunk&)> onChunk,
                                                  std::function<void(const Error&)> onEnd) = 0;
  Result<std::shared_ptr<void>> subscribe(std::function<void(const AudioChunk&)> onChunk) {
    return subscribe(std::move(onChunk), nullptr);
  }
};

}  // namespace platform
