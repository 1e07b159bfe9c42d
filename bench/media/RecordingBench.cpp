// Finishing a liveness-sized recording: 6 s at 352 × 288, 30 frames per second, with the microphone's
// sound, fed at the pace a camera and a microphone deliver; measured is the time from the stop to the
// complete file (the movie's index written, the file renamed into place).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "media/recording/MovieWriter.h"
#include "platform/media/AudioInput.h"
#include "platform/testing/SimulatedMicrophone.h"
#include "platform/testing/TestEnvironment.h"

using namespace platform;

namespace {

// A picture that changes every frame (a moving gradient with noise), so the encoder has real work.
void drawFrame(PixelBuffer& buffer, int index) {
  std::uint32_t seed = 77u + std::uint32_t(index);
  for (int y = 0; y < buffer.height(); ++y) {
    std::uint8_t* row = buffer.mutableBaseAddress(0) + buffer.bytesPerRow(0) * std::size_t(y);
    for (int x = 0; x < buffer.width(); ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = int(seed >> 29);
      row[4 * x] = std::uint8_t(128 + int(90 * std::sin((x + index * 3) * 0.03)) + noise);
      row[4 * x + 1] = std::uint8_t((y + index) & 0xff);
      row[4 * x + 2] = std::uint8_t((x * 255 / buffer.width() + noise) & 0xff);
      row[4 * x + 3] = 255;
    }
  }
}

void BM_FinishSixSecondRecording_352x288(benchmark::State& state) {
  const auto folder = platform::testing::scratchDirectory() / "bench";
  std::filesystem::create_directories(folder);
  platform::testing::SimulatedMicrophone::setBackgroundNoise(-30);
  std::uintmax_t bytes = 0;
  int n = 0;
  for (auto _ : state) {
    const auto path = folder / ("movie" + std::to_string(n++) + ".mp4");
    auto made = MovieWriter::create(path, {352, 288, 30, MovieWriter::AudioFormat{44100, 1}});
    if (!made.ok()) {
      state.SkipWithError(made.error().description.c_str());
      return;
    }
    auto writer = made.value();
    std::atomic<bool> started{false};
    std::atomic<double> startAt{0};
    auto sub = AudioInput::shared().subscribe([&](const AudioChunk& chunk) {
      if (!started.exchange(true)) writer->setAudioTimeOffset(chunk.sinceStart), startAt = chunk.sinceStart.count();
      (void)writer->appendAudioChunk(chunk);
    });
    auto frame = PixelBuffer::create(PixelBuffer::Format::BGRA32, 352, 288).value();
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 180; ++i) {
      std::this_thread::sleep_until(begin + std::chrono::microseconds(i * 1000000 / 30));
      drawFrame(*frame, i);
      (void)writer->appendVideoFrame(*frame, seconds(i / 30.0));
    }
    std::this_thread::sleep_until(begin + std::chrono::seconds(6));
    sub = Result<std::shared_ptr<void>>(Error{});
    const auto stop = std::chrono::steady_clock::now();
    Status finished = writer->finish(seconds(10));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();
    if (!finished.ok()) {
      state.SkipWithError(finished.error().description.c_str());
      return;
    }
    state.SetIterationTime(elapsed);
    bytes = std::filesystem::file_size(path);
    std::filesystem::remove(path);
  }
  state.counters["file_bytes"] = double(bytes);
}
BENCHMARK(BM_FinishSixSecondRecording_352x288)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  platform::testing::setUpTestEnvironment({.manualClock = false, .isolateStorage = true});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
