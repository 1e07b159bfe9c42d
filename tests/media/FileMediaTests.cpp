// File media: assets, frames at given times, export, prompt playback and the movie player, on
// small clips made by each test in its own folder.
#include <fcntl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "net/TlsTestServer.h"
#include "platform/foundation/Settings.h"
#include "support/HostLoad.h"
#include "support/MediaClips.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"
#include "platform/media/AssetExportSession.h"
#include "platform/media/AssetImageGenerator.h"
#include "platform/media/AudioPlayer.h"
#include "platform/media/MoviePlayerViewController.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/testing/TestEnvironment.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/Window.h"

using namespace platform;
using brivan::testing::ClipOptions;
using brivan::testing::codedFrameIndex;
using brivan::testing::makeClip;
using brivan::testing::makePlainClip;

namespace {

// Fixture that gives each test a folder of its own, named after the running test, and helpers that
// put source files into it. The export tests drive it in three steps: clip() makes a source,
// exportTo() prepares a session, runExport() starts it and blocks on a Completion. The player
// tests derive from it and pump the main run loop instead of blocking.
class FileMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder's name comes from the running test, so file names such as "busy.mp4" can repeat
    // between tests without clashing. create_directories accepts a folder that is already there
    // and does not empty it, while the tests that count files rely on it holding only what they
    // made.
    dir = platform::testing::scratchDirectory() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir);
  }
  // Makes a clip in the test's folder and returns its path. makeClip reports trouble as text, with
  // an empty string for success. The check is an EXPECT because a gtest ASSERT returns void and
  // cannot stand in a function with a result, so the path comes back even when making the clip
  // failed.
  std::filesystem::path clip(const std::string& name, const ClipOptions& options) {
    auto path = dir / name;
    const std::string failed = makeClip(path, options);
    EXPECT_EQ(failed, "") << name;
    return path;
  }
  // Writes 4096 bytes that follow no media format but are the same on each run, so a failure can
  // be repeated. The cast keeps the low eight bits: i = 1 gives 7919 >> 3 = 989, stored as 221.
  // The largest product, 4095 × 7919, is about 32 million and fits an int.
  std::filesystem::path corrupt(const std::string& name) {
    auto path = dir / name;
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>((i * 7919) >> 3));
    return path;
  }
  std::filesystem::path dir;
};

// Waits for an export's completion on its queue, with a deadline.
struct Completion {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  // Starts as true, so a check that the handler ran off the main thread cannot pass merely because
  // the handler never ran.
  bool onMainThread = true;
  void operator()() {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    onMainThread = RunLoop::isMainThread();
    // Notified with the lock still held: the waiter cannot return, and its owner cannot destroy
    // the condition variable, before notify_all has finished.
    cv.notify_all();
  }
  // Gives false when the deadline passes first. The predicate covers a handler that ran before the
  // wait began as well as spurious wake-ups. The calling thread blocks without pumping the main
  // run loop, so a handler delivered through that loop could not arrive while the test waits here.
  bool wait(double seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done; });
  }
};

// Prepares a session but does not start it, so that callers can look at its first status, cancel
// it early or change its file type. The output is always declared as MPEG-4 here. When the session
// cannot be made, the test is marked failed and the result is null.
std::shared_ptr<AssetExportSession> exportTo(const std::filesystem::path& in, const std::filesystem::path& out,
                                             bool network = true, const char* preset = kAssetExportPresetLowQuality) {
  auto session = AssetExportSession::exportSessionWithAsset_presetName(Asset::assetWithFile(in), preset);
  EXPECT_TRUE(session.ok());
  if (!session.ok()) return nullptr;
  session.value()->setOutputURL(Url::parse(fileURLStringForPath(out)));
  session.value()->setOutputFileType(std::string(kFileTypeMPEG4));
  session.value()->setShouldOptimizeForNetworkUse(network);
  return session.value();
}

// Returns whether the handler was called within 30 seconds, not whether the export worked: failed
// and cancelled exports call it too. Callers read status() afterwards.
bool runExport(const std::shared_ptr<AssetExportSession>& session, Completion& completion) {
  session->exportAsynchronouslyWithCompletionHandler([&completion] { completion(); });
  return completion.wait(30);
}

// --- Assets.

TEST_F(FileMedia, AssetTellsDurationTracksSizesAndTheRotation) {
  // The default options stand for a clip of 2 seconds, 352 × 288 at 25 frames a second, with one
  // 44.1 kHz sound track; the checks below pin these values.
  auto plain = Asset::assetWithFile(clip("plain.mp4", {}));
  // gtest evaluates the streamed message only when the assertion fails, so the load error is
  // dereferenced only for an unreadable asset.
  ASSERT_TRUE(plain->isReadable()) << plain->loadError()->description;
  EXPECT_TRUE(plain->isPlayable());
  EXPECT_NEAR(plain->duration().seconds(), 2.0, 0.1);
  auto video = plain->tracksWithMediaType(kMediaTypeVideo);
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0]->naturalSize(), (Size{352, 288}));
  EXPECT_TRUE(video[0]->preferredTransform().isIdentity());
  EXPECT_NEAR(video[0]->nominalFrameRate(), 25, 0.01);
  ASSERT_EQ(plain->tracksWithMediaType(kMediaTypeAudio).size(), 1u);
  EXPECT_EQ(plain->tracksWithMediaType(kMediaTypeAudio)[0]->sampleRate(), 44100);

  ClipOptions turned;
  turned.rotation = 90;
  turned.audio = false;
  // The space in the name makes the path go through URL escaping and back, which a plain file name
  // would not exercise.
  auto rotated = Asset::URLAssetWithURL(*Url::parse(fileURLStringForPath(clip("rotated 90.mp4", turned))));
  ASSERT_TRUE(rotated->isReadable());
  EXPECT_TRUE(rotated->tracksWithMediaType(kMediaTypeAudio).empty());
  auto t = rotated->tracksWithMediaType(kMediaTypeVideo).at(0);
  EXPECT_EQ(t->naturalSize(), (Size{352, 288}));  // before the turn
  // With the usual order a, b, c, d, tx, ty this maps (x, y) to (288 - y, x). The stored top left
  // (0, 0) lands at (288, 0), the top right, and the bottom right (352, 288) at (0, 352), so the
  // turned picture fills 288 × 352.
  EXPECT_EQ(t->preferredTransform(), (AffineTransform{0, 1, -1, 0, 288, 0}));
}

TEST_F(FileMedia, MissingEmptyAndCorruptFilesAreUnreadableWithAClearError) {
  std::ofstream(dir / "empty.mp4").close();
  std::ofstream(dir / "text.mp4") << "this is not a movie\n";
  // A real clip cut short: its index is gone.
  auto whole = clip("whole.mp4", {});
  // 2000 bytes keep only the head of the clip. half.mp4 below is cut in the middle instead, so it
  // reaches the loader with an index that points at data beyond the end of the file.
  std::filesystem::copy_file(whole, dir / "cut.mp4");
  std::filesystem::resize_file(dir / "cut.mp4", 2000);
  // Its index complete, its media data not (as a recording that is still being written).
  std::filesystem::copy_file(whole, dir / "half.mp4");
  std::filesystem::resize_file(dir / "half.mp4", std::filesystem::file_size(whole) / 2);
  // The name is a std::string and not a pointer because corrupt() returns a temporary path, whose
  // text would be gone by the time the loop reads it.
  struct Case { std::string name; long code; };
  const Case cases[] = {{"absent.mp4", kAVErrorFileNotFound},
                        {"empty.mp4", kAVErrorFileFormatNotRecognized},
                        {"text.mp4", kAVErrorFileFormatNotRecognized},
                        {corrupt("noise.mp4").filename().string(), kAVErrorFileFormatNotRecognized},
                        {"cut.mp4", kAVErrorFileFormatNotRecognized},
                        {"half.mp4", kAVErrorFileFormatNotRecognized}};
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto asset = Asset::assetWithFile(dir / c.name);
    // Bounds the load itself: a loader that waits for data a truncated file will never deliver
    // fails here instead of stalling the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6)) << c.name;
    // An ASSERT, since the next lines dereference the load error, which a readable asset is not
    // expected to have.
    ASSERT_FALSE(asset->isReadable()) << c.name;
    EXPECT_EQ(asset->loadError()->domain, kAVFoundationErrorDomain) << c.name;
    EXPECT_EQ(asset->loadError()->code, c.code) << c.name << ": " << asset->loadError()->description;
    EXPECT_FALSE(asset->duration().isValid());
    EXPECT_TRUE(asset->tracks().empty());
    // Even the frame at time zero must be refused, so a caller that skips isReadable() gets an
    // error and not a picture.
    auto frame = AssetImageGenerator::assetImageGeneratorWithAsset(asset)->copyCGImageAtTime_actualTime_error(MediaTime::zero());
    EXPECT_FALSE(frame.ok()) << c.name;
  }
  EXPECT_FALSE(Asset::URLAssetWithURL(*Url::parse("https://127.0.0.1/a.mp4"))->isReadable());
}

// --- Frames at given times.

TEST_F(FileMedia, ImageGeneratorGivesTheExactFrameAtEachTimeAndTheLastOnePastTheEnd) {
  // Six seconds at 25 frames a second are 150 frames, numbered 0 to 149, each shown for 40 ms.
  ClipOptions six;
  six.seconds = 6;
  auto asset = Asset::assetWithFile(clip("six.mp4", six));
  auto generator = AssetImageGenerator::assetImageGeneratorWithAsset(asset);
  generator->setAppliesPreferredTrackTransform(true);
  // The liveness check's ten times, 25 k / 13 s: four inside the recording, six after its end.
  std::vector<int> seen;
  for (int k = 0; k < 10; ++k) {
    MediaTime actual;
    auto frame = generator->copyCGImageAtTime_actualTime_error(MediaTime::make(25 * k, 13), &actual);
    ASSERT_TRUE(frame.ok()) << k << ": " << frame.error().description;
    EXPECT_EQ(frame.value()->width(), 352);
    EXPECT_EQ(frame.value()->height(), 288);
    // The number is read out of the picture itself, so the check of which frame was decoded does
    // not lean on the time the generator reports. The two are then compared: frame 48 must report
    // 48 / 25 = 1.92 s.
    const int index = codedFrameIndex(*frame.value());
    seen.push_back(index);
    EXPECT_NEAR(actual.seconds(), index / 25.0, 0.002) << k;
  }
  // A time selects the frame on screen at that moment, so the product is rounded down: k = 1 is
  // 1.923 s, times 25 is 48.08, frame 48; k = 3 is 5.769 s, 144.2, frame 144. From k = 4, at 7.69
  // s, the clip has ended and the default tolerance reaches back to frame 149.
  EXPECT_EQ(seen, (std::vector<int>{0, 48, 96, 144, 149, 149, 149, 149, 149, 149}));
  // Exact frames around a frame boundary, the end itself, and one frame's time before it.
  struct Case { MediaTime t; int frame; };
  // 39 ms still falls in frame 0 and 40 ms opens frame 1, whether written as 40/1000 or 1/25. The
  // last frame starts at 149/25 = 5.96 s and also answers for 6 s, the end itself. 3.5 s is 87.5
  // frames in, hence 87.
  const Case cases[] = {{MediaTime::make(39, 1000), 0},  {MediaTime::make(40, 1000), 1}, {MediaTime::make(1, 25), 1},
                        {MediaTime::make(149, 25), 149}, {MediaTime::make(6, 1), 149},  {MediaTime::make(7, 2), 87}};
  for (const auto& c : cases) {
    auto frame = generator->copyCGImageAtTime_actualTime_error(c.t);
    ASSERT_TRUE(frame.ok()) << c.t.seconds();
    EXPECT_EQ(codedFrameIndex(*frame.value()), c.frame) << c.t.seconds();
  }
  // With no tolerance nothing reaches back to the last frame; bad times are refused.
  generator->setRequestedTimeToleranceBefore(MediaTime::zero());
  generator->setRequestedTimeToleranceAfter(MediaTime::zero());
  // Begins as a valid time, so that finding it invalid afterwards proves the failed call wrote to
  // it.
  MediaTime actual = MediaTime::zero();
  // 225/13 is the tenth time of the loop above, 17.3 s. It gave frame 149 there and must give an
  // error now. Zero tolerance still allows 3 s, where frame 75 starts exactly.
  auto late = generator->copyCGImageAtTime_actualTime_error(MediaTime::make(225, 13), &actual);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().code, kAVErrorNoImageAtTime);
  EXPECT_FALSE(actual.isValid());
  EXPECT_TRUE(generator->copyCGImageAtTime_actualTime_error(MediaTime::make(3, 1)).ok());
  EXPECT_FALSE(generator->copyCGImageAtTime_actualTime_error(MediaTime::make(-1, 25)).ok());
  EXPECT_FALSE(generator->copyCGImageAtTime_actualTime_error(MediaTime::invalid()).ok());
}

TEST_F(FileMedia, ImageGeneratorTurnsByThePreferredTransformAndFitsTheMaximumSize) {
  ClipOptions turned;
  turned.rotation = 90;
  turned.audio = false;
  turned.seconds = 1;
  auto generator = AssetImageGenerator::assetImageGeneratorWithAsset(Asset::assetWithFile(clip("r.mp4", turned)));
  // Finds the turn from the pixels alone, by looking for the marker near each corner. No match
  // gives -1, which equals none of the expected corners.
  auto markerCorner = [](const Bitmap& b) {
    // Which corner holds the white marker: 0 top left, 1 top right, 2 bottom left, 3 bottom right.
    const int xs[2] = {8, b.width() - 9}, ys[2] = {8, b.height() - 9};
    for (int c = 0; c < 4; ++c)
      if (b.pixelAt(xs[c % 2], ys[c / 2]).r > 230 && b.pixelAt(xs[c % 2], ys[c / 2]).b > 230) return c;
    return -1;
  };
  // Taken before the transform is switched on: the picture comes as stored, with the marker where
  // the encoder put it. The later calls on the same generator show that the setting takes effect
  // from the next frame asked for.
  auto raw = generator->copyCGImageAtTime_actualTime_error(MediaTime::make(1, 2));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.value()->width(), 352);
  EXPECT_EQ(markerCorner(*raw.value()), 0);
  generator->setAppliesPreferredTrackTransform(true);
  auto upright = generator->copyCGImageAtTime_actualTime_error(MediaTime::make(1, 2));
  ASSERT_TRUE(upright.ok());
  EXPECT_EQ(upright.value()->width(), 288);
  EXPECT_EQ(upright.value()->height(), 352);
  EXPECT_EQ(markerCorner(*upright.value()), 1);  // a quarter turn clockwise
  // Half a second is 12.5 frames in, so frame 12 is on screen. The number is read from the picture
  // as stored, not from the turned one.
  EXPECT_EQ(codedFrameIndex(*raw.value()), 12);
  // The limit applies to the picture after its turn and keeps its shape: 288 × 352 into 200 × 200
  // scales by 200 / 352, giving a height of 200 and a width of 163.6. The tolerance of one pixel
  // leaves the rounding open.
  generator->setMaximumSize(Size{200, 200});
  auto small = generator->copyCGImageAtTime_actualTime_error(MediaTime::make(1, 2));
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small.value()->height(), 200);
  EXPECT_NEAR(small.value()->width(), 200 * 288 / 352.0, 1);
}

// --- Export.

TEST_F(FileMedia, LowQualityExportIsASmallerNetworkReadyMP4WithBothTracks) {
  ClipOptions busy;
  // A busy picture makes the source large, which gives the low quality preset something to save
  // when the sizes are compared below.
  busy.picture = ClipOptions::Picture::Busy;
  busy.seconds = 3;
  auto in = clip("busy.mp4", busy);
  auto out = dir / "low.mp4";
  EXPECT_EQ(AssetExportSession::exportPresetsCompatibleWithAsset(Asset::assetWithFile(in)),
            AssetExportSession::allExportPresets());
  auto session = exportTo(in, out);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status(), AssetExportSessionStatus::Unknown);
  Completion completion;
  ASSERT_TRUE(runExport(session, completion));
  ASSERT_EQ(session->status(), AssetExportSessionStatus::Completed) << session->error()->description;
  EXPECT_FALSE(completion.onMainThread);
  EXPECT_LT(std::filesystem::file_size(out), std::filesystem::file_size(in) / 2);
  // With the index (moov) ahead of the media data (mdat), a player can start while the rest of the
  // file is still arriving. This is what the network flag of exportTo() asks for.
  EXPECT_TRUE(brivan::testing::moovBeforeMdat(out));
  auto exported = Asset::assetWithFile(out);
  ASSERT_TRUE(exported->isReadable());
  EXPECT_NEAR(exported->duration().seconds(), 3.0, 0.2);
  ASSERT_EQ(exported->tracksWithMediaType(kMediaTypeVideo).size(), 1u);
  EXPECT_EQ(exported->tracksWithMediaType(kMediaTypeVideo)[0]->naturalSize(), (Size{352, 288}));
  EXPECT_EQ(exported->tracksWithMediaType(kMediaTypeVideo)[0]->codec(), "video/x-h264");
  ASSERT_EQ(exported->tracksWithMediaType(kMediaTypeAudio).size(), 1u);
  // Codec names have the form of GStreamer media types, in which AAC sound too is "audio/mpeg".
  EXPECT_EQ(exported->tracksWithMediaType(kMediaTypeAudio)[0]->codec(), "audio/mpeg");
  // Only the finished file is left in the folder.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  // The source and the export. A temporary file left beside them would make it three.
  EXPECT_EQ(files, 2);
  struct stat st {};
  // The mask drops the file type bits, leaving the permissions to compare.
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the export is readable by its user alone";

  // Not optimised for the network, the index follows the media data; a rotated source is turned.
  ClipOptions turned;
  // The source carries its turn as a track transform over 352 × 288 pixels. The export must turn
  // the pixels themselves, so the result measures 288 × 352 and its transform is the identity;
  // keeping both would turn the picture twice.
  turned.rotation = 270;
  turned.seconds = 1;
  auto plain = exportTo(clip("turned.mp4", turned), dir / "plain.mp4", false, kAssetExportPresetMediumQuality);
  Completion second;
  ASSERT_TRUE(runExport(plain, second));
  ASSERT_EQ(plain->status(), AssetExportSessionStatus::Completed);
  EXPECT_FALSE(brivan::testing::moovBeforeMdat(dir / "plain.mp4"));
  auto upright = Asset::assetWithFile(dir / "plain.mp4")->tracksWithMediaType(kMediaTypeVideo).at(0);
  EXPECT_EQ(upright->naturalSize(), (Size{288, 352}));
  EXPECT_TRUE(upright->preferredTransform().isIdentity());
}

TEST_F(FileMedia, ExportRefusesUnknownPresetsExistingOutputsAndBadInputs) {
  auto good = clip("good.mp4", {});
  // An unknown preset is refused when the session is created. The cases below are found only when
  // the export runs, and reach the caller through the completion handler, the status and the
  // error.
  auto unknown = AssetExportSession::exportSessionWithAsset_presetName(Asset::assetWithFile(good), "AVAssetExportPresetTiny");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, kAVErrorUnknownPreset);

  std::ofstream(dir / "taken.mp4") << "keep me";
  std::ofstream(dir / "empty.mp4").close();
  struct Case { std::string name; std::filesystem::path in, out; long code; };
  const Case cases[] = {
      {"existing output", good, dir / "taken.mp4", kAVErrorFileAlreadyExists},
      {"missing input", dir / "absent.mp4", dir / "o1.mp4", kAVErrorFileNotFound},
      {"empty input", dir / "empty.mp4", dir / "o2.mp4", kAVErrorFileFormatNotRecognized},
      {"corrupt input", corrupt("noise.mp4"), dir / "o3.mp4", kAVErrorFileFormatNotRecognized},
      {"no output folder", good, dir / "nowhere" / "o4.mp4", kAVErrorExportFailed},
  };
  for (const auto& c : cases) {
    auto session = exportTo(c.in, c.out);
    Completion completion;
    ASSERT_TRUE(runExport(session, completion)) << c.name;
    EXPECT_EQ(session->status(), AssetExportSessionStatus::Failed) << c.name;
    ASSERT_TRUE(session->error()) << c.name;
    EXPECT_EQ(session->error()->code, c.code) << c.name << ": " << session->error()->description;
    // The existing output is left out because its file is meant to remain; its contents are
    // checked after the loop. Each other failure must leave nothing at the output path.
    if (c.code != kAVErrorFileAlreadyExists) {
      EXPECT_FALSE(std::filesystem::exists(c.out)) << c.name;
    }
  }
  std::ifstream kept(dir / "taken.mp4");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
  // No output URL or another file type.
  auto bare = AssetExportSession::exportSessionWithAsset_presetName(Asset::assetWithFile(good), kAssetExportPresetLowQuality).value();
  Completion c1;
  ASSERT_TRUE(runExport(bare, c1));
  EXPECT_EQ(bare->status(), AssetExportSessionStatus::Failed);
  auto mov = exportTo(good, dir / "o5.mov");
  // Replaces the MPEG-4 type that exportTo() set, before the export starts.
  mov->setOutputFileType(std::string("com.apple.quicktime-movie"));
  Completion c2;
  ASSERT_TRUE(runExport(mov, c2));
  EXPECT_EQ(mov->status(), AssetExportSessionStatus::Failed);
}

// Covers a cancel during the export and one before it. In both, the handler is still called, so a
// caller waiting on it is released.
TEST_F(FileMedia, CancelledExportEndsCancelledAndLeavesNoFile) {
  ClipOptions busy;
  busy.picture = ClipOptions::Picture::Busy;
  busy.seconds = 3;
  auto in = clip("busy.mp4", busy);
  auto session = exportTo(in, dir / "never.mp4");
  Completion completion;
  session->exportAsynchronouslyWithCompletionHandler([&completion] { completion(); });
  // Cancelled while it transcodes (a fixed pause could outlast the whole export on a busy machine).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every millisecond for the start of the transcoding. The deadline keeps a session that
  // never gets there from looping for ever.
  while (session->status() != AssetExportSessionStatus::Exporting && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  session->cancelExport();
  // Tells a machine that finished the export before the cancel from a cancel that was ignored: the
  // first stops the test here with its own message.
  ASSERT_NE(session->status(), AssetExportSessionStatus::Completed) << "the export ended before the cancel";
  ASSERT_TRUE(completion.wait(30));
  EXPECT_EQ(session->status(), AssetExportSessionStatus::Cancelled);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);  // the source only: no output, no partial file
  // A session cancelled before it starts never runs.
  auto early = exportTo(in, dir / "early.mp4");
  // The cancel has to be remembered by a session that has not started, so that the later start
  // ends at once as Cancelled and creates no file.
  early->cancelExport();
  Completion c2;
  ASSERT_TRUE(runExport(early, c2));
  EXPECT_EQ(early->status(), AssetExportSessionStatus::Cancelled);
  EXPECT_FALSE(std::filesystem::exists(dir / "early.mp4"));
}

// A cancel that comes while the export is still running is final, however close to its end: the
// export ends cancelled and leaves no file. The moment of the cancel is searched for around the end of
// the export (later after a cancelled run, earlier after a completed one), so that many cancels land in
// the last milliseconds, while the muxer's file is being closed and moved into place.
TEST_F(FileMedia, ACancelJustBeforeTheEndIsFinal) {
  ClipOptions small;
  // Half a second of video keeps each of the forty exports short.
  small.seconds = 0.5;
  auto in = clip("small.mp4", small);
  using Clock = std::chrono::steady_clock;
  double at = 0.0;  // seconds after the start at which the next run is cancelled
  {
    // One full export is timed to give the search its starting point. Its output stays in the
    // folder and is included in the count at the end.
    auto session = exportTo(in, dir / "timed.mp4");
    Completion completion;
    const auto start = Clock::now();
    ASSERT_TRUE(runExport(session, completion));
    ASSERT_EQ(session->status(), AssetExportSessionStatus::Completed);
    at = std::chrono::duration<double>(Clock::now() - start).count();
  }
  int cancelled = 0, completed = 0;
  // The search moves by an eighth of the measured time at first, and the step then shrinks by a
  // fifth each run. For an export of 400 ms the steps are 50, 40, 32 ms and so on; after 21 runs
  // the floor of 0.5 ms is reached, which leaves 19 runs to probe closely around the end.
  double step = at / 8;
  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE(run);
    const auto out = dir / ("run-" + std::to_string(run) + ".mp4");
    auto session = exportTo(in, out);
    Completion completion;
    session->exportAsynchronouslyWithCompletionHandler([&completion] { completion(); });
    std::this_thread::sleep_for(std::chrono::duration<double>(at));
    session->cancelExport();
    // Read straight after the cancel, this decides which outcome is right. Completed means the
    // export had already won and its file must stay. Anything else means the cancel came in time,
    // and the status read after the handler may then only be Cancelled.
    const auto statusAtCancel = session->status();
    ASSERT_TRUE(completion.wait(30));
    const auto status = session->status();
    if (statusAtCancel == AssetExportSessionStatus::Completed) {
      EXPECT_TRUE(std::filesystem::exists(out));
      ++completed;
      // The cancel came too late, so the next run cancels earlier; the other branch moves it
      // later. The moment therefore swings around the end of the export.
      at -= step;
    } else {
      EXPECT_EQ(status, AssetExportSessionStatus::Cancelled) << "cancelled while " << int(statusAtCancel);
      EXPECT_FALSE(std::filesystem::exists(out));
      ASSERT_TRUE(session->error());
      EXPECT_EQ(session->error()->code, kAVErrorExportCancelled);
      ++cancelled;
      at += step;
    }
    // The floor keeps the search moving, so it can follow an end that shifts a little from run to
    // run.
    step = std::max(step * 0.8, 0.0005);
    std::error_code ignored;
    // Clears a completed run's output so that the final count sees only leftovers. After a
    // cancelled run there is nothing to remove, and the error_code form does not throw.
    std::filesystem::remove(out, ignored);
  }
  // The split between the two outcomes depends on the machine's timing, so it is printed and not
  // checked.
  std::printf("[ figures  ] cancels around the export's end: %d before it (cancelled), %d after it (completed)\n",
              cancelled, completed);
  // Only the source is left, and no partial file.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 2);  // the source and the timed run's output
}

// --- Prompt playback.

std::filesystem::path makeTone(const std::filesystem::path& path, double seconds) {
  // Repeated gst_init calls do nothing, so each use of this helper may make one.
  gst_init(nullptr, nullptr);
  // Each buffer holds 441 samples, 10 ms at 44100 Hz, so the length is set in hundredths of a
  // second: 0.4 s gives 40 buffers. A finer fraction is cut off by the cast.
  std::string d = "audiotestsrc num-buffers=" + std::to_string(static_cast<int>(seconds * 100)) +
                  " samplesperbuffer=441 ! audio/x-raw,rate=44100,channels=1 ! wavenc ! filesink location=" + path.string();
  GstElement* p = gst_parse_launch(d.c_str(), nullptr);
  gst_element_set_state(p, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(p);
  // Waits for the end of the stream because wavenc writes the final lengths into the header only
  // then; stopping sooner could leave a file with a wrong duration. An error also ends the wait,
  // and the path is returned either way, so trouble shows when the caller loads the file.
  if (GstMessage* m = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)))
    gst_message_unref(m);
  gst_object_unref(bus);
  // GStreamer requires an element to be back in the NULL state before its last reference is
  // dropped.
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  return path;
}

// Notes each end the player reports. The fields need no lock as long as the call arrives on the
// main thread, which the test pumps and which `onMain` confirms.
struct EndRecorder : AudioPlayerDelegate {
  int ends = 0;
  bool lastFlag = false;
  bool onMain = false;
  void audioPlayerDidFinishPlaying_successfully(AudioPlayer&, bool flag) override {
    ++ends;
    lastFlag = flag;
    onMain = RunLoop::isMainThread();
  }
};

TEST_F(FileMedia, PromptPlaysToItsEndInRealTimeAndTellsTheDelegate) {
  auto tone = makeTone(dir / "tone.wav", 0.4);
  auto made = AudioPlayer::createWithContentsOfFile(tone);
  ASSERT_TRUE(made.ok()) << made.error().description;
  auto player = made.value();
  EXPECT_NEAR(player->duration(), 0.4, 0.02);
  auto delegate = std::make_shared<EndRecorder>();
  player->setDelegate(delegate);
  // The recorded events belong to the class and not to one player, so those of earlier tests are
  // dropped before this one is compared with an exact list.
  AudioPlayer::clearRecordedEvents();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(player->play());
  EXPECT_TRUE(player->isPlaying());
  // The delegate is told on the main thread, so the test has to pump the run loop here; a blocking
  // wait would hold back the very call it waits for.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return delegate->ends > 0; }, seconds(5)));
  // The silent output still takes the sound's time.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(350));
  EXPECT_TRUE(delegate->lastFlag);
  EXPECT_TRUE(delegate->onMain);
  EXPECT_FALSE(player->isPlaying());
  std::vector<std::string> seen;
  for (const auto& e : AudioPlayer::recordedEvents()) seen.push_back(e.action);
  EXPECT_EQ(seen, (std::vector<std::string>{"play", "end"}));
  // Played again from the start; stopped before the end: no end is told.
  ASSERT_TRUE(player->play());
  // A condition that stays false turns runUntil into a plain pump for the given time. The sound is
  // stopped after 0.1 s of its 0.4 s, and the 0.6 s that follow outlast the rest, so an end still
  // on its way would be counted.
  RunLoop::main().runUntil([] { return false; }, seconds(0.1));
  player->stop();
  RunLoop::main().runUntil([] { return false; }, seconds(0.6));
  EXPECT_EQ(delegate->ends, 1);
}

TEST_F(FileMedia, PromptThatCannotBeDecodedIsRefusedAtLoad) {
  // Only the first three letters of an ID3 tag: enough to look like an MP3 by its start, with no
  // sound behind it.
  std::ofstream(dir / "fake.mp3") << "ID3";
  std::ofstream(dir / "empty.mp3").close();
  for (auto name : {"fake.mp3", "empty.mp3", "absent.mp3"}) {
    auto made = AudioPlayer::createWithContentsOfFile(dir / name);
    EXPECT_FALSE(made.ok()) << name;
    // The error is read only when there is one; a player made against expectation has already
    // failed the test above.
    if (!made.ok()) {
      EXPECT_FALSE(made.error().description.empty());
    }
  }
  // A reload that fails keeps the sound the player had.
  auto player = AudioPlayer::createWithContentsOfFile(makeTone(dir / "t.wav", 0.2)).value();
  // The new file has to prove decodable before the old sound is given up. Both the file name and a
  // successful play() are checked, since the name alone could survive the loss of the sound.
  EXPECT_FALSE(player->loadContentsOfFile(dir / "fake.mp3").ok());
  EXPECT_EQ(player->file().filename(), "t.wav");
  EXPECT_TRUE(player->play());
}

// --- Movie player.

class MoviePlayerTest : public FileMedia {
 protected:
  void SetUp() override {
    // The base class goes first because it creates the folder the clips are written to. The
    // application is then reset before the new window is made, so nothing shown by an earlier test
    // is left under it.
    FileMedia::SetUp();
    Application::shared().resetForTesting();
    window = Window::create();
    window->makeKeyAndVisible();
    root = ViewController::create();
    window->setRootViewController(root);
  }
  void TearDown() override {
    // Pumped before the reset, so that work the test left queued on the main loop runs while the
    // window and its root still exist.
    RunLoop::main().runFor(seconds(1));
    Application::shared().resetForTesting();
  }
  std::shared_ptr<Window> window;
  std::shared_ptr<ViewController> root;
};

TEST_F(MoviePlayerTest, PlaysALocalMovieShowsItsFrameAndTellsTheEnd) {
  ClipOptions one;
  one.seconds = 1;
  auto url = Url::parse(fileURLStringForPath(clip("one.mp4", one)));
  auto player = MoviePlayerViewController::createWithContentURL(url);
  std::vector<int> reasons;
  auto observation = NotificationCenter::defaultCenter().addObserver(
      kMoviePlayerPlaybackDidFinishNotification, [&](const Notification& n) {
        // The fallback of -1 makes a notification without a reason show up in the comparison below
        // instead of passing for a real one.
        reasons.push_back(n.userInfo.value(kMoviePlayerPlaybackDidFinishReasonUserInfoKey, -1));
      });
  root->presentViewController_animated_completion(player, false);
  // Checked with no pump in between: presenting the player is what starts it, and its state must
  // say so at once although no frame has been decoded yet.
  EXPECT_EQ(player->playbackState(), MoviePlaybackState::Playing);  // autoplay
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return player->currentFrame() != nullptr; }, seconds(5)));
  EXPECT_FALSE(player->doneButton()->isHidden());
  // The screen shows the frame, fitted across the width and centred: its ground below the middle.
  auto shot = renderView(window, 1);
  ASSERT_TRUE(shot);
  // Works out where the picture lies. For a shot of 704 × 1200 pixels the scale is 2, the picture
  // is 576 high and `top` is 312; row 250 of the clip is then sampled at y = 812, and the black
  // bar above at y = 156. The screen must be taller in shape than the clip for there to be a bar.
  const double scale = shot->pixelWidth() / 352.0, top = (shot->pixelHeight() - 288 * scale) / 2;
  const auto px = shot->bitmap()->pixelAt(shot->pixelWidth() / 2, static_cast<int>(top + 250 * scale));
  // The tolerance of 16 leaves room for what lossy coding and the colour conversion do to the
  // clip's ground colour.
  EXPECT_NEAR(px.r, 160, 16);
  EXPECT_NEAR(px.g, 80, 16);
  EXPECT_EQ(shot->bitmap()->pixelAt(shot->pixelWidth() / 2, static_cast<int>(top / 2)).r, 0);  // black around it
  ASSERT_TRUE(renderViewToPNG(window, dir / "movie.png", 1).ok());
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return !reasons.empty(); }, seconds(5)));
  // Comparing the whole list also shows that the end was told exactly once up to this point.
  EXPECT_EQ(reasons, (std::vector<int>{static_cast<int>(MovieFinishReason::PlaybackEnded)}));
  EXPECT_EQ(player->playbackState(), MoviePlaybackState::Stopped);
  // One second holds frames 0 to 24. The limit of 20 accepts a player that drops a few at the end
  // but not one that falls back to the start or clears the picture.
  EXPECT_GE(codedFrameIndex(*player->currentFrame()->bitmap()), 20);  // the last frames stay on screen
}

TEST_F(MoviePlayerTest, DoneDismissesAndABadAddressFinishesWithAnError) {
  auto url = Url::parse(fileURLStringForPath(clip("two.mp4", {})));
  auto player = MoviePlayerViewController::createWithContentURL(url);
  std::optional<MovieFinishReason> reason;
  player->setPlaybackDidFinishHandler([&](MovieFinishReason r, std::optional<Error>) { reason = r; });
  root->presentViewController_animated_completion(player, false);
  // The tap waits for the first frame, so that Done interrupts a movie that is really playing.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return player->currentFrame() != nullptr; }, seconds(5)));
  platform::testing::ScriptedUser user;
  ASSERT_TRUE(user.tap(player->doneButton()));
  // Gives the dismissal time to finish before the presented controller is looked up.
  RunLoop::main().runFor(seconds(0.5));
  EXPECT_EQ(reason, MovieFinishReason::UserExited);
  EXPECT_FALSE(root->presentedViewController());
  EXPECT_EQ(player->playbackState(), MoviePlaybackState::Stopped);

  auto broken = MoviePlayerViewController::createWithContentURL(Url::parse(fileURLStringForPath(corrupt("bad.mp4"))));
  std::optional<Error> error;
  broken->setPlaybackDidFinishHandler([&](MovieFinishReason r, std::optional<Error> e) {
    // `reason` still holds UserExited from the first player, so PlaybackError below can only come
    // from this one.
    reason = r;
    error = std::move(e);
  });
  root->presentViewController_animated_completion(broken, false);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return error.has_value(); }, seconds(5)));
  EXPECT_EQ(reason, MovieFinishReason::PlaybackError);
  EXPECT_FALSE(error->description.empty());
}

TEST_F(MoviePlayerTest, PlaysOverHttpsWithTheKitsAnchorsAndRefusesAnUntrustedServer) {
  ClipOptions one;
  one.seconds = 1;
  // Declared before the server: its handler reads these bytes by reference on each request, so
  // they must still be there when the server is destroyed.
  const auto bytes = nettest::readFile(clip("web.mp4", one).string());
  nettest::TlsTestServer server("server", nullptr);
  server.server().Get("/v.mp4", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(bytes.begin(), bytes.end()), "video/mp4");
  });
  ASSERT_TRUE(server.start());
  struct Case { bool trusted; MovieFinishReason reason; };
  // The untrusted case has to come first, because the anchors set for the second stay in the
  // shared settings until the reset at the end.
  for (const Case c : {Case{false, MovieFinishReason::PlaybackError}, Case{true, MovieFinishReason::PlaybackEnded}}) {
    if (c.trusted) Settings::shared().set(settings::kExtraTrustAnchors, nettest::pki("ca.pem"));
    auto player = MoviePlayerViewController::createWithContentURL(Url::parse(server.url("/v.mp4")));
    std::optional<MovieFinishReason> reason;
    player->setPlaybackDidFinishHandler([&](MovieFinishReason r, std::optional<Error>) { reason = r; });
    root->presentViewController_animated_completion(player, false);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return reason.has_value(); }, seconds(10))) << c.trusted;
    EXPECT_EQ(reason, c.reason) << c.trusted;
    // Beyond the finish reason, no frame of the refused server's movie may have been taken over,
    // while the trusted one must leave a frame.
    EXPECT_EQ(player->currentFrame() != nullptr, c.trusted);
    // Each player is taken down before the next is presented on the same root.
    player->dismissViewControllerAnimated_completion(false);
  }
  // The kit's anchors never pass through a file in the shared temporary folder, where another
  // user could have planted their own at the name the player would read.
  const auto trustFile = std::filesystem::path(g_get_tmp_dir()) / ("brivan-movie-anchors-" + std::to_string(getpid()) + ".pem");
  EXPECT_FALSE(std::filesystem::exists(trustFile)) << trustFile;
  std::error_code ignored;
  // Runs after a failed check as well, so a file found here does not affect a later run.
  std::filesystem::remove(trustFile, ignored);
  // The settings are shared by the whole process; without this, later tests would go on trusting
  // the test server's authority.
  Settings::shared().reset(settings::kExtraTrustAnchors);
}

// --- Videos from outside.

// The player's end, waited for with a deadline.
struct PlayerEnd {
  std::optional<MovieFinishReason> reason;
  std::optional<Error> error;
  void attach(const std::shared_ptr<MoviePlayerViewController>& player) {
    player->setPlaybackDidFinishHandler([this](MovieFinishReason r, std::optional<Error> e) {
      reason = r;
      error = std::move(e);
    });
  }
};

// A video larger than a phone records, or of a far higher pixel rate, is refused by the asset, the
// image generator, the export and the player before a frame is decoded; a phone's portrait full-HD
// recording is not.
TEST_F(MoviePlayerTest, VideosBeyondAPhonesSizeOrRateAreRefusedBeforeTheirFirstFrame) {
  using brivan::testing::PlainCodec;
  struct Case { const char* name; int width, height, fps, frames; PlainCodec codec; bool refused; };
  // Each clip tests a limit of its own. A 2560 × 1440 picture has 3.7 million pixels against 2.1
  // million for the accepted 1080 × 1920. The 1280 × 720 clip is smaller than that, but at 240
  // frames a second it needs 221 million pixels a second against 62 million. The Motion JPEG clip
  // shows that the limit does not hang on the codec or container.
  for (const Case c : {Case{"wide.mp4", 2560, 1440, 25, 10, PlainCodec::H264, true},
                       Case{"fast.mp4", 1280, 720, 240, 24, PlainCodec::H264, true},
                       Case{"wide-mjpeg.mov", 2560, 1440, 25, 4, PlainCodec::MotionJPEG, true},
                       Case{"portrait.mp4", 1080, 1920, 30, 6, PlainCodec::H264, false}}) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    ASSERT_EQ(makePlainClip(path, c.width, c.height, c.fps, c.frames, "I420", c.codec), "");
    auto asset = Asset::assetWithFile(path);
    EXPECT_EQ(asset->isReadable(), !c.refused);
    // The accepted clip stops here. Its height of 1920 shows that a portrait picture is not
    // refused for being taller than a landscape one.
    if (!c.refused) {
      EXPECT_EQ(asset->tracksWithMediaType(kMediaTypeVideo).front()->naturalSize().height, 1920);
      continue;
    }
    ASSERT_TRUE(asset->loadError());
    // The wording is checked, not just the failure: a clip refused for another reason, such as a
    // missing decoder, would otherwise pass as well.
    EXPECT_NE(asset->loadError()->description.find("larger than this device plays"), std::string::npos)
        << asset->loadError()->description;
    auto generator = AssetImageGenerator::assetImageGeneratorWithAsset(asset);
    EXPECT_FALSE(generator->copyCGImageAtTime_actualTime_error(MediaTime::make(0, 1), nullptr).ok());
    auto session = exportTo(path, dir / (std::string("out-") + c.name));
    ASSERT_TRUE(session);
    Completion completion;
    ASSERT_TRUE(runExport(session, completion));
    EXPECT_EQ(session->status(), AssetExportSessionStatus::Failed);
    EXPECT_FALSE(std::filesystem::exists(dir / (std::string("out-") + c.name)));

    auto player = MoviePlayerViewController::createWithContentURL(Url::parse(fileURLStringForPath(path)));
    PlayerEnd end;
    end.attach(player);
    root->presentViewController_animated_completion(player, false);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return end.reason.has_value(); }, seconds(10)));
    EXPECT_EQ(end.reason, MovieFinishReason::PlaybackError);
    EXPECT_NE(end.error->description.find("larger than this device plays"), std::string::npos) << end.error->description;
    EXPECT_FALSE(player->currentFrame());
    // The refusal must be shown to the user and not only handed to the handler.
    EXPECT_FALSE(player->errorLabel()->isHidden());
    // The screen stays usable: "完成" takes it away.
    platform::testing::ScriptedUser user;
    ASSERT_TRUE(user.tap(player->doneButton()));
    RunLoop::main().runFor(seconds(0.5));
    EXPECT_FALSE(root->presentedViewController());
  }
}

// A 231 KB movie of 8192 × 8192 in H.264 4:4:4 from a hostile service, read back as the liveness
// screen reads its recording (asset, ten frames, export) and played from a file and over https: the
// host stays small and its main thread free.
TEST_F(MoviePlayerTest, AHugeMovieCostsTheHostLittleMemoryAndNoMainThreadTime) {
  const auto path = dir / "huge.mp4";
  // Decoded at 8 bits a sample, one such 4:4:4 frame takes 8192 × 8192 × 3 bytes, 192 MiB, so
  // decoding even a few would show clearly in the peak measured below.
  ASSERT_EQ(makePlainClip(path, 8192, 8192, 1, 2, "Y444"), "");
  const auto bytes = nettest::readFile(path.string());
  // Guards the premise of the test: the file must stay small while its picture is huge, or a limit
  // on the file's size could explain the refusal.
  ASSERT_LT(bytes.size(), 400'000u);
  nettest::TlsTestServer server("server", nullptr);
  server.server().Get("/huge.mp4", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(bytes.begin(), bytes.end()), "video/mp4");
  });
  ASSERT_TRUE(server.start());
  Settings::shared().set(settings::kExtraTrustAnchors, nettest::pki("ca.pem"));

  // VmHWM is the kernel's record of the highest resident size. It is reset after the clip has been
  // made and read, so that encoding it and the tests before do not count towards the peak.
  ASSERT_TRUE(brivan::testing::resetPeakResident());
  const double before = brivan::testing::statusMiB("VmHWM");
  brivan::testing::ResidentWatchdog watchdog(1024);

  // The read-back waits here, on the test's thread, as the liveness screen's decision does.
  auto asset = Asset::assetWithFile(path);
  EXPECT_FALSE(asset->isReadable());
  auto generator = AssetImageGenerator::assetImageGeneratorWithAsset(asset);
  generator->setAppliesPreferredTrackTransform(true);
  // The same ten times as in the frame test above. Each request must fail by itself, since a
  // caller may go on asking after the first refusal.
  for (int k = 0; k < 10; ++k)
    EXPECT_FALSE(generator->copyCGImageAtTime_actualTime_error(MediaTime::make(25 * k, 13), nullptr).ok());
  auto session = exportTo(path, dir / "out.mp4");
  ASSERT_TRUE(session);
  Completion completion;
  ASSERT_TRUE(runExport(session, completion));
  EXPECT_EQ(session->status(), AssetExportSessionStatus::Failed);

  // Measuring starts only after the read-back, which blocks this thread on purpose and would
  // otherwise count as a held main thread.
  brivan::testing::MainThreadLatency latency;
  // The same movie by two routes: the local one can be judged from the file, the other only once
  // its data comes over the network. Both must end in the same error.
  for (const std::string& address : {fileURLStringForPath(path), server.url("/huge.mp4")}) {
    auto player = MoviePlayerViewController::createWithContentURL(Url::parse(address));
    PlayerEnd end;
    end.attach(player);
    root->presentViewController_animated_completion(player, false);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return end.reason.has_value(); }, seconds(20))) << address;
    EXPECT_EQ(end.reason, MovieFinishReason::PlaybackError) << address;
    EXPECT_FALSE(player->currentFrame()) << address;
    player->dismissViewControllerAnimated_completion(false);
    // Pumped while the latency is still being measured, so that the work of taking the player down
    // counts too.
    RunLoop::main().runFor(seconds(0.3));
  }
  // Stopped before its result is read, so that the printed and the checked figures are the same.
  latency.stop();
  const double peak = brivan::testing::statusMiB("VmHWM");
  std::printf("resident before %.0f MiB, peak %.0f MiB; longest main-thread wait %.1f ms\n", before, peak,
              latency.longestMilliseconds());
  EXPECT_LT(brivan::testing::residentAgainstBudget(before, peak), 300);
  EXPECT_LT(latency.longestMilliseconds(), 100);
  Settings::shared().reset(settings::kExtraTrustAnchors);
}

// Addresses the player never plays: a FIFO (whose open() would wait for a writer), another
// machine's file, plain http, https that redirects to plain http, and a movie longer than the answer
// cap. Each ends with the player's
// error, nothing is shown, and the main thread is never held up.
TEST_F(MoviePlayerTest, UnsafeAddressesEndWithAnErrorAndNeverHoldTheMainThread) {
  ClipOptions one;
  one.seconds = 1;
  const auto bytes = nettest::readFile(clip("web.mp4", one).string());
  const auto fifo = dir / "movie.fifo";
  // A FIFO has a path like any file, but opening it for reading blocks until someone opens it for
  // writing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  httplib::Server plain;
  plain.Get("/v.mp4", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(bytes.begin(), bytes.end()), "video/mp4");
  });
  // The system picks a free port, so that runs side by side do not collide. The port must be known
  // before the redirect's target can be built.
  const int plainPort = plain.bind_to_any_port("127.0.0.1");
  ASSERT_GT(plainPort, 0);
  // listen_after_bind serves until stop() is called, so it needs a thread of its own.
  std::thread plainThread([&] { plain.listen_after_bind(); });
  const std::string plainURL = "http://127.0.0.1:" + std::to_string(plainPort) + "/v.mp4";
  nettest::TlsTestServer server("server", nullptr);
  // Starts on https with a trusted certificate, so the first request succeeds and it is the
  // redirect's target that has to be refused.
  server.server().Get("/down.mp4", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plainURL); });
  // A movie longer than the kit reads from the network (here, for the test, a short one with the cap
  // set below its size).
  server.server().Get("/long.mp4", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(bytes.begin(), bytes.end()), "video/mp4");
  });
  // Half the clip's size, so the answer for /long.mp4 exceeds the cap by a factor of two.
  Settings::shared().set(settings::kMaxAnswerBytes, std::to_string(bytes.size() / 2));
  ASSERT_TRUE(server.start());
  Settings::shared().set(settings::kExtraTrustAnchors, nettest::pki("ca.pem"));
  // Frees a main thread caught in the FIFO's open(), so that a fault fails the test instead of hanging it.
  std::atomic<bool> stop{false};
  // Idle for the first two seconds, then tries the FIFO every 20 ms. Waiting that long lets a
  // blocked main thread exceed the latency limit by far before it is freed, so the rescue cannot
  // hide the failure.
  std::thread writer([&] {
    const auto from = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (std::chrono::steady_clock::now() < from) continue;
      // With O_NONBLOCK the open fails at once while nobody has the FIFO open for reading, so this
      // thread does not get stuck itself. When it succeeds, the reader's own open() returns, and
      // the close leaves it an end of file.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  });

  brivan::testing::MainThreadLatency latency;
  for (const std::string& address : {fileURLStringForPath(fifo), std::string("file://files.example/movie.mp4"), plainURL,
                                     server.url("/down.mp4"), server.url("/long.mp4")}) {
    auto player = MoviePlayerViewController::createWithContentURL(Url::parse(address));
    PlayerEnd end;
    end.attach(player);
    root->presentViewController_animated_completion(player, false);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return end.reason.has_value(); }, seconds(10))) << address;
    EXPECT_EQ(end.reason, MovieFinishReason::PlaybackError) << address;
    // The frame is checked only after this pump, so that one arriving late, after the error was
    // told, is caught as well.
    RunLoop::main().runFor(seconds(0.3));
    EXPECT_FALSE(player->currentFrame()) << address;
    player->dismissViewControllerAnimated_completion(false);
  }
  RunLoop::main().runFor(seconds(0.2));
  latency.stop();
  std::printf("longest main-thread wait %.1f ms\n", latency.longestMilliseconds());
  EXPECT_LT(latency.longestMilliseconds(), 100);
  // Order matters: the flag ends the writer's loop and stop() ends the listening call, and only
  // then can the joins return. A std::thread destroyed without having been joined would end the
  // whole process.
  stop = true;
  writer.join();
  plain.stop();
  plainThread.join();
  Settings::shared().reset(settings::kExtraTrustAnchors);
  // A cap left at half a small clip's size would cut off the downloads of later tests in this
  // process.
  Settings::shared().reset(settings::kMaxAnswerBytes);
}

}  // namespace
