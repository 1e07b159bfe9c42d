/*
 * Records short movies from simulated devices, and in one test from a private sound server, then
 * opens the finished files to check codecs, size, length, colours and loudness. The fixture builds
 * a running session with a movie output. A test starts a recording, waits on the movie's own
 * recordedDuration(), stops it and waits for the delegate's finished flag before it touches the
 * file. The simulated camera and microphone are controlled through static calls shared by the
 * tests, so the fixture resets them before and after each one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "CaptureTestSupport.h"
#include "MediaProbe.h"
#include "PulseServer.h"
#include "platform/foundation/Settings.h"
#include "platform/media/MovieFileOutput.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/testing/SimulatedMicrophone.h"
#include "platform/testing/TestEnvironment.h"

using namespace platform;
using capture_test::sessionWithCamera;
using capture_test::waitUntil;
using platform::testing::SimulatedMedia;
using platform::testing::SimulatedMicrophone;

namespace {

// Collects what the output reports. The callbacks write under the mutex, while the tests poll the
// atomic flag and read the other fields without a lock once it is set.
class RecordingDelegate : public FileOutputRecordingDelegate {
 public:
  void captureOutput_didStartRecordingToOutputFileAtURL_fromConnections(
      MovieFileOutput&, const std::filesystem::path&, const std::vector<std::shared_ptr<CaptureConnection>>&) override {
    std::lock_guard lock(mutex);
    events.push_back("start");
  }
  void captureOutput_didFinishRecordingToOutputFileAtURL_fromConnections_error(
      MovieFileOutput&, const std::filesystem::path& file, const std::vector<std::shared_ptr<CaptureConnection>>& c,
      const std::optional<Error>& e) override {
    std::lock_guard lock(mutex);
    events.push_back("finish");
    error = e;
    // "Did finish" means the file is complete: it is there, under its own name, right now.
    fileWasThere = std::filesystem::exists(file) && std::filesystem::file_size(file) > 0;
    connectionCount = c.size();
    // Stamped inside the callback, so the polling interval of waitUntil does not count towards the
    // measured finishing time.
    finishedAt = std::chrono::steady_clock::now();
    // Must stay the last write: a test that sees true goes on to read the error, events and counts
    // without the mutex.
    finished = true;
  }
  std::mutex mutex;
  std::vector<std::string> events;
  std::optional<Error> error;
  bool fileWasThere = false;
  std::size_t connectionCount = 0;
  std::chrono::steady_clock::time_point finishedAt;
  std::atomic<bool> finished{false};
};

// Gives each test a scratch folder and clean simulated devices. The folder is created but not
// emptied, so tests use file names of their own.
class MovieRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    SimulatedMedia::reset();
    SimulatedMicrophone::reset();
    dir = platform::testing::scratchDirectory() / "movies";
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    SimulatedMedia::reset();
    SimulatedMicrophone::reset();
  }

  // A running front-camera session with the microphone, at 352 × 288, and a movie output.
  void startSession(bool withMicrophone = true) {
    // Scenes, frame rate and stall timeout are set by the tests before this call; the preset gives
    // landscape pictures 352 wide and 288 high.
    session = sessionWithCamera(CaptureDevicePosition::Front, CaptureSessionPreset352x288);
    if (withMicrophone) {
      auto mic = CaptureDevice::defaultDeviceWithMediaType(MediaType::Audio);
      ASSERT_TRUE(mic);
      ASSERT_TRUE(session->addInput(CaptureDeviceInput::deviceInputWithDevice_error(mic).value()).ok());
    }
    ASSERT_TRUE(session->startRunning().ok());
    // The output joins a session that is already running, so adding it must work without a
    // restart.
    movie = MovieFileOutput::create();
    ASSERT_TRUE(session->addOutput(movie).ok());
    // A new delegate for each session, so that its finished flag starts false even when a test
    // calls this in a loop.
    delegate = std::make_shared<RecordingDelegate>();
  }

  std::filesystem::path dir;
  std::shared_ptr<CaptureSession> session;
  std::shared_ptr<MovieFileOutput> movie;
  std::shared_ptr<RecordingDelegate> delegate;
};

}  // namespace

TEST_F(MovieRecording, SixSecondsOfPictureAndSpeechMakeACompleteMovie) {
  // At 25 frames a second six seconds make 150 pictures; the check for at least 140 further down
  // leaves room for a few lost at the ends.
  SimulatedMedia::setFrameRate(25);
  SimulatedMedia::setScene(CaptureDevicePosition::Front, platform::testing::makeSolidColorScene(30, 160, 220));
  ASSERT_TRUE(SimulatedMicrophone::prepareSpeech("guang1 kan4").ok());
  startSession();
  auto connection = movie->connectionWithMediaType(MediaType::Video);
  ASSERT_TRUE(connection && movie->connectionWithMediaType(MediaType::Audio));
  connection->setVideoOrientation(VideoOrientation::Portrait);  // as the preview stands
  const auto file = dir / "yv_videoRecord.mp4";
  movie->startRecordingToOutputFileURL_recordingDelegate(file, delegate);
  EXPECT_TRUE(movie->isRecording());
  // Quiet for two seconds, then the user reads.
  ASSERT_TRUE(SimulatedMicrophone::speakAfter(seconds(2), "guang1 kan4 qiang2 jun1", -16).ok());
  ASSERT_TRUE(waitUntil([&] { return movie->recordedDuration() >= seconds(6); }, 10));
  // Read before the stop, because the test gives up its output below and still needs the length to
  // compare with the file.
  const Duration recorded = movie->recordedDuration();
  movie->stopRecording();
  // Taken once stopRecording() has returned, so the half-second limit covers only the finishing
  // that goes on afterwards.
  const auto stoppedAt = std::chrono::steady_clock::now();
  // The owner may drop the output at once; the movie is still finished.
  session->removeOutput(movie);
  movie.reset();
  ASSERT_TRUE(waitUntil([&] { return delegate->finished.load(); }, 10));
  const double finishSeconds = std::chrono::duration<double>(delegate->finishedAt - stoppedAt).count();
  std::printf("movie finished %.3f s after stop\n", finishSeconds);
  EXPECT_LT(finishSeconds, 0.5);
  // The streamed message is evaluated only when the expectation fails, that is when an error
  // exists, so the dereference never meets an empty optional.
  EXPECT_FALSE(delegate->error) << delegate->error->description;
  EXPECT_TRUE(delegate->fileWasThere);
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"start", "finish"}));
  // One connection for the picture and one for the sound.
  EXPECT_EQ(delegate->connectionCount, 2u);
  session->stopRunning();

  auto info = media_probe::discover(file);
  ASSERT_TRUE(info.error.empty()) << info.error;
  ASSERT_TRUE(info.videoCodec);
  EXPECT_EQ(*info.videoCodec, "video/x-h264");
  ASSERT_TRUE(info.audioCodec);
  EXPECT_EQ(info.width, 288);  // turned upright
  EXPECT_EQ(info.height, 352);
  EXPECT_NEAR(info.durationSeconds, recorded.count(), 0.2);
  EXPECT_NEAR(info.durationSeconds, 6.0, 0.3);

  auto frames = media_probe::decodeFrames(file);
  ASSERT_GE(frames.size(), 140u);
  const auto& middle = frames[frames.size() / 2];
  // The centre pixel, with rows packed at four bytes a pixel: for 288 × 352 it is (176 × 288 +
  // 144) × 4 = byte 203328. The order is blue, green, red, so p[2] is compared with the scene's
  // red of 30.
  const std::uint8_t* p = middle.bgra.data() + (std::size_t(middle.height / 2) * middle.width + middle.width / 2) * 4;
  EXPECT_NEAR(p[2], 30, 12);
  EXPECT_NEAR(p[1], 160, 12);
  EXPECT_NEAR(p[0], 220, 12);

  // Silence before the speech, speech after it began.
  auto levels = media_probe::windowLevels(media_probe::decodeSound(file, 16000), 16000, 0.5);
  ASSERT_GE(levels.size(), 10u);
  // Windows last 0.5 s, so window 1 covers 0.5 to 1.0 s, well inside the two quiet seconds.
  EXPECT_LT(levels[1], -60);
  // Window 5 starts at 2.5 s, after the speech began. The maximum is taken because speech has
  // pauses, and a single window could fall into one.
  EXPECT_GT(*std::max_element(levels.begin() + 5, levels.end()), -30);
}

// Runs each way to fail through the same steps: the finish callback must still come, carry an
// error and leave nothing new in the folder.
TEST_F(MovieRecording, FailuresGiveAnErrorAndNoFinishedFile) {
  // Well below the five seconds allowed for the finish, so a stalled camera is noticed in time.
  SimulatedMedia::setStallTimeout(seconds(0.4));
  struct Case {
    const char* what;
    // Called after startSession(), so it may stop the session or stall the camera of the current
    // round; the lambdas reach both through the fixture.
    std::function<std::filesystem::path()> prepare;  // the path to record to
    std::function<void()> during;                    // after the recording started
    bool fileRemains;                                // only a file that was there before
    bool stopAtOnce = false;                         // stopped before the encoders can be open
  };
  const Case cases[] = {
      {"file already there",
       [&] {
         // The temporary stream closes at the end of this statement, so the old content is on disk
         // before the recording starts.
         auto f = dir / "taken.mp4";
         std::ofstream(f) << "older";
         return f;
       },
       nullptr, true},
      {"folder missing", [&] { return dir / "no" / "such" / "folder.mp4"; }, nullptr, false},
      {"session stopped first",
       [&] {
         session->stopRunning();
         return dir / "stopped.mp4";
       },
       nullptr, false},
      {"camera stops mid-recording", [&] { return dir / "stalled.mp4"; },
       [] { SimulatedMedia::setStalled(CaptureDevicePosition::Front, true); }, false},
      // No picture comes (the camera holds still), whether the stop beats the encoders or not.
      {"stopped before any picture",
       [&] {
         SimulatedMedia::setStalled(CaptureDevicePosition::Front, true);
         return dir / "unstarted.mp4";
       },
       nullptr, false, true},
  };
  for (const auto& c : cases) {
    // Undoes the stall a previous row may have left, before the next session starts.
    SimulatedMedia::setStalled(CaptureDevicePosition::Front, false);
    startSession(false);
    const auto file = c.prepare();
    movie->startRecordingToOutputFileURL_recordingDelegate(file, delegate);
    if (c.stopAtOnce) movie->stopRecording();
    if (c.during) {
      // Waits until 0.3 s are recorded, so that the fault strikes a recording that is really under
      // way.
      ASSERT_TRUE(waitUntil([&] { return movie->recordedDuration() >= seconds(0.3); })) << c.what;
      c.during();
    }
    ASSERT_TRUE(waitUntil([&] { return delegate->finished.load(); }, 5)) << c.what;
    EXPECT_TRUE(delegate->error) << c.what;
    // True only in the first row, where the older file has to survive; elsewhere the path must
    // stay empty.
    EXPECT_EQ(std::filesystem::exists(file), c.fileRemains) << c.what;
    EXPECT_FALSE(movie->isRecording()) << c.what;
    if (c.fileRemains) {
      std::ifstream in(file);
      std::string text;
      in >> text;
      EXPECT_EQ(text, "older");  // never overwritten
    }
    // No temporary file is left in the folder either.
    for (auto& e : std::filesystem::directory_iterator(dir))
      EXPECT_TRUE(e.path().filename() == "taken.mp4") << c.what << ": " << e.path();
    session->stopRunning();
  }
}

TEST_F(MovieRecording, TheMicrophoneDeviceIsThereOnlyWithAMicrophone) {
  EXPECT_TRUE(CaptureDevice::defaultDeviceWithMediaType(MediaType::Audio));
  SimulatedMicrophone::setPresent(false);
  // The lookup follows the microphone's presence at once, with no session involved.
  EXPECT_FALSE(CaptureDevice::defaultDeviceWithMediaType(MediaType::Audio));
  // A movie without a microphone input has no sound track.
  SimulatedMicrophone::setPresent(true);
  startSession(false);
  EXPECT_FALSE(movie->connectionWithMediaType(MediaType::Audio));
  const auto file = dir / "silent.mp4";
  movie->startRecordingToOutputFileURL_recordingDelegate(file, delegate);
  ASSERT_TRUE(waitUntil([&] { return movie->recordedDuration() >= seconds(0.5); }));
  // Stopping the session ends the recording as a stop does.
  session->stopRunning();
  ASSERT_TRUE(waitUntil([&] { return delegate->finished.load(); }, 5));
  // No error here, unlike a recording started after the session had stopped: pictures were already
  // recorded, so the movie is completed.
  EXPECT_FALSE(delegate->error);
  auto info = media_probe::discover(file);
  EXPECT_TRUE(info.videoCodec);
  EXPECT_FALSE(info.audioCodec);
}

TEST_F(MovieRecording, AVideoFileSceneLoopsTheRecordedPictures) {
  // Half a second of red, then blue: a movie to play back as what a camera sees.
  SimulatedMedia::setScene(CaptureDevicePosition::Front, platform::testing::makeSolidColorScene(220, 0, 0));
  startSession(false);
  const auto file = dir / "scene.mp4";
  movie->startRecordingToOutputFileURL_recordingDelegate(file, delegate);
  // The scene changes only once half a second has been recorded, so the red part is long enough to
  // sample.
  ASSERT_TRUE(waitUntil([&] { return movie->recordedDuration() >= seconds(0.5); }));
  SimulatedMedia::setScene(CaptureDevicePosition::Front, platform::testing::makeSolidColorScene(0, 0, 220));
  ASSERT_TRUE(waitUntil([&] { return movie->recordedDuration() >= seconds(1.0); }));
  // Read just before the stop, so the file's real length may differ slightly; the samples below
  // keep 0.1 to 0.15 s away from the loop point.
  const double length = movie->recordedDuration().count();
  movie->stopRecording();
  ASSERT_TRUE(waitUntil([&] { return delegate->finished.load(); }, 5));
  ASSERT_FALSE(delegate->error);
  session->stopRunning();

  auto scene = platform::testing::makeVideoFileScene(file.string());
  ASSERT_TRUE(scene);
  auto frame = PixelBuffer::create(PixelBuffer::Format::BGRA32, 160, 120).value();
  // Renders the scene at time t and names the colour of the centre pixel, row 60 and column 80.
  // Anything neither clearly red nor clearly blue gives '?', which fails the comparison.
  auto colourAt = [&](double t) {
    scene->renderFrame(seconds(t), frame->mutableBaseAddress(0), 160, 120, frame->bytesPerRow(0));
    const std::uint8_t* p = frame->baseAddress(0) + 60 * frame->bytesPerRow(0) + 80 * 4;
    return p[2] > 150 ? 'r' : p[0] > 150 ? 'b' : '?';
  };
  EXPECT_EQ(colourAt(0.1), 'r');
  EXPECT_EQ(colourAt(length - 0.15), 'b');
  EXPECT_EQ(colourAt(length + 0.1), 'r');  // from the start again
  // With a length of 1.0 s this asks for 1.85 s, which is 0.85 s into the second pass and so blue.
  EXPECT_EQ(colourAt(2 * length - 0.15), 'b');
}

// A microphone that stops during a recording does not stop the session: that movie's sound ends where
// the microphone stopped and the movie completes; a movie made while it is gone has no sound track;
// once it is back, the next movie has its sound again.
TEST_F(MovieRecording, AMicrophoneThatStopsEndsTheSoundAndComesBackForTheNextMovie) {
  // A steady noise makes the length of the sound track and its level measurable at any moment.
  SimulatedMicrophone::setBackgroundNoise(-20);
  startSession();
  // Makes one movie of about 0.9 s with the session and output already running, calling midway at
  // about 0.4 s. Each movie gets its own delegate, since a used one already has its finished flag
  // set.
  auto record = [&](const std::string& name, const std::function<void()>& midway) {
    delegate = std::make_shared<RecordingDelegate>();
    const auto file = dir / name;
    movie->startRecordingToOutputFileURL_recordingDelegate(file, delegate);
    EXPECT_TRUE(waitUntil([&] { return movie->recordedDuration() >= seconds(0.4); }));
    if (midway) midway();
    EXPECT_TRUE(waitUntil([&] { return movie->recordedDuration() >= seconds(0.9); }));
    movie->stopRecording();
    EXPECT_TRUE(waitUntil([&] { return delegate->finished.load(); }, 10));
    EXPECT_FALSE(delegate->error) << name << ": " << delegate->error->description;
    return media_probe::discover(file);
  };
  // Length of the decoded sound: 3200 samples at 8000 a second are 0.4 s.
  auto soundSeconds = [&](const std::string& name) {
    return double(media_probe::decodeSound(dir / name, 8000).size()) / 8000;
  };

  auto unplugged = record("unplugged.mp4", [] { SimulatedMicrophone::setPresent(false); });
  EXPECT_TRUE(session->isRunning());
  ASSERT_TRUE(unplugged.error.empty()) << unplugged.error;
  // The picture runs on to the full 0.9 s although the sound stops at about 0.4 s.
  EXPECT_NEAR(unplugged.durationSeconds, 0.9, 0.15);
  ASSERT_TRUE(unplugged.audioCodec);
  EXPECT_LT(soundSeconds("unplugged.mp4"), 0.7) << "the sound ends where the microphone stopped";
  EXPECT_GT(soundSeconds("unplugged.mp4"), 0.2);

  auto without = record("without.mp4", nullptr);
  ASSERT_TRUE(without.error.empty()) << without.error;
  EXPECT_FALSE(without.audioCodec) << "no microphone, no sound track";

  // Nothing but the device's presence changes: the same session and output must pick the
  // microphone up again.
  SimulatedMicrophone::setPresent(true);
  auto back = record("back.mp4", nullptr);
  ASSERT_TRUE(back.error.empty()) << back.error;
  ASSERT_TRUE(back.audioCodec);
  EXPECT_GT(soundSeconds("back.mp4"), 0.7);
  const auto sound = media_probe::decodeSound(dir / "back.mp4", 44100);  // the noise's full band
  const auto levels = media_probe::windowLevels(sound, 44100, 0.1);
  ASSERT_GE(levels.size(), 4u);
  // The middle window keeps clear of the track's start and end.
  EXPECT_NEAR(levels[levels.size() / 2], -20, 3) << "the microphone's sound again";
  session->stopRunning();
}

// A movie from the machine's devices, its sound from a real sound server (its camera a test source
// standing in for a V4L2 device): both tracks are there, the sound at the server's level throughout.
TEST_F(MovieRecording, RecordsSoundFromASoundServersMicrophone) {
  std::string why;
  // Started before the session, because it points this process's PulseAudio clients at the private
  // server through the environment.
  auto server = pulse_test::PulseServer::start(&why);
  ASSERT_TRUE(server) << why;
  Settings::shared().set(settings::kMediaDevices, "system");
  Settings::shared().set(settings::kSystemMicrophone, "pulse");
  SimulatedMedia::setSystemCameraSourceForTesting("videotestsrc is-live=true ! video/x-raw,framerate=25/1");
  // Has to follow the settings above, since it looks up the microphone and builds the session from
  // the devices they select.
  startSession();
  ASSERT_TRUE(movie->connectionWithMediaType(MediaType::Audio));
  const auto file = dir / "pulse.mp4";
  movie->startRecordingToOutputFileURL_recordingDelegate(file, delegate);
  ASSERT_TRUE(waitUntil([&] { return movie->recordedDuration() >= seconds(1.5); }, 10));
  const Duration recorded = movie->recordedDuration();
  movie->stopRecording();
  ASSERT_TRUE(waitUntil([&] { return delegate->finished.load(); }, 10));
  EXPECT_FALSE(delegate->error) << delegate->error->description;
  session->stopRunning();

  auto info = media_probe::discover(file);
  ASSERT_TRUE(info.error.empty()) << info.error;
  ASSERT_TRUE(info.videoCodec);
  EXPECT_EQ(*info.videoCodec, "video/x-h264");
  ASSERT_TRUE(info.audioCodec);
  EXPECT_NEAR(info.durationSeconds, recorded.count(), 0.2);
  // 1.5 s at 25 frames a second are about 37 pictures; 30 allows for a slow start.
  EXPECT_GE(media_probe::decodeFrames(file).size(), 30u);
  const auto sound = media_probe::decodeSound(file, 8000);
  EXPECT_GT(double(sound.size()) / 8000, recorded.count() - 0.3) << "sound for the whole movie";
  const auto levels = media_probe::windowLevels(sound, 8000, 0.25);
  ASSERT_GE(levels.size(), 4u);
  // The first and last windows are left out, as the track's edges may fall inside them. A sine of
  // amplitude 0.5 has an RMS level of 20 · log10(0.5 / √2) = −9.03 dB.
  for (std::size_t i = 1; i + 1 < levels.size(); ++i) EXPECT_NEAR(levels[i], -9.03, 1.5) << "window " << i;
  Settings::shared().reset(settings::kSystemMicrophone);
  Settings::shared().reset(settings::kMediaDevices);
}
