/*
 * Records from a simulated or a system microphone into CAF files and checks the result through the
 * recorder's state, its delegate, its meters and independent readings of the file. A test usually
 * starts a tone of known level, starts a recorder, lets the main run loop turn for a while, notes
 * the time heard and only then stops, because stopping sets the time back to zero. The finished
 * file then goes to sox for its format and to a small CAF parser for its loudness. Microphone
 * state, settings, the umask and the file size limit belong to the whole process, so tests that
 * change them for a special case put them back for those that follow.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "PulseServer.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "platform/media/AudioInput.h"
#include "platform/media/AudioRecorder.h"
#include "platform/testing/SimulatedMicrophone.h"
#include "platform/testing/TestEnvironment.h"

using namespace platform;
using platform::testing::SimulatedMicrophone;
namespace as = platform::audio_settings;

namespace {

std::filesystem::path scratch(const std::string& name) { return platform::testing::scratchDirectory() / name; }

// A looped 440 Hz sine of amplitude 0.5 (RMS −9.03 dBFS, peak −6.02 dBFS) as the microphone's background.
void hearTone() {
  // The tone is generated once and reused by later calls: 43 buffers of 1024 samples make 44032
  // samples, about one second at 44100 Hz, which the looped playback extends to any length.
  const auto path = scratch("tone.wav");
  if (!std::filesystem::exists(path)) {
    const std::string command = "gst-launch-1.0 -q audiotestsrc wave=sine freq=440 volume=0.5 num-buffers=43 "
                                "samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=1 ! wavenc ! filesink location=" +
                                path.string() + " > /dev/null 2>&1";
    // A fatal assertion returns only from this helper, which is why it must be a void function;
    // the calling test carries on with the failure recorded.
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  ASSERT_TRUE(SimulatedMicrophone::setBackgroundFile(path, SimulatedMicrophone::Playback::Loop).ok());
}

// What sox (through libsndfile) reads in a file: "sox --i" facts and "stats" figures.
std::map<std::string, std::string> soxFacts(const std::filesystem::path& file) {
  // Facts that sox did not print are simply missing, and operator[] in the callers then yields an
  // empty string that fails their comparison.
  std::map<std::string, std::string> facts;
  auto run = [&](const std::string& command) {
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) return;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      std::string l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      // Only the first colon separates name from value, so a duration keeps its own colons.
      // "Sample Rate    : 8000" becomes the key "Sample Rate", its padding trimmed, with the value
      // "8000".
      auto colon = l.find(':');
      if (colon != std::string::npos) {
        auto key = l.substr(0, l.find_last_not_of(' ', colon - 1) + 1);
        // A line with nothing but spaces after the colon gives an empty value; without the npos
        // case substr would throw.
        auto value = l.substr(l.find_first_not_of(' ', colon + 1) == std::string::npos ? l.size() : l.find_first_not_of(' ', colon + 1));
        facts[key] = value;
      } else if (l.rfind("RMS lev dB", 0) == 0 || l.rfind("Pk lev dB", 0) == 0) {
        // The shorter label is nine characters long, so ten characters of its line include a
        // trailing space. The first letter therefore picks the key, and the last word on the line
        // is the value; where sox prints one column per channel, that is the last channel.
        const auto name = l.substr(0, 10);
        facts[name[0] == 'R' ? "RMS lev dB" : "Pk lev dB"] = l.substr(l.find_last_of(' ') + 1);
      }
    }
    pclose(p);
  };
  run("sox --i '" + file.string() + "' 2>/dev/null");
  // The stats effect reports on standard error, so that stream is joined to the pipe here, while
  // the "--i" call above discards it.
  run("sox '" + file.string() + "' -n stats 2>&1");
  return facts;
}

// Waits by turning the main run loop instead of sleeping, so work queued on that loop still runs.
// The limit of s + 5 seconds only matters if the loop fails to notice that the time is up.
void runFor(double s) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
  RunLoop::main().runUntil([&] { return std::chrono::steady_clock::now() >= until; }, seconds(s + 5));
}

// The RMS level (dBFS) of channel 0 of a CAF file, read chunk by chunk as the format describes it (sox
// rescales float files by their peak, so it cannot judge their level).
double cafLevel(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reads n bytes at an offset as a big-endian number, the byte order of CAF headers even when the
  // samples are little-endian. The bounds-checked at() throws if a header is cut short.
  auto be = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | d.at(at + std::size_t(i));
    return v;
  };
  // A result of 1 stands for an unreadable or empty file. It lies above full scale and far from
  // the −9.03 the tests expect, so their comparison fails without a separate error path.
  if (d.size() < 8 || std::string(d.begin(), d.begin() + 4) != "caff") return 1;
  std::uint32_t flags = 0, bytesPerFrame = 0, channels = 0, bits = 0;
  std::size_t dataAt = 0, dataEnd = 0;
  // The chunks follow an 8-byte file header, each with a 4-byte type and an 8-byte size that does
  // not count these 12 bytes. Unknown types are skipped by that size.
  for (std::size_t at = 8; at + 12 <= d.size();) {
    const std::string type(d.begin() + std::ptrdiff_t(at), d.begin() + std::ptrdiff_t(at + 4));
    const std::uint64_t size = be(at + 4, 8);
    const std::size_t body = at + 12;
    if (type == "desc") {
      flags = std::uint32_t(be(body + 12, 4));
      // This field is the number of bytes per packet; in linear PCM a packet holds one frame, so
      // it serves as the step from frame to frame. Stereo 16-bit sound gives 4.
      bytesPerFrame = std::uint32_t(be(body + 16, 4));
      channels = std::uint32_t(be(body + 24, 4));
      bits = std::uint32_t(be(body + 28, 4));
    } else if (type == "data") {
      dataAt = body + 4;  // after the edit count
      // A size with all bits set is CAF's −1, meaning the length was not filled in, and the data
      // then runs to the end of the file.
      dataEnd = size == ~std::uint64_t(0) ? d.size() : std::size_t(body + size);
      break;
    }
    at = body + std::size_t(size);
  }
  if (!dataAt || !bytesPerFrame || !channels) return 1;
  const bool isFloat = flags & 1, little = flags & 2;
  const std::size_t bytes = bits / 8;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t at = dataAt; at + bytesPerFrame <= dataEnd; at += bytesPerFrame, ++n) {
    std::uint64_t raw = 0;
    // Assembles the sample with its least significant byte lowest, whichever order the file uses.
    // Only the first sample of each frame is read, which is channel 0.
    for (std::size_t i = 0; i < bytes; ++i) raw |= std::uint64_t(d[at + (little ? i : bytes - 1 - i)]) << (8 * i);
    double v;
    if (isFloat && bits == 32) {
      float f;
      std::uint32_t r = std::uint32_t(raw);
      std::memcpy(&f, &r, 4);
      v = f;
    } else if (isFloat) {
      std::memcpy(&v, &raw, 8);
    } else {
      // Moves the sample's sign bit to the top and shifts back, which copies the sign into the
      // upper bits. The 8-bit value 0xC0 becomes −64, and divided by 128 it gives −0.5.
      const std::int64_t signedValue = std::int64_t(raw << (64 - bits)) >> (64 - bits);
      v = double(signedValue) / double(std::uint64_t(1) << (bits - 1));
    }
    sum += v * v;
  }
  // The mean of the squares gives the RMS: a sine of amplitude 0.5 has 0.5/√2 ≈ 0.354, and
  // 20·log10 of that is −9.03.
  return n ? 20 * std::log10(std::sqrt(sum / double(n))) : 1;
}

// Keeps every callback in order, so comparing `finished` with a whole vector checks both how often
// the recording ended and with which result.
struct Delegate : AudioRecorderDelegate {
  std::vector<bool> finished;
  std::vector<std::string> errors;
  void audioRecorderDidFinishRecording_successfully(AudioRecorder&, bool flag) override { finished.push_back(flag); }
  void audioRecorderEncodeErrorDidOccur_error(AudioRecorder&, const Error& e) override { errors.push_back(e.description); }
};

// A recorder at the liveness screen's settings (8 kHz, 8-bit float) with metering on, telling `delegate`.
std::shared_ptr<AudioRecorder> meteredRecorder(const std::filesystem::path& path, const std::shared_ptr<Delegate>& delegate) {
  auto recorder = AudioRecorder::initWithURL_settings_error(
                      path, {{as::kSampleRate, 8000}, {as::kLinearPCMBitDepth, 8}, {as::kLinearPCMIsFloat, true}})
                      .value();
  recorder->setDelegate(delegate);
  recorder->setMeteringEnabled(true);
  return recorder;
}

}  // namespace

// The liveness screen's settings (8 kHz mono, 8 bits, float) record a CAF file that another reader
// decodes at its format, length and loudness.
TEST(AudioRecorder, RecordsTheLivenessSettingsIntoACafFile) {
  hearTone();
  const auto path = scratch("yv_audioRecord.caf");
  auto recorder = AudioRecorder::initWithURL_settings_error(
                      Url::parse("file://" + path.string()).value(),
                      {{as::kFormatID, as::kFormatLinearPCM}, {as::kSampleRate, 8000.0}, {as::kNumberOfChannels, 1},
                       {as::kLinearPCMBitDepth, 8}, {as::kLinearPCMIsFloat, true}})
                      .value();
  auto delegate = std::make_shared<Delegate>();
  recorder->setDelegate(delegate);
  ASSERT_TRUE(recorder->record());
  EXPECT_TRUE(recorder->isRecording());
  runFor(1.0);
  // Read before stop(), which resets the time to zero; the size check below needs the length
  // actually heard, not the one second asked for.
  const double heard = recorder->currentTime().count();
  EXPECT_NEAR(heard, 1.0, 0.1);
  recorder->stop();
  EXPECT_FALSE(recorder->isRecording());
  // The run loop does not turn between stop() and this check, so the delegate has to be told
  // before stop() returns.
  EXPECT_EQ(delegate->finished, std::vector<bool>{true});

  auto facts = soxFacts(path);
  EXPECT_EQ(facts["Sample Rate"], "8000");
  EXPECT_EQ(facts["Channels"], "1");
  // With the float flag set, a depth of 8 bits is written as 32-bit samples, hence the 4 bytes per
  // sample in the size check.
  EXPECT_EQ(facts["Sample Encoding"], "32-bit Floating Point PCM");
  EXPECT_NEAR(cafLevel(path), -9.03, 0.3);
  const auto bytes = std::filesystem::file_size(path);
  // The 68 bytes are 8 of file header, 12 + 32 for the description chunk, and 12 + 4 for the data
  // chunk's header and edit count. One second heard gives 68 + 32000 bytes, and the tolerance of
  // 1920 bytes is 0.06 s of sound.
  EXPECT_NEAR(double(bytes), 68 + heard * 8000 * 4, 8000 * 4 * 0.06) << "header plus the samples heard";
  EXPECT_TRUE(recorder->deleteRecording());
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Each case names only some settings and so pins the defaults too: one channel and 16-bit signed
// integers where nothing else is asked for. Big-endian, stereo and 64-bit float cases also take
// the level reader through its different branches.
TEST(AudioRecorder, WritesEachLinearPCMLayout) {
  hearTone();
  struct Case {
    Json settings;
    const char* rate;
    const char* channels;
    const char* encoding;
  } cases[] = {
      {{{as::kSampleRate, 44100}, {as::kNumberOfChannels, 2}}, "44100", "2", "16-bit Signed Integer PCM"},
      {{{as::kSampleRate, 22050}, {as::kLinearPCMBitDepth, 24}, {as::kLinearPCMIsBigEndian, true}}, "22050", "1", "24-bit Signed Integer PCM"},
      {{{as::kSampleRate, 8000}, {as::kLinearPCMBitDepth, 8}}, "8000", "1", "8-bit Signed Integer PCM"},
      {{{as::kSampleRate, 16000}, {as::kLinearPCMBitDepth, 32}}, "16000", "1", "32-bit Signed Integer PCM"},
      {{{as::kSampleRate, 48000}, {as::kLinearPCMBitDepth, 64}, {as::kLinearPCMIsFloat, true}}, "48000", "1", "64-bit Floating Point PCM"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto path = scratch("layout" + std::to_string(n++) + ".caf");
    auto recorder = AudioRecorder::initWithURL_settings_error(path, c.settings).value();
    ASSERT_TRUE(recorder->record());
    runFor(0.3);
    recorder->stop();
    auto facts = soxFacts(path);
    EXPECT_EQ(facts["Sample Rate"], c.rate) << c.settings.dump();
    EXPECT_EQ(facts["Channels"], c.channels) << c.settings.dump();
    EXPECT_EQ(facts["Sample Encoding"], c.encoding) << c.settings.dump();
    EXPECT_NEAR(cafLevel(path), -9.03, 0.3) << c.settings.dump();
    // Integer files are judged by sox as well, a second opinion on the level. A missing figure is
    // read as 0, which misses −9.03 and fails the check, where std::stod would throw on an empty
    // string.
    if (!std::string(c.encoding).ends_with("Floating Point PCM")) {
      EXPECT_NEAR(std::stod(facts["RMS lev dB"].empty() ? "0" : facts["RMS lev dB"]), -9.03, 0.3) << c.settings.dump();
    }
  }
}

// The meters measure what the microphone hears: silence at −160, a tone and noise at their levels.
TEST(AudioRecorder, MetersReadTheLevelHeard) {
  auto recorder = AudioRecorder::initWithURL_settings_error(scratch("meters.caf"), {{as::kNumberOfChannels, 2}}).value();
  recorder->setMeteringEnabled(true);
  ASSERT_TRUE(recorder->record());
  // A tolerance of zero marks the case that must match exactly. Noise has no fixed peak, so it is
  // expected about 9 dB above its average, at −31 give or take 3.5.
  struct Case {
    const char* what;
    std::function<void()> hear;
    float average, peak, tolerance;
  } cases[] = {
      {"silence", [] { SimulatedMicrophone::setBackgroundSilence(); }, -160, -160, 0},
      {"tone", [] { hearTone(); }, -9.03f, -6.02f, 0.5f},
      {"noise at -40 dB", [] { SimulatedMicrophone::setBackgroundNoise(-40); }, -40, -40 + 9, 3.5f},
  };
  for (const auto& c : cases) {
    c.hear();
    // Gives the newly chosen sound time to replace the previous one in what the meters measure
    // before they are updated.
    runFor(0.2);
    recorder->updateMeters();
    for (int channel : {0, 1}) {
      if (c.tolerance > 0) {
        // The average is held to 0.5 dB in both audible cases; the case's own tolerance applies
        // only to the peak.
        EXPECT_NEAR(recorder->averagePowerForChannel(channel), c.average, 0.5) << c.what;
        EXPECT_NEAR(recorder->peakPowerForChannel(channel), c.peak, c.tolerance) << c.what;
      } else {
        EXPECT_EQ(recorder->averagePowerForChannel(channel), -160) << c.what;
        EXPECT_EQ(recorder->peakPowerForChannel(channel), -160) << c.what;
      }
    }
  }
  // The noise of the last case is still playing, so −160 here and with metering off below comes
  // from the recorder and not from a silent microphone.
  EXPECT_EQ(recorder->averagePowerForChannel(2), -160) << "no such channel";
  recorder->setMeteringEnabled(false);
  recorder->updateMeters();
  EXPECT_EQ(recorder->averagePowerForChannel(0), -160) << "metering off";
  // Metering is switched on again so that the last reading of −160 can only be due to the stop.
  recorder->setMeteringEnabled(true);
  recorder->stop();
  recorder->updateMeters();
  EXPECT_EQ(recorder->averagePowerForChannel(0), -160) << "stopped";
}

// Each case breaks one rule and leaves the rest at values accepted elsewhere: 64 bits are refused
// for integers though floats may have them, and 4 kHz is refused where 8 kHz works. Refusal comes
// when the recorder is made, before a file exists.
TEST(AudioRecorder, RefusesWhatItCannotWrite) {
  const auto caf = scratch("refused.caf");
  struct Case {
    const char* what;
    std::filesystem::path path;
    Json settings;
  } cases[] = {
      {"AAC", caf, {{as::kFormatID, as::kFormatMPEG4AAC}}},
      {"4 kHz", caf, {{as::kSampleRate, 4000}}},
      {"three channels", caf, {{as::kNumberOfChannels, 3}}},
      {"12 bits", caf, {{as::kLinearPCMBitDepth, 12}}},
      {"64-bit integers", caf, {{as::kLinearPCMBitDepth, 64}}},
      {"a WAV file", scratch("refused.wav"), Json::object()},
      {"settings that are a list", caf, Json::array({1, 2})},
  };
  for (const auto& c : cases) {
    auto made = AudioRecorder::initWithURL_settings_error(c.path, c.settings);
    EXPECT_FALSE(made.ok()) << c.what;
  }
  EXPECT_FALSE(AudioRecorder::initWithURL_settings_error(Url::parse("https://example.com/a.caf").value(), {}).ok());
  EXPECT_FALSE(std::filesystem::exists(caf));
}

TEST(AudioRecorder, PausesResumesAndDeletes) {
  hearTone();
  const auto path = scratch("paused.caf");
  auto recorder = AudioRecorder::initWithURL_settings_error(path, {{as::kSampleRate, 8000}}).value();
  // Preparing creates the file but does not start the recording.
  ASSERT_TRUE(recorder->prepareToRecord());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(recorder->isRecording());
  ASSERT_TRUE(recorder->record());
  runFor(0.4);
  recorder->pause();
  EXPECT_FALSE(recorder->isRecording());
  const double atPause = recorder->currentTime().count();
  runFor(0.4);
  // Exact equality is intended: the time must stand still during the pause, not merely advance
  // slowly.
  EXPECT_EQ(recorder->currentTime().count(), atPause) << "nothing heard while paused";
  ASSERT_TRUE(recorder->record());
  runFor(0.4);
  // The refusal must also leave the file alone, since it is read after the stop.
  EXPECT_FALSE(recorder->deleteRecording()) << "not while recording";
  const double total = recorder->currentTime().count();
  recorder->stop();
  EXPECT_EQ(recorder->currentTime().count(), 0);
  auto facts = soxFacts(path);
  ASSERT_FALSE(facts["Duration"].empty());
  // Takes the seconds after the last colon: from "00:00:00.80 = 6400 samples" it parses "00.80"
  // and stops at the space. Hours and minutes are ignored, which suits a recording of under a
  // minute.
  const double seconds = std::stod(facts["Duration"].substr(facts["Duration"].rfind(':') + 1));
  // Had the 0.4 s pause been written as silence, the file would last about 1.2 s instead of 0.8 s.
  EXPECT_NEAR(seconds, total, 0.03) << "the pause left no gap";
  EXPECT_NEAR(total, 0.8, 0.12);
  EXPECT_TRUE(recorder->deleteRecording());
  EXPECT_FALSE(recorder->deleteRecording()) << "nothing left to delete";
}

// The file is made new and private, whatever the umask, and a link left at its name is replaced,
// never written through.
TEST(AudioRecorder, RecordsIntoANewPrivateFile) {
  hearTone();
  const auto path = scratch("private.caf");
  const auto target = scratch("link-target.caf");
  // The link's target does not exist, so a recorder that opened the path through the link would
  // create it, and the check on `target` would show that.
  std::filesystem::create_symlink(target, path);
  auto recorder = AudioRecorder::initWithURL_settings_error(path, {{as::kSampleRate, 8000}}).value();
  // With a umask of zero no permission bits are removed, so mode 0600 can only come from the
  // recorder itself. The old mask is restored before the assertion, which could leave the test
  // early.
  const mode_t previous = ::umask(0);
  const bool recording = recorder->record();
  ::umask(previous);
  ASSERT_TRUE(recording);
  runFor(0.2);
  recorder->stop();
  struct stat st {};
  // lstat looks at the name itself; stat would follow a remaining link and report on its target.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(target)) << "the recording went through the link";
  EXPECT_TRUE(recorder->deleteRecording());
}

TEST(AudioRecorder, NoMicrophoneOrNoFolderMeansNoRecording) {
  SimulatedMicrophone::setPresent(false);
  // A recorder can be made without a microphone; the absence only shows when recording starts.
  auto recorder = AudioRecorder::initWithURL_settings_error(scratch("absent.caf"), {}).value();
  EXPECT_FALSE(recorder->record());
  ASSERT_TRUE(recorder->lastError().has_value());
  EXPECT_EQ(recorder->lastError()->description, "There is no microphone.");
  // The microphone returns before the second half, so the failures there are due to the missing
  // folder alone.
  SimulatedMicrophone::setPresent(true);

  auto nowhere = AudioRecorder::initWithURL_settings_error(scratch("no-such-folder") / "a.caf", {}).value();
  EXPECT_FALSE(nowhere->prepareToRecord());
  EXPECT_FALSE(nowhere->record());
}

// A disk that fills during the recording ends it: the delegate hears of the error and of an unsuccessful
// end, and no file is left that could pass for a recording.
TEST(AudioRecorder, AFullDiskEndsTheRecordingWithoutAFile) {
  hearTone();
  const auto path = scratch("full.caf");
  auto recorder = AudioRecorder::initWithURL_settings_error(path, {{as::kSampleRate, 44100}, {as::kNumberOfChannels, 2}}).value();
  auto delegate = std::make_shared<Delegate>();
  recorder->setDelegate(delegate);
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. Once
  // ignored, the write fails with an error instead, much as on a full disk.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered, so it can be raised again afterwards. Stereo 16-bit sound at
  // 44100 Hz takes 176400 bytes a second and reaches 64 KiB after about 0.37 s, well within the
  // five seconds allowed.
  small.rlim_cur = 64 * 1024;
  setrlimit(RLIMIT_FSIZE, &small);
  ASSERT_TRUE(recorder->record());
  const bool ended = RunLoop::main().runUntil([&] { return !delegate->finished.empty(); }, seconds(5));
  // Restored before any result is asserted, because the limit applies to every file the process
  // writes, and a failed assertion returns at once.
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE(ended);
  EXPECT_EQ(delegate->finished, std::vector<bool>{false});
  ASSERT_EQ(delegate->errors.size(), 1u);
  EXPECT_NE(delegate->errors[0].find("could not be written"), std::string::npos) << delegate->errors[0];
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A microphone that stops in the middle of a recording fails it: the delegate hears of the error and
// of an unsuccessful end, no file is left that could pass for a recording, the meters fall silent, and
// the next record() makes a recording that completes.
TEST(AudioRecorder, AMicrophoneThatStopsFailsTheRecordingAndLeavesNoFile) {
  std::unique_ptr<pulse_test::PulseServer> server;  // a real sound server, killed as a crash would end it
  // The old server is destroyed before the next one starts, so the two never run side by side. The
  // same lambda sets up the first server and mends the killed one.
  auto startServer = [&] {
    std::string why;
    server.reset();
    server = pulse_test::PulseServer::start(&why);
    ASSERT_TRUE(server) << why;
  };
  // `stop` breaks the microphone during a recording and `mend` makes it usable again. An empty
  // `setUp` is skipped by the loop; the injected device fault has a `mend` that does nothing, so
  // there the next record() must recover unaided.
  struct Case {
    const char* what;
    const char* devices;
    const char* microphone;
    std::function<void()> setUp, stop, mend;
  } cases[] = {
      {"simulated microphone unplugged", "simulated", "test-tone", {}, [] { SimulatedMicrophone::setPresent(false); },
       [] { SimulatedMicrophone::setPresent(true); }},
      {"system microphone failed", "system", "test-tone", {},
       [] {
         ASSERT_TRUE(SimulatedMicrophone::injectSystemMicrophoneFault(SimulatedMicrophone::SystemFault::DeviceError));
       },
       [] {}},
      {"sound server killed", "system", "pulse", startServer, [&] { server->kill(); }, startServer},
  };
  hearTone();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.setUp) c.setUp();
    // Both settings are in place before the recorder is made, and after the setup, so a server
    // that is needed is already running.
    Settings::shared().set(settings::kMediaDevices, c.devices);
    Settings::shared().set(settings::kSystemMicrophone, c.microphone);
    const auto path = scratch(std::string(c.devices) + "-" + c.microphone + ".caf");
    auto delegate = std::make_shared<Delegate>();
    auto recorder = meteredRecorder(path, delegate);
    ASSERT_TRUE(recorder->record());
    runFor(0.3);
    recorder->updateMeters();
    // Proves that sound was arriving before the break, so the later −160 is a change and not a
    // microphone that never worked.
    EXPECT_NEAR(recorder->averagePowerForChannel(0), -9.03, 0.5) << "hears the tone";

    c.stop();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !delegate->finished.empty(); }, seconds(5)));
    EXPECT_EQ(delegate->finished, std::vector<bool>{false});
    ASSERT_EQ(delegate->errors.size(), 1u);
    EXPECT_NE(delegate->errors[0].find("The microphone stopped"), std::string::npos) << delegate->errors[0];
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(recorder->lastError().has_value());
    EXPECT_EQ(recorder->lastError()->code, kAudioInputStopped);
    recorder->updateMeters();
    EXPECT_EQ(recorder->averagePowerForChannel(0), -160);
    recorder->stop();
    // The failure already reported the end, so a stop() afterwards must not report it a second
    // time.
    EXPECT_EQ(delegate->finished.size(), 1u) << "nothing more to finish";

    c.mend();
    // The same recorder, path and delegate are used again, so the failure must leave the recorder
    // able to start afresh, and the delegate's list goes on from false to true.
    ASSERT_TRUE(recorder->record()) << "a new recording";
    runFor(0.3);
    recorder->stop();
    EXPECT_EQ(delegate->finished, (std::vector<bool>{false, true}));
    EXPECT_NEAR(cafLevel(path), -9.03, 0.3);
  }
  Settings::shared().reset(settings::kMediaDevices);
  Settings::shared().reset(settings::kSystemMicrophone);
}

// The machine's microphone is metered and recorded at the level it delivers, like the simulated one:
// a live device-like tone (stereo float at 48 kHz, converted on its way) and a real sound server's.
TEST(AudioRecorder, MetersAndRecordsTheSystemMicrophone) {
  Settings::shared().set(settings::kMediaDevices, "system");
  // Declared outside the loop so that the server started for the second microphone lives until the
  // test ends.
  std::unique_ptr<pulse_test::PulseServer> server;
  for (const char* microphone : {"test-tone", "pulse"}) {
    SCOPED_TRACE(microphone);
    std::string why;
    if (std::string(microphone) == "pulse") {
      server = pulse_test::PulseServer::start(&why);
      ASSERT_TRUE(server) << why;
    }
    // The setting is changed for each round before its recorder is made, and for "pulse" only once
    // the server is up.
    Settings::shared().set(settings::kSystemMicrophone, microphone);
    const auto path = scratch(std::string("system-") + microphone + ".caf");
    auto delegate = std::make_shared<Delegate>();
    auto recorder = meteredRecorder(path, delegate);
    ASSERT_TRUE(recorder->record());
    runFor(0.4);
    recorder->updateMeters();
    EXPECT_NEAR(recorder->averagePowerForChannel(0), -9.03, 0.5);
    EXPECT_NEAR(recorder->peakPowerForChannel(0), -6.02, 0.5);
    // Taken before stop() resets it. The margin of 0.15 s is wider than for the simulated
    // microphone, where one second is held to 0.1 s.
    const double heard = recorder->currentTime().count();
    EXPECT_NEAR(heard, 0.4, 0.15);
    recorder->stop();
    EXPECT_EQ(delegate->finished, std::vector<bool>{true});
    EXPECT_TRUE(delegate->errors.empty());
    auto facts = soxFacts(path);
    // The file has the recorder's requested rate and its single channel, not the device's own
    // format, and the level check below shows that the conversion keeps the loudness.
    EXPECT_EQ(facts["Sample Rate"], "8000");
    EXPECT_EQ(facts["Channels"], "1");
    EXPECT_NEAR(cafLevel(path), -9.03, 0.3);
  }
  Settings::shared().reset(settings::kMediaDevices);
  Settings::shared().reset(settings::kSystemMicrophone);
}
