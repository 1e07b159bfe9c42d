// The liveness recording end to end on the simulated device: a face before the front camera, a person
// reading four characters aloud as they appear, the session's movie of six seconds and the audio
// recorder's meters sampled every 50 ms; then the movie is read back as the verification side reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "CaptureTestSupport.h"
#include "MediaProbe.h"
#include "platform/media/Asset.h"
#include "platform/media/AssetImageGenerator.h"
#include "platform/media/AudioRecorder.h"
#include "platform/media/MovieFileOutput.h"
#include "platform/testing/CameraScenes.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/testing/SimulatedMicrophone.h"
#include "platform/testing/TestEnvironment.h"
#include "platform/vision/CIImage.h"
#include "platform/vision/FaceDetector.h"

using namespace platform;
using capture_test::waitUntil;
using platform::testing::SimulatedMedia;
using platform::testing::SimulatedMicrophone;
namespace scenes = platform::testing::scenes;
namespace as = platform::audio_settings;

namespace {

struct Finished : FileOutputRecordingDelegate {
  void captureOutput_didStartRecordingToOutputFileAtURL_fromConnections(
      MovieFileOutput&, const std::filesystem::path&, const std::vector<std::shared_ptr<CaptureConnection>>&) override {
    started = true;
  }
  void captureOutput_didFinishRecordingToOutputFileAtURL_fromConnections_error(
      MovieFileOutput&, const std::filesystem::path&, const std::vector<std::shared_ptr<CaptureConnection>>&,
      const std::optional<Error>& e) override {
    error = e;
    done = true;
  }
  std::optional<Error> error;
  std::atomic<bool> started{false}, done{false};
};

double variance(const std::vector<int>& samples) {
  if (samples.empty()) return 0;
  double mean = 0;
  for (int s : samples) mean += s;
  mean /= double(samples.size());
  double sum = 0;
  for (int s : samples) sum += (s - mean) * (s - mean);
  return sum / double(samples.size());
}

}  // namespace

TEST(LivenessRecording, SixSecondsOfAFaceReadingAloudComeBackWithFacesAndVoice) {
  const char* characters[] = {"光", "看", "强", "军"};
  double spoken[4];
  for (int i = 0; i < 4; ++i) {
    auto length = SimulatedMicrophone::prepareSpeech(characters[i]);
    ASSERT_TRUE(length.ok()) << length.error().description;
    spoken[i] = length.value().count();
    ASSERT_LT(spoken[i], 1.2) << "one character is said well within its 1.5 s";
  }
  SimulatedMedia::reset();
  SimulatedMicrophone::reset();
  SimulatedMicrophone::setBackgroundNoise(-55);
  SimulatedMedia::setFrameRate(30);
  SimulatedMedia::setScene(CaptureDevicePosition::Front, scenes::FacePhotoScene::create({}));

  auto session = capture_test::sessionWithCamera(CaptureDevicePosition::Front, CaptureSessionPreset352x288);
  auto mic = CaptureDevice::defaultDeviceWithMediaType(MediaType::Audio);
  ASSERT_TRUE(mic);
  ASSERT_TRUE(session->addInput(CaptureDeviceInput::deviceInputWithDevice_error(mic).value()).ok());
  ASSERT_TRUE(session->startRunning().ok());
  auto movie = MovieFileOutput::create();
  ASSERT_TRUE(session->addOutput(movie).ok());
  movie->connectionWithMediaType(MediaType::Video)->setVideoOrientation(VideoOrientation::Portrait);

  const auto folder = platform::testing::scratchDirectory();
  auto recorder = AudioRecorder::initWithURL_settings_error(
                      folder / "yv_audioRecord.caf",
                      {{as::kFormatID, as::kFormatLinearPCM}, {as::kSampleRate, 8000}, {as::kNumberOfChannels, 1},
                       {as::kLinearPCMBitDepth, 8}, {as::kLinearPCMIsFloat, true}})
                      .value();
  recorder->setMeteringEnabled(true);
  ASSERT_TRUE(recorder->record());

  // The user reads each character as it appears, every 1.5 s from the start of the movie.
  const auto file = folder / "yv_videoRecord.mp4";
  auto delegate = std::make_shared<Finished>();
  movie->startRecordingToOutputFileURL_recordingDelegate(file, delegate);
  // The movie begins with its first frame, once the encoders are open: the reading is timed from there.
  ASSERT_TRUE(waitUntil([&] { return delegate->started.load(); }, 10));
  ASSERT_TRUE(SimulatedMicrophone::speakSchedule({{seconds(0.1), characters[0], -18},
                                                  {seconds(1.6), characters[1], -18},
                                                  {seconds(3.1), characters[2], -18},
                                                  {seconds(4.6), characters[3], -18}})
                  .ok());
  // 120 loudness samples, one per 50 ms, as the liveness screen takes them.
  std::vector<int> loudness;
  const auto begin = std::chrono::steady_clock::now();
  for (int tick = 1; tick <= 120; ++tick) {
    const auto due = begin + std::chrono::milliseconds(50 * tick);
    RunLoop::main().runUntil([&] { return std::chrono::steady_clock::now() >= due; }, seconds(1));
    recorder->updateMeters();
    loudness.push_back(int((recorder->averagePowerForChannel(0) + 120) / 160 * 120));
  }
  ASSERT_TRUE(waitUntil([&] { return movie->recordedDuration() >= seconds(6); }, 5));
  const Duration recorded = movie->recordedDuration();
  movie->stopRecording();
  recorder->stop();
  ASSERT_TRUE(waitUntil([&] { return delegate->done.load(); }, 10));
  ASSERT_FALSE(delegate->error) << delegate->error->description;
  session->stopRunning();

  // Each 1.5 s window of meter samples holds a spoken character and the pause after it.
  for (int w = 0; w < 4; ++w) {
    std::vector<int> window(loudness.begin() + 30 * w, loudness.begin() + 30 * (w + 1));
    const int loudest = *std::max_element(window.begin(), window.end());
    const int quietest = *std::min_element(window.begin(), window.end());
    EXPECT_GT(loudest, 65) << "window " << w;    // about −20 dB and louder
    EXPECT_LT(quietest, 52) << "window " << w;   // the −55 dB background reads 48
    EXPECT_GT(variance(window), 10) << "window " << w;
  }

  // The movie: both tracks, six seconds.
  auto info = media_probe::discover(file);
  ASSERT_TRUE(info.error.empty()) << info.error;
  EXPECT_EQ(info.videoCodec.value_or(""), "video/x-h264");
  EXPECT_EQ(info.audioCodec.value_or(""), "audio/mpeg");
  EXPECT_EQ(info.width, 288);
  EXPECT_EQ(info.height, 352);
  EXPECT_NEAR(info.durationSeconds, 6.0, 0.2);
  EXPECT_NEAR(info.durationSeconds, recorded.count(), 0.2);

  // Faces in its frames, at the ten times the verification side asks for (25 k / 13 s).
  auto generator = AssetImageGenerator::assetImageGeneratorWithAsset(Asset::assetWithFile(file));
  generator->setAppliesPreferredTrackTransform(true);
  auto detector = FaceDetector::create({DetectorAccuracy::Low});
  int seen = 0;
  for (int k = 0; k < 10; ++k) {
    auto frame = generator->copyCGImageAtTime_actualTime_error(MediaTime::make(25 * k, 13));
    ASSERT_TRUE(frame.ok()) << "k = " << k << ": " << frame.error().description;
    const bool face = !detector->featuresInImage_options(*CIImage::imageWithCGImage(frame.value())).empty();
    if (k < 4) {
      EXPECT_TRUE(face) << "a face inside the recording at k = " << k;
    }
    seen += face;
  }
  EXPECT_GE(seen, 6);

  // Its sound: the voice well above the background while each character is spoken, quiet between.
  const int rate = 16000;
  const auto levels = media_probe::windowLevels(media_probe::decodeSound(file, rate), rate, 0.1);
  ASSERT_GE(levels.size(), 58u);
  auto loudestIn = [&](double from, double to) {
    double m = -160;
    for (std::size_t i = std::size_t(from * 10); i < std::size_t(to * 10) && i < levels.size(); ++i) m = std::max(m, levels[i]);
    return m;
  };
  for (int i = 0; i < 4; ++i) {
    const double start = 0.1 + 1.5 * i;
    EXPECT_GT(loudestIn(start, start + spoken[i] + 0.1), -30) << characters[i] << " is heard";
    if (start + spoken[i] + 0.3 < 1.5 * (i + 1)) {
      EXPECT_LT(loudestIn(start + spoken[i] + 0.2, 1.5 * (i + 1)), -45) << "quiet after " << characters[i];
    }
  }
}
