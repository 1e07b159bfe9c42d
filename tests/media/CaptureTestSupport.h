// Helpers of the capture and microphone tests: a recording frame delegate, waits with deadlines, and
// counts of what the process holds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/RunLoop.h"
#include "platform/media/CaptureDeviceInput.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/VideoDataOutput.h"

namespace capture_test {

// Pumps the main run loop until the condition holds or the real deadline passes.
inline bool waitUntil(const std::function<bool()>& condition, double seconds = 5) {
  return platform::RunLoop::main().runUntil(condition, platform::seconds(seconds));
}

class FrameRecorder : public platform::VideoDataOutputSampleBufferDelegate {
 public:
  void captureOutput_didOutputSampleBuffer_fromConnection(platform::CaptureOutput&,
                                                          const std::shared_ptr<platform::SampleBuffer>& sample,
                                                          platform::CaptureConnection& connection) override {
    ++entered;
    const int now = ++inFlight;
    maxInFlight = std::max(maxInFlight.load(), now);
    if (onFrame) onFrame(*sample);
    {
      std::lock_guard lock(mutex);
      samples.push_back(sample);
      if (samples.size() > 8) samples.erase(samples.begin());
      mirrored = connection.isVideoMirrored();
    }
    if (busyFor > 0) std::this_thread::sleep_for(std::chrono::duration<double>(busyFor));
    --inFlight;
    ++count;
  }
  std::shared_ptr<platform::SampleBuffer> last() {
    std::lock_guard lock(mutex);
    return samples.empty() ? nullptr : samples.back();
  }

  std::atomic<int> count{0};    // frames the delegate finished with
  std::atomic<int> entered{0};  // frames the delegate was given
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  double busyFor = 0;
  bool mirrored = false;
  std::function<void(const platform::SampleBuffer&)> onFrame;
  std::mutex mutex;
  std::vector<std::shared_ptr<platform::SampleBuffer>> samples;
};

// A session with the camera at `position` as its input.
inline std::shared_ptr<platform::CaptureSession> sessionWithCamera(platform::CaptureDevicePosition position,
                                                                   const char* preset) {
  auto session = platform::CaptureSession::create();
  session->setSessionPreset(preset);
  for (auto& device : platform::CaptureDevice::devicesWithMediaType(platform::MediaType::Video))
    if (device->position() == position) {
      auto input = platform::CaptureDeviceInput::deviceInputWithDevice_error(device);
      if (input.ok()) session->addInput(input.value());
    }
  return session;
}

// Threads and open files of this process.
inline int entriesIn(const char* folder) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(folder)) (void)e, ++n;
  return n;
}
inline int threadCount() { return entriesIn("/proc/self/task"); }
inline int openFileCount() { return entriesIn("/proc/self/fd"); }

}  // namespace capture_test
