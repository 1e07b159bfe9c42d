// The simulated cameras: each frame is drawn by the camera's scene at the steady rate the simulated
// device sets, on the capture session's thread.
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "CameraSource.h"
#include "platform/foundation/Settings.h"
#include "platform/testing/SimulatedMedia.h"

namespace platform::media_detail {

namespace {

using testing::SimulatedMedia;

// One opened camera. Its clock starts when it is built: frames are stamped from m_start and m_due
// marks the next one, so the first picture is due at once with time 0.
class SimulatedStream final : public CameraStream {
 public:
  SimulatedStream(CaptureDevicePosition position, int width, int height)
      : m_position(position), m_width(width), m_height(height), m_start(std::chrono::steady_clock::now()),
        m_due(m_start) {}

  // An empty CameraFrame with no error means that no picture came: a stop, a stall, or a deadline
  // earlier than the due time. These returns leave m_due alone, so the same frame is still owed to
  // the next call.
  Result<CameraFrame> nextFrame(SteadyTime deadline, const std::stop_token& stop) override {
    // Wait until the frame is due (or the deadline, or a stop), without holding anything else.
    std::unique_lock lock(m_mutex);
    const bool stalled = SimulatedMedia::isStalled(m_position);
    const SteadyTime until = stalled ? deadline : std::min(m_due, deadline);
    // The predicate is always false, so a spurious wakeup does not end the wait; it lasts until
    // the time is reached or a stop is requested.
    m_wake.wait_until(lock, stop, until, [] { return false; });
    if (stop.stop_requested() || stalled || std::chrono::steady_clock::now() < m_due) return CameraFrame{};
    // Asked again because a stall may have been switched on during the wait.
    if (SimulatedMedia::isStalled(m_position)) return CameraFrame{};

    auto created = PixelBuffer::create(PixelBuffer::Format::BGRA32, m_width, m_height);
    if (!created.ok()) return created.error();
    auto pixels = created.value();
    // Stamped with the due time, not the time of drawing, so late wakeups do not show: at 30
    // frames a second the third frame reads 2/30, about 0.067 s.
    const Duration time = std::chrono::duration_cast<Duration>(m_due - m_start);
    if (auto scene = SimulatedMedia::scene(m_position)) {
      scene->renderFrame(time, pixels->mutableBaseAddress(0), m_width, m_height, pixels->bytesPerRow(0));
    } else {
      for (int y = 0; y < m_height; ++y) {
        std::uint8_t* row = pixels->mutableBaseAddress(0) + std::size_t(y) * pixels->bytesPerRow(0);
        // Without a scene the picture is plain opaque grey.
        for (int x = 0; x < m_width; ++x) row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = 128, row[4 * x + 3] = 255;
      }
    }
    // A steady cadence: the next frame is due one period after this one was, unless we fell behind.
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        Duration(1.0 / SimulatedMedia::frameRate()));
    m_due += period;
    // Missed frames are skipped, not sent in a burst. With a 100 ms period, a frame due at 0 and
    // finished at 250 ms moves m_due to 100, then to 250.
    if (m_due < std::chrono::steady_clock::now()) m_due = std::chrono::steady_clock::now();
    return CameraFrame{std::move(pixels), time};
  }

 private:
  CaptureDevicePosition m_position;
  int m_width, m_height;
  // m_start must stay declared before m_due, which is initialised from it.
  SteadyTime m_start, m_due;
  std::mutex m_mutex;
  std::condition_variable_any m_wake;
};

class SimulatedSource final : public CameraSource {
 public:
  explicit SimulatedSource(CaptureDevicePosition position) : m_position(position) {}
  Result<std::unique_ptr<CameraStream>> open(int width, int height) override {
    return std::unique_ptr<CameraStream>(new SimulatedStream(m_position, width, height));
  }

 private:
  CaptureDevicePosition m_position;
};

}  // namespace

std::vector<CaptureDevice::Description> simulatedCameraDescriptions() {
  std::vector<CaptureDevice::Description> out;
  int index = 0;
  for (const auto& camera : SimulatedMedia::cameras()) {
    CaptureDevice::Description d;
    const bool front = camera.position == CaptureDevicePosition::Front;
    // The number counts through the whole list, not per position, as in simulated-camera-0-back
    // and simulated-camera-1-front, so reordering the cameras changes their IDs.
    d.uniqueID = "simulated-camera-" + std::to_string(index++) + (front ? "-front" : "-back");
    d.localizedName = front ? "Front Camera" : "Back Camera";
    d.mediaType = MediaType::Video;
    d.position = camera.position;
    d.hasFlash = camera.hasFlash;
    d.hasTorch = camera.hasTorch;
    d.maxZoom = camera.maxZoomFactor;
    d.source = std::make_shared<SimulatedSource>(camera.position);
    out.push_back(std::move(d));
  }
  return out;
}

#ifndef BRIVAN_HAS_GSTREAMER
// Without GStreamer the machine's cameras cannot be read.
std::vector<CaptureDevice::Description> systemCameraDescriptions() { return {}; }
#endif

bool usesSystemDevices() { return Settings::shared().get(settings::kMediaDevices) == "system"; }

}  // namespace platform::media_detail
