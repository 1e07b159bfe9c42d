// The simulated microphone's side that the simulated audio input reads: it fills chunks with what the
// microphone hears at their moment. Threading: any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform::testing::detail {

inline constexpr int kMicrophoneSampleRate = 44100;

// The microphone was switched on: files start from their beginning.
void microphoneStarted();
// `frameCount` mono samples, the first of them captured at `firstSampleTime`.
void renderMicrophone(std::int16_t* out, std::size_t frameCount, std::chrono::steady_clock::time_point firstSampleTime);

}  // namespace platform::testing::detail
