// What the liveness screen does with a finished recording: the low-quality export of a 6 s
// 352 × 288 clip with sound, and ten frames from it at 25 k / 13 s (opening included). Run with
// --benchmark_repetitions=N to get medians; wall time is what counts (the work runs on GStreamer's
// threads).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "platform/media/AssetExportSession.h"
#include "platform/media/AssetImageGenerator.h"
#include "platform/testing/TestEnvironment.h"
#include "support/MediaClips.h"

using namespace platform;
using brivan::testing::ClipOptions;

namespace {

std::filesystem::path clipOfSixSeconds(ClipOptions::Picture picture) {
  const auto path = platform::testing::scratchDirectory() /
                    (picture == ClipOptions::Picture::Busy ? "six-busy.mp4" : "six-plain.mp4");
  if (!std::filesystem::exists(path)) {
    ClipOptions o;
    o.seconds = 6;
    o.picture = picture;
    brivan::testing::makeClip(path, o);
  }
  return path;
}

void BM_LowQualityExport_6s_352x288(benchmark::State& state) {
  const auto picture = static_cast<ClipOptions::Picture>(state.range(0));
  const auto in = clipOfSixSeconds(picture);
  const auto out = in.parent_path() / "export.mp4";
  std::uintmax_t outSize = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(out);
    state.ResumeTiming();
    auto session =
        AssetExportSession::exportSessionWithAsset_presetName(Asset::assetWithFile(in), kAssetExportPresetLowQuality).value();
    session->setOutputURL(Url::parse(fileURLStringForPath(out)));
    session->setOutputFileType(std::string(kFileTypeMPEG4));
    session->setShouldOptimizeForNetworkUse(true);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    session->exportAsynchronouslyWithCompletionHandler([&] {
      std::lock_guard<std::mutex> lock(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; }) ||
        session->status() != AssetExportSessionStatus::Completed) {
      state.SkipWithError("export failed");
      break;
    }
    outSize = std::filesystem::file_size(out);
  }
  state.counters["in_KB"] = static_cast<double>(std::filesystem::file_size(in)) / 1024;
  state.counters["out_KB"] = static_cast<double>(outSize) / 1024;
}
BENCHMARK(BM_LowQualityExport_6s_352x288)
    ->ArgName("busy")
    ->Arg(static_cast<int>(ClipOptions::Picture::Coded))
    ->Arg(static_cast<int>(ClipOptions::Picture::Busy))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_TenFramesAt25kOver13_6s(benchmark::State& state) {
  const auto in = clipOfSixSeconds(ClipOptions::Picture::Busy);
  for (auto _ : state) {
    auto generator = AssetImageGenerator::assetImageGeneratorWithAsset(Asset::assetWithFile(in));
    generator->setAppliesPreferredTrackTransform(true);
    for (int k = 0; k < 10; ++k) {
      auto frame = generator->copyCGImageAtTime_actualTime_error(MediaTime::make(25 * k, 13));
      if (!frame.ok()) {
        state.SkipWithError("no frame");
        break;
      }
      benchmark::DoNotOptimize(frame);
    }
  }
}
BENCHMARK(BM_TenFramesAt25kOver13_6s)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  platform::testing::setUpTestEnvironment();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
