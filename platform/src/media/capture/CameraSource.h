// The machinery behind a camera: a source opens a stream of BGRA frames at a size; the capture session's
// thread pulls them one by one. The simulated device and GStreamer each provide one.
// Threading: a stream is used by one thread at a time (the session's capture thread).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Time.h"
#include "platform/media/AudioInput.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/PixelBuffer.h"

namespace platform::media_detail {

using SteadyTime = std::chrono::steady_clock::time_point;

struct CameraFrame {
  std::shared_ptr<PixelBuffer> pixels;  // null: no frame before the deadline (or stop was asked)
  Duration time{0};                     // since the stream started
};

class CameraStream {
 public:
  virtual ~CameraStream() = default;
  // Waits for the next frame until `deadline`; returns early (with no frame) when stop is requested.
  // An error when the camera failed.
  virtual Result<CameraFrame> nextFrame(SteadyTime deadline, const std::stop_token& stop) = 0;
};

class CameraSource {
 public:
  virtual ~CameraSource() = default;
  virtual Result<std::unique_ptr<CameraStream>> open(int width, int height) = 0;
};

// Device lists of the backends (cameras only; the microphone comes from AudioInput).
std::vector<CaptureDevice::Description> simulatedCameraDescriptions();
std::vector<CaptureDevice::Description> systemCameraDescriptions();
// Whether the settings choose the machine's devices.
bool usesSystemDevices();
// The microphone: whether it exists, and a subscription to its sound (released to stop).
bool microphoneAvailable();
Result<std::shared_ptr<void>> subscribeMicrophone(std::function<void(const AudioChunk&)> onChunk,
                                                  std::function<void(const Error&)> onEnd);

}  // namespace platform::media_detail
