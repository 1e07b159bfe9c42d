// Per-frame costs of the detection engine on a generated 720 x 450 card frame, and the same work done
// with OpenCV (grey, downscale, erosion, LSD twice, bilinear warp, Sobel sharpness) when it is built in.
//
// Frame medians: bench_engine --frame-medians=N times N frames of each path, ours and OpenCV's taking
//   turns frame by frame (so both see the same machine), and prints the median of each and their ratio;
//   on a shared machine the median of single frames is steadier than a mean.
//
// Instruction counts: every workload also runs through a noinline function named count_<workload>, so
//   valgrind --tool=callgrind --toggle-collect='count_*' bench_engine --count=<workload> --times=20
// counts exactly that work (divide the collected total by the times).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "IDCardDetect.h"
#include "ImageQuality.h"
#include "SceneGenerator.h"
#include "lsd.h"

#if defined(ENGINE_BENCH_WITH_OPENCV)
#include <opencv2/imgproc.hpp>
#endif

namespace {

struct Fixture {
  engine_test::Scene scene;
  IDCardDetectHandle* handle = nullptr;
  lsd_image* working = nullptr;  // the darkest-channel working image of the frame
  float corners[8] = {0};
  Fixture() {
    engine_test::SceneParams p;
    p.card = engine_test::placeCard(360, 225, 650, 1.2f, 0.96f, 1.0f);
    p.background = engine_test::Background::Textured;
    p.blurSigma = 0.8f;
    p.noiseSigma = 3.0f;
    scene = engine_test::makeScene(p);
    handle = IDCardDetect_CreateHandle(720, 450);
    if (IDCardDetect_DetectPoints(handle, scene.bitmap.data(), corners, 10.0f, 0.1f) != 1)
      IDCardDetect_DetectPoints(handle, scene.bitmap.data(), corners, 10.0f, 0.1f);
    // the same working image the first pass builds (nearest sampling, darkest channel, 3 x 3 erosion)
    const float t = static_cast<float>(720 / 156.0);
    std::vector<uint8_t> g(156 * 97);
    for (int y = 0; y < 97; ++y)
      for (int x = 0; x < 156; ++x) {
        int row = static_cast<int>(static_cast<double>(t * static_cast<float>(y)) + 0.5);
        int col = static_cast<int>(static_cast<double>(t * static_cast<float>(x)) + 0.5);
        const uint8_t* px = engine_test::pixelAt(scene.bitmap, col, 449 - row);
        g[y * 156 + x] = std::min({px[0], px[1], px[2]});
      }
    working = lsd_image_new(156, 97);
    for (int y = 0; y < 97; ++y)
      for (int x = 0; x < 156; ++x) {
        uint8_t m = 255;
        for (int j = -1; j <= 1; ++j)
          for (int i = -1; i <= 1; ++i) m = std::min(m, g[std::clamp(y + j, 0, 96) * 156 + std::clamp(x + i, 0, 155)]);
        working->data[y * 156 + x] = m;
      }
  }
  ~Fixture() {
    IDCardDetect_DeleteHandle(handle);
    lsd_image_free(working);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The screens' per-frame path: score, detect, rectify with judgement.
__attribute__((noinline)) int count_frame_ours() {
  Fixture& f = fixture();
  float score = GetImageScore(f.scene.bitmap.data());
  float corners[8];
  int found = IDCardDetect_DetectPoints(f.handle, f.scene.bitmap.data(), corners, 10.0f, 0.1f);
  unsigned char* out = nullptr;
  int rc = found == 1 ? IDCardDetect_RotateImage(f.handle, f.scene.bitmap.data(), &out, corners) : -9;
  benchmark::DoNotOptimize(score);
  return rc;
}

__attribute__((noinline)) int count_lsd_ours() {
  lsd_tuples* t = lsd(fixture().working);
  int n = t ? static_cast<int>(t->size) : -1;
  lsd_tuples_free(t);
  return n;
}

__attribute__((noinline)) int count_score_ours() {
  return static_cast<int>(GetImageScore(fixture().scene.bitmap.data()));
}

__attribute__((noinline)) int count_detect_ours() {
  float corners[8];
  return IDCardDetect_DetectPoints(fixture().handle, fixture().scene.bitmap.data(), corners, 10.0f, 0.1f);
}

__attribute__((noinline)) int count_rotate_ours() {
  unsigned char* out = nullptr;
  return IDCardDetect_RotateImage(fixture().handle, fixture().scene.bitmap.data(), &out, fixture().corners);
}

#if defined(ENGINE_BENCH_WITH_OPENCV)
struct CvFixture {
  cv::Mat frame;    // 450 x 720 BGRA, picture orientation
  cv::Mat working;  // 97 x 156 grey (the same working image as ours)
  cv::Ptr<cv::LineSegmentDetector> detector =
      cv::createLineSegmentDetector(cv::LSD_REFINE_NONE, 0.8, 0.6, 2.0, 22.5, 0.0, 0.7, 1024);
  cv::Ptr<cv::LineSegmentDetector> detectorStd =
      cv::createLineSegmentDetector(cv::LSD_REFINE_STD, 0.8, 0.6, 2.0, 22.5, 0.0, 0.7, 1024);
  cv::Mat homography;
  CvFixture() {
    Fixture& f = fixture();
    frame.create(450, 720, CV_8UC4);
    for (int y = 0; y < 450; ++y) std::memcpy(frame.ptr(y), engine_test::pixelAt(f.scene.bitmap, 0, 449 - y), 2880);
    working.create(97, 156, CV_8UC1);
    for (int i = 0; i < 156 * 97; ++i) working.data[i] = static_cast<uint8_t>(f.working->data[i]);
    std::vector<cv::Point2f> dst = {{0, 0}, {719, 0}, {0, 449}, {719, 449}};
    std::vector<cv::Point2f> src = {{f.corners[0], f.corners[1]}, {f.corners[2], f.corners[3]},
                                    {f.corners[4], f.corners[5]}, {f.corners[6], f.corners[7]}};
    homography = cv::getPerspectiveTransform(dst, src);
  }
};

CvFixture& cvFixture() {
  static CvFixture f;
  return f;
}

__attribute__((noinline)) int count_lsd_opencv() {
  std::vector<cv::Vec4f> lines;
  cvFixture().detector->detect(cvFixture().working, lines);
  return static_cast<int>(lines.size());
}

// With the standard refinement, which is what the published algorithm (and ours) does.
__attribute__((noinline)) int count_lsdstd_opencv() {
  std::vector<cv::Vec4f> lines;
  cvFixture().detectorStd->detect(cvFixture().working, lines);
  return static_cast<int>(lines.size());
}

// What the per-frame path does, with OpenCV's functions: grey and Sobel sharpness on the score window,
// downscale to 156 columns, erosion, LSD twice (eroded and plain), a bilinear perspective warp.
__attribute__((noinline)) int count_frame_opencv() {
  CvFixture& f = cvFixture();
  cv::Mat grey, gx, gy, mag, small, eroded, warped;
  cv::cvtColor(f.frame, grey, cv::COLOR_BGRA2GRAY);
  cv::Mat window = grey(cv::Rect(144, 450 - 157, 432, 157));
  cv::Sobel(window, gx, CV_32F, 1, 0);
  cv::Sobel(window, gy, CV_32F, 0, 1);
  cv::magnitude(gx, gy, mag);
  double score = cv::mean(mag)[0];
  cv::resize(f.frame, small, cv::Size(156, 97), 0, 0, cv::INTER_NEAREST);
  cv::Mat smallGrey;
  cv::cvtColor(small, smallGrey, cv::COLOR_BGRA2GRAY);
  cv::erode(smallGrey, eroded, cv::Mat());
  std::vector<cv::Vec4f> lines1, lines2;
  f.detector->detect(eroded, lines1);
  cv::warpPerspective(f.frame, warped, f.homography, f.frame.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
  cv::resize(warped, small, cv::Size(156, 97), 0, 0, cv::INTER_NEAREST);
  cv::cvtColor(small, smallGrey, cv::COLOR_BGRA2GRAY);
  cv::erode(smallGrey, eroded, cv::Mat());
  f.detector->detect(eroded, lines2);
  benchmark::DoNotOptimize(score);
  return static_cast<int>(lines1.size() + lines2.size());
}

__attribute__((noinline)) int count_warp_opencv() {
  cv::Mat warped;
  cv::warpPerspective(cvFixture().frame, warped, cvFixture().homography, cvFixture().frame.size(),
                      cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
  return warped.rows;
}
#endif

void BM_LsdOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(count_lsd_ours());
}
BENCHMARK(BM_LsdOurs);

void BM_ScoreOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(count_score_ours());
}
BENCHMARK(BM_ScoreOurs);

void BM_DetectOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(count_detect_ours());
}
BENCHMARK(BM_DetectOurs);

void BM_RotateAndJudgeOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(count_rotate_ours());
}
BENCHMARK(BM_RotateAndJudgeOurs);

void BM_FramePathOurs(benchmark::State& state) {
  if (count_frame_ours() != 1) state.SkipWithError("the fixture's card was not found and rectified");
  for (auto _ : state) benchmark::DoNotOptimize(count_frame_ours());
}
BENCHMARK(BM_FramePathOurs)->Repetitions(5)->ReportAggregatesOnly(true);

#if defined(ENGINE_BENCH_WITH_OPENCV)
void BM_LsdOpenCv(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(count_lsd_opencv());
}
BENCHMARK(BM_LsdOpenCv);

void BM_LsdStdOpenCv(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(count_lsdstd_opencv());
}
BENCHMARK(BM_LsdStdOpenCv);

void BM_WarpOpenCv(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(count_warp_opencv());
}
BENCHMARK(BM_WarpOpenCv);

void BM_FramePathOpenCv(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(count_frame_opencv());
}
BENCHMARK(BM_FramePathOpenCv)->Repetitions(5)->ReportAggregatesOnly(true);
#endif

// Median milliseconds of single calls of each workload, the workloads taking turns call by call.
std::vector<double> turnMedians(const std::vector<int (*)()>& work, int frames) {
  std::vector<std::vector<double>> ms(work.size());
  for (int i = 0; i < frames; ++i)
    for (size_t k = 0; k < work.size(); ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(work[k]());
      ms[k].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  std::vector<double> medians;
  for (auto& v : ms) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    medians.push_back(v[v.size() / 2]);
  }
  return medians;
}

int frameMedians(int frames) {
  if (count_frame_ours() != 1) {
    std::fprintf(stderr, "the fixture's card was not found and rectified\n");
    return 1;
  }
#if defined(ENGINE_BENCH_WITH_OPENCV)
  const auto m = turnMedians({count_frame_ours, count_frame_opencv, count_lsd_ours, count_lsd_opencv}, frames);
  std::printf("frame path, median of %d frames: ours %.3f ms, OpenCV %.3f ms, ratio %.2f\n", frames, m[0], m[1],
              m[0] / m[1]);
  std::printf("lsd 156 x 97, median of %d calls: ours %.3f ms, OpenCV %.3f ms, ratio %.2f\n", frames, m[2], m[3],
              m[2] / m[3]);
#else
  const auto m = turnMedians({count_frame_ours, count_lsd_ours}, frames);
  std::printf("frame path, median of %d frames: ours %.3f ms (built without OpenCV)\n", frames, m[0]);
  std::printf("lsd 156 x 97, median of %d calls: ours %.3f ms\n", frames, m[1]);
#endif
  return 0;
}

int countOnce(const std::string& name) {
  if (name == "frame_ours") return count_frame_ours();
  if (name == "lsd_ours") return count_lsd_ours();
  if (name == "score_ours") return count_score_ours();
  if (name == "detect_ours") return count_detect_ours();
  if (name == "rotate_ours") return count_rotate_ours();
#if defined(ENGINE_BENCH_WITH_OPENCV)
  if (name == "lsd_opencv") return count_lsd_opencv();
  if (name == "frame_opencv") return count_frame_opencv();
  if (name == "lsdstd_opencv") return count_lsdstd_opencv();
  if (name == "warp_opencv") return count_warp_opencv();
#endif
  return -1000;
}

}  // namespace

int main(int argc, char** argv) {
  std::string count;
  int times = 10, medians = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--frame-medians=", 16) == 0) medians = std::atoi(argv[i] + 16);
    if (std::strncmp(argv[i], "--count=", 8) == 0) count = argv[i] + 8;
    if (std::strncmp(argv[i], "--times=", 8) == 0) times = std::atoi(argv[i] + 8);
  }
  if (!count.empty()) {
    fixture();
#if defined(ENGINE_BENCH_WITH_OPENCV)
    cvFixture();
    cv::setNumThreads(0);
#endif
    int last = 0;
    for (int i = 0; i < times; ++i) last = countOnce(count);
    std::printf("%s x %d: result %d\n", count.c_str(), times, last);
    return last == -1000 ? 1 : 0;
  }
#if defined(ENGINE_BENCH_WITH_OPENCV)
  cv::setNumThreads(0);  // one core, like ours
#endif
  if (medians > 0) return frameMedians(medians);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
