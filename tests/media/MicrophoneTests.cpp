#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "MediaProbe.h"
#include "platform/foundation/Settings.h"
#include "platform/media/AudioInput.h"
#include "platform/testing/SimulatedMicrophone.h"
#include "platform/testing/TestEnvironment.h"

using namespace platform;
using platform::testing::SimulatedMicrophone;

namespace {

struct Capture {
  std::vector<std::int16_t> samples;
  std::vector<AudioChunk> chunks;  // samples pointer not kept
  int rate = 0;
};

// Listens to the shared microphone for `duration` of real time.
Capture listen(Duration duration) {
  Capture c;
  std::mutex mutex;
  auto sub = AudioInput::shared().subscribe([&](const AudioChunk& chunk) {
    std::lock_guard<std::mutex> lock(mutex);
    c.samples.insert(c.samples.end(), chunk.samples, chunk.samples + chunk.frameCount * std::size_t(chunk.channels));
    AudioChunk kept = chunk;
    kept.samples = nullptr;
    c.chunks.push_back(kept);
    c.rate = chunk.sampleRate;
  });
  EXPECT_TRUE(sub.ok()) << (sub.ok() ? "" : sub.error().description);
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
  sub = Result<std::shared_ptr<void>>(Error{});  // released: nothing more arrives
  std::lock_guard<std::mutex> lock(mutex);
  return c;
}

double levelOf(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
  const double rms = std::sqrt(sum / double(to - from));
  return rms > 0 ? std::max(-160.0, 20 * std::log10(rms / 32768.0)) : -160.0;
}

// A sine of amplitude 0.5 (−9.03 dBFS RMS) made by GStreamer's own test source.
std::filesystem::path toneFile(const std::string& name, double seconds) {
  const auto path = platform::testing::scratchDirectory() / name;
  const std::string command = "gst-launch-1.0 -q audiotestsrc wave=sine freq=440 volume=0.5 num-buffers=" +
                              std::to_string(int(seconds * 44100 / 1024)) +
                              " samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=1 ! wavenc ! filesink location=" +
                              path.string() + " > /dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return path;
}

}  // namespace

// Chunks of 1024 mono frames at 44.1 kHz arrive at the pace of real capture, back to back in time.
TEST(SimulatedMicrophone, DeliversChunksAtRealPace) {
  auto c = listen(seconds(0.5));
  ASSERT_GE(c.chunks.size(), 16u);
  EXPECT_LE(c.chunks.size(), 23u);  // 0.5 s holds 21.5 chunks
  for (std::size_t i = 0; i < c.chunks.size(); ++i) {
    EXPECT_EQ(c.chunks[i].frameCount, 1024u);
    EXPECT_EQ(c.chunks[i].channels, 1);
    EXPECT_EQ(c.chunks[i].sampleRate, 44100);
    EXPECT_NEAR(c.chunks[i].sinceStart.count(), double(i) * 1024 / 44100, 1e-9);
  }
}

// What the microphone hears reads at its level: silence at −160, noise and a tone at theirs.
TEST(SimulatedMicrophone, BackgroundsReadAtTheirLevels) {
  const auto tone = toneFile("tone.wav", 1.0);
  struct Case {
    const char* what;
    std::function<void()> setUp;
    double level;
  } cases[] = {
      {"silence", [] { SimulatedMicrophone::setBackgroundSilence(); }, -160},
      {"noise at -30 dB", [] { SimulatedMicrophone::setBackgroundNoise(-30); }, -30},
      {"noise at -55 dB", [] { SimulatedMicrophone::setBackgroundNoise(-55); }, -55},
      {"looped tone file", [&] { ASSERT_TRUE(SimulatedMicrophone::setBackgroundFile(tone, SimulatedMicrophone::Playback::Loop).ok()); }, -9.03},
      {"tone file 6 dB down", [&] { ASSERT_TRUE(SimulatedMicrophone::setBackgroundFile(tone, SimulatedMicrophone::Playback::Loop, -6).ok()); }, -15.03},
  };
  for (const auto& k : cases) {
    k.setUp();
    auto c = listen(seconds(0.3));
    ASSERT_GT(c.samples.size(), 4096u) << k.what;
    EXPECT_NEAR(levelOf(c.samples, 0, c.samples.size()), k.level, 0.5) << k.what;
  }
}

TEST(SimulatedMicrophone, AFilePlayedOnceFallsSilentAndALoopedOneGoesOn) {
  const auto tone = toneFile("short.wav", 0.25);
  for (auto playback : {SimulatedMicrophone::Playback::Once, SimulatedMicrophone::Playback::Loop}) {
    ASSERT_TRUE(SimulatedMicrophone::setBackgroundFile(tone, playback).ok());
    auto c = listen(seconds(0.8));
    ASSERT_GT(c.samples.size(), 30000u);
    EXPECT_NEAR(levelOf(c.samples, 0, 8000), -9.03, 0.5);
    const double late = levelOf(c.samples, 15000, 30000);
    if (playback == SimulatedMicrophone::Playback::Once) {
      EXPECT_EQ(late, -160);
    } else {
      EXPECT_NEAR(late, -9.03, 0.5);
    }
  }
}

// Synthesised speech is loud while it is spoken and the microphone is quiet once it has ended.
TEST(SimulatedMicrophone, SpeechIsLoudWhileSpokenAndQuietAfter) {
  auto length = SimulatedMicrophone::prepareSpeech("光看强军");
  ASSERT_TRUE(length.ok()) << length.error().description;
  EXPECT_GT(length.value().count(), 0.8);
  EXPECT_LT(length.value().count(), 3.5);
  const auto started = std::chrono::steady_clock::now();
  Capture c;
  std::mutex mutex;
  auto sub = AudioInput::shared().subscribe([&](const AudioChunk& chunk) {
    std::lock_guard<std::mutex> lock(mutex);
    c.samples.insert(c.samples.end(), chunk.samples, chunk.samples + chunk.frameCount);
  });
  ASSERT_TRUE(sub.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(SimulatedMicrophone::speakNow("光看强军", -20).ok());
  const double spokeAt = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::this_thread::sleep_for(std::chrono::duration<double>(length.value().count() + 0.6));
  sub = Result<std::shared_ptr<void>>(Error{});
  const auto levels = media_probe::windowLevels(c.samples, 44100, 0.05);
  double loudest = -160, after = -160, before = -160;
  int voiced = 0, spokenWindows = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const double t = double(i) * 0.05;
    if (t + 0.05 < spokeAt - 0.05) before = std::max(before, levels[i]);
    if (t > spokeAt + 0.05 && t + 0.05 < spokeAt + length.value().count() - 0.05) {
      loudest = std::max(loudest, levels[i]);
      ++spokenWindows;
      voiced += levels[i] > -40;
    }
    if (t > spokeAt + length.value().count() + 0.1) after = std::max(after, levels[i]);
  }
  EXPECT_EQ(before, -160);
  EXPECT_GT(loudest, -23);
  EXPECT_LT(loudest, -10);
  EXPECT_GT(voiced, spokenWindows / 3) << "voice most of the time while speaking";
  EXPECT_EQ(after, -160);
}

TEST(SimulatedMicrophone, BadSourcesAreRefusedAndLeaveTheBackground) {
  const auto folder = platform::testing::scratchDirectory();
  std::ofstream(folder / "empty.wav").close();
  {
    std::ofstream corrupt(folder / "corrupt.mp3", std::ios::binary);
    for (int i = 0; i < 4000; ++i) corrupt.put(char((i * 7919) % 251));
  }
  SimulatedMicrophone::setBackgroundNoise(-40);
  for (const char* name : {"missing.wav", "empty.wav", "corrupt.mp3"}) {
    auto set = SimulatedMicrophone::setBackgroundFile(folder / name, SimulatedMicrophone::Playback::Loop);
    ASSERT_FALSE(set.ok()) << name;
    EXPECT_NE(set.error().description.find(name), std::string::npos) << set.error().description;
  }
  EXPECT_FALSE(SimulatedMicrophone::speakNow("", -20).ok());
  auto c = listen(seconds(0.2));
  EXPECT_NEAR(levelOf(c.samples, 0, c.samples.size()), -40, 0.7);
}

TEST(SimulatedMicrophone, AnAbsentMicrophoneRefusesSubscriptions) {
  SimulatedMicrophone::setPresent(false);
  EXPECT_FALSE(AudioInput::shared().isAvailable());
  auto sub = AudioInput::shared().subscribe([](const AudioChunk&) {});
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().description, "There is no microphone.");
  SimulatedMicrophone::setPresent(true);
  EXPECT_TRUE(AudioInput::shared().subscribe([](const AudioChunk&) {}).ok());
}

// A released subscription is never called again, also when it releases itself from its own callback,
// and the input starts again for the next subscriber.
TEST(AudioInput, ReleasedSubscriptionsGetNothingMore) {
  std::atomic<int> a{0}, b{0};
  std::shared_ptr<void> selfReleasing;
  std::mutex m;
  auto first = AudioInput::shared().subscribe([&](const AudioChunk&) { ++a; });
  auto second = AudioInput::shared().subscribe([&](const AudioChunk&) {
    std::lock_guard<std::mutex> lock(m);
    if (++b == 3) selfReleasing.reset();
  });
  ASSERT_TRUE(first.ok() && second.ok());
  {
    std::lock_guard<std::mutex> lock(m);
    selfReleasing = second.value();
  }
  second = Result<std::shared_ptr<void>>(Error{});
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(b.load(), 3);
  first = Result<std::shared_ptr<void>>(Error{});
  const int seen = a.load();
  EXPECT_GE(seen, 6);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(a.load(), seen);
  auto c = listen(seconds(0.15));
  EXPECT_GE(c.chunks.size(), 3u);
  EXPECT_EQ(c.chunks.front().sinceStart.count(), 0.0) << "a fresh start";
}

// The system microphone, with a live test tone standing in for a device (this machine has none).
TEST(SystemMicrophone, DeliversFromTheDeviceSource) {
  Settings::shared().set(settings::kMediaDevices, "system");
  Settings::shared().set(settings::kSystemMicrophone, "test-tone");
  ASSERT_TRUE(AudioInput::shared().isAvailable());
  SimulatedMicrophone::setBackgroundSilence();
  auto c = listen(seconds(0.5));
  ASSERT_GT(c.samples.size(), 8000u);
  EXPECT_EQ(c.rate, 44100);
  EXPECT_NEAR(levelOf(c.samples, 2048, c.samples.size()), -9.03, 0.5);
  for (std::size_t i = 1; i < c.chunks.size(); ++i) EXPECT_GT(c.chunks[i].sinceStart, c.chunks[i - 1].sinceStart);

  Settings::shared().set(settings::kSystemMicrophone, "no-such-source");
  EXPECT_FALSE(AudioInput::shared().isAvailable());
  EXPECT_FALSE(AudioInput::shared().subscribe([](const AudioChunk&) {}).ok());
}
