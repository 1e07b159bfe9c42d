// Camera frame delivery from a simulated 1280 × 720 camera to a video data output's delegate: how many
// frames a second reach it, how many are dropped because it was still busy, and how long a frame takes
// from being drawn to being in the delegate's hands. Each run captures for real time (iterations are
// seconds of capture), so the figures are rates and latencies, not the loop's own time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/DispatchQueue.h"
#include "platform/core/RunLoop.h"
#include "platform/media/CaptureDeviceInput.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/VideoDataOutput.h"
#include "platform/testing/SimulatedMedia.h"

using namespace platform;
using platform::testing::SimulatedMedia;

namespace {

using Clock = std::chrono::steady_clock;

// A camera-like picture (a moving gradient) that notes when each frame was drawn.
class TimedScene : public platform::testing::CameraScene {
 public:
  void renderFrame(Duration sinceStart, std::uint8_t* bgra, int w, int h, std::size_t stride) override {
    const int shift = int(sinceStart.count() * 60);
    for (int y = 0; y < h; ++y) {
      std::uint8_t* row = bgra + std::size_t(y) * stride;
      for (int x = 0; x < w; ++x) {
        row[4 * x] = std::uint8_t(x + shift), row[4 * x + 1] = std::uint8_t(y), row[4 * x + 2] = std::uint8_t(x ^ y);
        row[4 * x + 3] = 255;
      }
    }
    std::lock_guard lock(mutex);
    drawnAt[toNanoseconds(sinceStart).count()] = Clock::now();
  }
  std::mutex mutex;
  std::map<long long, Clock::time_point> drawnAt;
};

class Receiver : public VideoDataOutputSampleBufferDelegate {
 public:
  explicit Receiver(std::shared_ptr<TimedScene> scene, double busySeconds) : m_scene(std::move(scene)), m_busy(busySeconds) {}
  void captureOutput_didOutputSampleBuffer_fromConnection(CaptureOutput&, const std::shared_ptr<SampleBuffer>& sample,
                                                          CaptureConnection&) override {
    const auto now = Clock::now();
    const int inFlightNow = ++inFlight;
    maxInFlight = std::max(maxInFlight.load(), inFlightNow);
    {
      std::lock_guard lock(m_scene->mutex);
      auto it = m_scene->drawnAt.find(toNanoseconds(sample->presentationTimeStamp()).count());
      if (it != m_scene->drawnAt.end()) latencies.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
    }
    if (m_busy > 0) std::this_thread::sleep_for(std::chrono::duration<double>(m_busy));
    --inFlight;
    ++received;
  }
  std::atomic<long> received{0};
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::vector<double> latencies;  // touched on the delegate's serial queue only, read after the stop

 private:
  std::shared_ptr<TimedScene> m_scene;
  double m_busy;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Arguments: the camera's frame rate, the delegate's work per frame in milliseconds, pixel format
// (0 BGRA, 1 4:2:0 bi-planar).
void BM_FrameDelivery1280x720(benchmark::State& state) {
  SimulatedMedia::reset();
  SimulatedMedia::setFrameRate(double(state.range(0)));
  auto scene = std::make_shared<TimedScene>();
  SimulatedMedia::setScene(CaptureDevicePosition::Back, scene);
  auto session = CaptureSession::create();
  session->setSessionPreset(CaptureSessionPreset1280x720);
  session->addInput(CaptureDeviceInput::deviceInputWithDevice_error(
                        CaptureDevice::defaultDeviceWithMediaType(MediaType::Video)).value());
  auto output = VideoDataOutput::create();
  output->setVideoSettings({state.range(2) ? PixelBuffer::Format::YpCbCr420BiPlanarFullRange : PixelBuffer::Format::BGRA32});
  auto receiver = std::make_shared<Receiver>(scene, double(state.range(1)) / 1000);
  output->setSampleBufferDelegate_queue(receiver, DispatchQueue::createSerial("VideoDataOutputQueue"));
  session->addOutput(output);

  double seconds = 0;
  for (auto _ : state) {
    const auto began = Clock::now();
    if (!session->startRunning().ok()) {
      state.SkipWithError("the session did not start");
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    session->stopRunning();
    seconds += std::chrono::duration<double>(Clock::now() - began).count();
  }
  // Let the last frame in hand finish before reading the figures.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double captured = double(session->deliveredFrameCount());
  (void)captured;
  state.counters["delivered_per_s"] = double(receiver->received.load()) / seconds;
  state.counters["dropped_per_s"] = double(output->droppedFrameCount()) / seconds;
  state.counters["latency_median_ms"] = median(receiver->latencies);
  state.counters["latency_max_ms"] =
      receiver->latencies.empty() ? 0 : *std::max_element(receiver->latencies.begin(), receiver->latencies.end());
  state.counters["max_in_flight"] = receiver->maxInFlight.load();
}

}  // namespace

BENCHMARK(BM_FrameDelivery1280x720)
    ->ArgNames({"fps", "busy_ms", "yuv"})
    ->Args({30, 0, 0})
    ->Args({30, 0, 1})
    ->Args({30, 50, 0})
    ->Args({120, 0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  platform::RunLoop::main();  // this thread becomes the main thread
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
