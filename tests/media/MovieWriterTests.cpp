/*
 * Feeds synthetic pictures and tones to MovieWriter and judges the resulting MP4 through
 * media_probe or the folder's contents. The cases that produce a movie append first, call finish,
 * and only then read the file back, so the expected numbers follow from what was pushed. The
 * others check that bad settings, late or wrongly sized frames, and recordings that fail or are
 * dropped are turned away without leaving files behind.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <thread>
#include <vector>

#include "MediaProbe.h"
#include "media/recording/MovieWriter.h"
#include "platform/testing/TestEnvironment.h"

using namespace platform;

namespace {

// An existing folder is accepted and not emptied, so each case needs a name of its own for
// entriesIn to count correctly.
std::filesystem::path freshFolder(const std::string& name) {
  auto folder = platform::testing::scratchDirectory() / name;
  std::filesystem::create_directories(folder);
  return folder;
}

std::shared_ptr<PixelBuffer> solidFrame(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  auto buffer = PixelBuffer::create(PixelBuffer::Format::BGRA32, w, h).value();
  for (int y = 0; y < h; ++y) {
    // Rows are reached through bytesPerRow because they may be longer than four bytes per pixel.
    std::uint8_t* row = buffer->mutableBaseAddress(0) + buffer->bytesPerRow(0) * std::size_t(y);
    for (int x = 0; x < w; ++x) row[4 * x] = b, row[4 * x + 1] = g, row[4 * x + 2] = r, row[4 * x + 3] = 255;
  }
  return buffer;
}

// A 440 Hz tone at `level` dBFS RMS, in microphone-sized chunks.
void pushTone(MovieWriter& writer, double seconds, double level, Duration offset = Duration(0)) {
  const int rate = 44100;
  // A sine's peak is √2 times its RMS: −12 dBFS gives 0.2512 × 1.4142 × 32767, about 11640. Levels
  // above roughly −3 would no longer fit 16 bits.
  const double amplitude = std::pow(10.0, level / 20.0) * std::sqrt(2.0) * 32767.0;
  std::vector<std::int16_t> chunk(1024);
  // Only whole chunks are pushed, so the tone can run slightly over: 2.9 s is 127,890 samples and
  // goes out as 125 chunks, 128,000 samples. The phase counts from the tone's start, which keeps
  // chunk borders free of clicks.
  for (std::size_t start = 0; start < std::size_t(seconds * rate); start += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); ++i)
      chunk[i] = std::int16_t(std::lround(amplitude * std::sin(2 * M_PI * 440.0 * double(start + i) / rate)));
    AudioChunk c;
    c.samples = chunk.data();
    c.frameCount = chunk.size();
    // Time comes from the sample index, so chunks follow each other without gaps, 1024 / 44100 or
    // about 23 ms apart. The parameter `seconds` hides the function of that name here, hence
    // Duration.
    c.sinceStart = Duration(double(start) / rate) + offset;
    // A failed ASSERT returns from this helper only; the test that called it goes on.
    ASSERT_TRUE(writer.appendAudioChunk(c).ok());
  }
}

// Counts everything directly inside the folder, so a leftover temporary file shows up as well as a
// movie.
std::size_t entriesIn(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// Channels follow BGRA order: 0 is blue, 1 green, 2 red. The frame must hold pixels, as their
// number is the divisor.
double meanChannel(const media_probe::Frame& f, int channel) {
  double sum = 0;
  for (std::size_t i = std::size_t(channel); i < f.bgra.size(); i += 4) sum += f.bgra[i];
  return sum / double(f.bgra.size() / 4);
}

}  // namespace

// Frames and sound pushed from two threads at once become an MP4 with H.264 main and AAC tracks whose
// pictures, timing and loudness are what was pushed.
TEST(MovieWriter, WritesBothTracksFromTwoThreads) {
  const auto folder = freshFolder("both");
  const auto path = folder / "movie.mp4";
  auto writer = MovieWriter::create(path, {352, 288, 25, MovieWriter::AudioFormat{44100, 1}}).value();
  const auto red = solidFrame(352, 288, 0, 0, 255), blue = solidFrame(352, 288, 255, 0, 0);
  std::thread video([&] {
    // Sixty frames at 25 per second last 2.4 s, and the picture turns from red to blue at frame
    // 30, 1.2 s in.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(writer->appendVideoFrame(i < 30 ? *red : *blue, seconds(i / 25.0)).ok());
  });
  // The microphone's clock runs ahead of the movie's start by 0.5 s; the early sound is trimmed.
  writer->setAudioTimeOffset(seconds(0.5));
  // The offset is set before this thread starts, so it holds for every chunk. Of the 2.9 s tone,
  // 0.5 s is trimmed, leaving the same 2.4 s as the pictures.
  std::thread audio([&] { pushTone(*writer, 2.9, -12, Duration(0)); });
  // Both threads use the writer by reference and must be done before finish closes the movie.
  video.join();
  audio.join();
  EXPECT_FALSE(std::filesystem::exists(path)) << "no finished file before finish()";
  ASSERT_TRUE(writer->finish(seconds(10)).ok());
  EXPECT_EQ(entriesIn(folder), 1u) << "only the movie is left";

  auto found = media_probe::discover(path);
  ASSERT_TRUE(found.error.empty()) << found.error;
  EXPECT_NEAR(found.durationSeconds, 2.4, 0.1);
  EXPECT_EQ(found.videoCodec.value_or(""), "video/x-h264");
  EXPECT_EQ(found.videoProfile, "main");
  EXPECT_EQ(found.width, 352);
  EXPECT_EQ(found.height, 288);
  EXPECT_EQ(found.audioCodec.value_or(""), "audio/mpeg");
  EXPECT_EQ(found.audioChannels, 1);

  auto frames = media_probe::decodeFrames(path);
  ASSERT_NEAR(double(frames.size()), 60, 1);
  for (const auto& f : frames) {
    // Frames within 0.05 s of the change at 1.2 s are not judged, which leaves room for small
    // timing shifts. The threshold of 200 instead of 255 allows for lossy coding.
    const bool early = f.time < 1.15, late = f.time > 1.25;
    if (early) {
      EXPECT_GT(meanChannel(f, 2), 200) << "red at " << f.time;
    } else if (late) {
      EXPECT_GT(meanChannel(f, 0), 200) << "blue at " << f.time;
    }
  }
  const auto levels = media_probe::windowLevels(media_probe::decodeSound(path, 44100), 44100, 0.1);
  ASSERT_GE(levels.size(), 20u);
  // Windows 2 to 19 cover 0.2 s to 2.0 s, away from both ends of the track. Each 0.1 s window
  // holds 44 full cycles of 440 Hz, so its RMS doesn't depend on the phase.
  for (std::size_t i = 2; i < 20; ++i) EXPECT_NEAR(levels[i], -12, 1.0) << "window " << i;
}

TEST(MovieWriter, WritesAVideoOnlyMovie) {
  const auto path = freshFolder("video-only") / "movie.mp4";
  auto writer = MovieWriter::create(path, {320, 240, 15, std::nullopt}).value();
  const auto grey = solidFrame(320, 240, 128, 128, 128);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(writer->appendVideoFrame(*grey, seconds(i / 15.0)).ok());
  AudioChunk chunk;
  EXPECT_FALSE(writer->appendAudioChunk(chunk).ok()) << "no sound track to take it";
  ASSERT_TRUE(writer->finish(seconds(10)).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits alone, without the file type; 0600 is read and write for
  // the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the movie is readable by its user alone";
  auto found = media_probe::discover(path);
  EXPECT_NEAR(found.durationSeconds, 2.0, 0.1);
  EXPECT_EQ(found.width, 320);
  EXPECT_FALSE(found.audioCodec.has_value());
}

TEST(MovieWriter, RefusesWhatItCannotWrite) {
  const auto folder = freshFolder("refused");
  // Each case spoils one setting and keeps the others valid, so a refusal can be put down to that
  // setting.
  struct Case {
    const char* what;
    std::filesystem::path path;
    MovieWriter::Settings settings;
  } cases[] = {
      {"odd width", folder / "a.mp4", {351, 288, 25, std::nullopt}},
      {"no frame rate", folder / "a.mp4", {352, 288, 0, std::nullopt}},
      {"three channels", folder / "a.mp4", {352, 288, 25, MovieWriter::AudioFormat{44100, 3}}},
      {"missing folder", folder / "nowhere" / "a.mp4", {352, 288, 25, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_FALSE(MovieWriter::create(c.path, c.settings).ok()) << c.what;
  // A "nowhere" folder created on the way would be counted here too.
  EXPECT_EQ(entriesIn(folder), 0u);
}

TEST(MovieWriter, FramesOfAnotherSizeOrOutOfOrderAreNotRecorded) {
  const auto path = freshFolder("order") / "movie.mp4";
  auto writer = MovieWriter::create(path, {176, 144, 10, std::nullopt}).value();
  EXPECT_FALSE(writer->appendVideoFrame(*solidFrame(352, 288, 0, 0, 0), seconds(0)).ok());
  const auto f = solidFrame(176, 144, 0, 255, 0);
  // Late frames are reported as ok yet left out of the movie, unlike the wrongly sized one above,
  // which is an error. After 0.2, neither 0.15 nor the second 0.2 moves time forward, so 0.0, 0.1,
  // 0.2 and 0.3 remain: four frames.
  for (double t : {0.0, 0.1, 0.2, 0.15, 0.2, 0.3}) ASSERT_TRUE(writer->appendVideoFrame(*f, seconds(t)).ok());
  ASSERT_TRUE(writer->finish(seconds(10)).ok());
  EXPECT_EQ(media_probe::decodeFrames(path).size(), 4u);
  EXPECT_FALSE(writer->appendVideoFrame(*f, seconds(1)).ok()) << "finished";
}

// A recording that fails or is dropped leaves nothing at its path (nor a temporary file).
TEST(MovieWriter, AFailedOrAbandonedRecordingLeavesNoFile) {
  const auto f = solidFrame(352, 288, 40, 80, 120);
  {  // the folder vanishes during the recording
    const auto folder = freshFolder("vanished");
    auto writer = MovieWriter::create(folder / "movie.mp4", {352, 288, 25, std::nullopt}).value();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(writer->appendVideoFrame(*f, seconds(i / 25.0)).ok());
    // The folder goes while the recording is still open, so finish has nowhere to leave the movie
    // and must report it.
    std::filesystem::remove_all(folder);
    auto finished = writer->finish(seconds(10));
    EXPECT_FALSE(finished.ok());
    EXPECT_FALSE(std::filesystem::exists(folder / "movie.mp4"));
  }
  {  // the disk is full: writes beyond a few kilobytes fail
    const auto folder = freshFolder("full");
    // Writing past the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error instead.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit is lowered, so the process may raise it again afterwards. It applies to
    // every file the process writes, not just the movie.
    small.rlim_cur = 8 * 1024;
    auto writer = MovieWriter::create(folder / "movie.mp4", {352, 288, 25, MovieWriter::AudioFormat{44100, 1}}).value();
    setrlimit(RLIMIT_FSIZE, &small);
    auto noise = solidFrame(352, 288, 0, 0, 0);
    for (int i = 0; i < 50; ++i) {
      // Varies the blue byte from pixel to pixel and frame to frame, so the video compresses
      // poorly and outgrows 8 KB. For k = 4 and i = 0, 31676 >> 3 is 3959, stored as 119. Append
      // results are ignored, since finish gives the verdict.
      for (std::size_t k = 0; k < std::size_t(352 * 288 * 4); k += 4) noise->mutableBaseAddress(0)[k] = std::uint8_t((k * 7919 + i * 31) >> 3);
      (void)writer->appendVideoFrame(*noise, seconds(i / 25.0));
    }
    auto finished = writer->finish(seconds(10));
    // The limit is restored before any assertion, because a failed ASSERT leaves the test at once
    // and would keep it in force for later tests.
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_FALSE(finished.ok());
    EXPECT_NE(finished.error().description.find("failed"), std::string::npos) << finished.error().description;
    EXPECT_EQ(entriesIn(folder), 0u);
  }
  {  // dropped without finishing, and finished without frames
    const auto folder = freshFolder("dropped");
    auto writer = MovieWriter::create(folder / "movie.mp4", {352, 288, 25, std::nullopt}).value();
    ASSERT_TRUE(writer->appendVideoFrame(*f, seconds(0)).ok());
    // Destroying the writer without finish must clear away what it had begun to write; the count
    // at the end covers this writer and the empty one.
    writer.reset();
    auto empty = MovieWriter::create(folder / "empty.mp4", {352, 288, 25, std::nullopt}).value();
    EXPECT_FALSE(empty->finish(seconds(5)).ok());
    EXPECT_EQ(entriesIn(folder), 0u);
  }
}
