/*
 * Exercises the shared audio input against a simulated microphone, the system path fed by a test
 * tone, and a private PulseAudio server. Tests gather sound for a fixed real time through
 * listen(), or poll the atomic counters of a Listener that also records how its subscription
 * ended. The input, the settings and the simulated microphone are shared by the whole process, so
 * a test sets its source before subscribing. The leak tests run a full cycle first and take their
 * baselines afterwards, so that what is created once per process does not count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "CaptureTestSupport.h"
#include "MediaProbe.h"
#include "PulseServer.h"
#include "platform/core/DispatchQueue.h"
#include "platform/foundation/Settings.h"
#include "platform/media/AudioInput.h"
#include "platform/testing/SimulatedMicrophone.h"
#include "platform/testing/TestEnvironment.h"

using namespace platform;
using platform::testing::SimulatedMicrophone;

namespace {

// Waits in real time, at most `seconds`, for the condition.
bool waitFor(const std::function<bool()>& condition, double seconds = 5) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition is tested before the clock, so one that already holds succeeds whatever the
  // limit. It runs on the calling thread every 5 ms and must therefore be cheap and free of side
  // effects.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One subscription to the shared microphone that counts what it hears and keeps how it ended.
struct Listener {
  // Tell records the end, Ignore subscribes without an end handler, and Release records the end
  // and then drops its own subscription inside the handler.
  enum class OnEnd { Tell, Ignore, Release };
  // Atomic because the callbacks run on other threads while the test thread sleeps and polls.
  std::atomic<int> chunks{0};
  std::atomic<int> ends{0};
  // −1 means no chunk has come yet, which no real start time can be mistaken for.
  std::atomic<double> firstSinceStart{-1};
  // Guards `end` and `token`, which both the end handler and the test thread touch.
  std::mutex mutex;
  std::optional<Error> end;
  // Holds the subscription; dropping it unsubscribes. As the last member it is destroyed first,
  // while the counters and the mutex used by the callbacks still exist.
  std::shared_ptr<void> token;

  Status subscribe(OnEnd onEnd = OnEnd::Tell) {
    std::function<void(const Error&)> ended;
    if (onEnd != OnEnd::Ignore)
      ended = [this, onEnd](const Error& e) {
        // The mutex is held until the token has been dropped too. A test that sees `ends` reach 1
        // and then locks it therefore finds the handler's work complete.
        std::lock_guard<std::mutex> lock(mutex);
        end = e;
        ++ends;
        if (onEnd == OnEnd::Release) token.reset();  // from inside its own handler
      };
    auto sub = AudioInput::shared().subscribe(
        [this](const AudioChunk& chunk) {
          if (chunks++ == 0) firstSinceStart = chunk.sinceStart.count();
        },
        std::move(ended));
    if (!sub.ok()) return sub.error();
    std::lock_guard<std::mutex> lock(mutex);
    token = sub.value();
    return Ok{};
  }
  void release() {
    // Declared before the lock, so it is destroyed after it: the subscription is dropped with the
    // mutex free, and an end handler waiting for that mutex cannot deadlock with the release. A
    // second call finds an empty token and does nothing.
    std::shared_ptr<void> released;
    std::lock_guard<std::mutex> lock(mutex);
    released = std::move(token);
  }
};

// What listen() heard: all samples in one run, plus the description of each chunk for checks on
// size and timing.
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
    // frameCount counts frames, so it is multiplied by the channels to get the number of values to
    // copy.
    c.samples.insert(c.samples.end(), chunk.samples, chunk.samples + chunk.frameCount * std::size_t(chunk.channels));
    AudioChunk kept = chunk;
    // The sound itself is already copied, and the pointer is cleared so that nobody reads through
    // it after the callback.
    kept.samples = nullptr;
    c.chunks.push_back(kept);
    c.rate = chunk.sampleRate;
  });
  // A fatal ASSERT cannot be used in a function that returns a value. When the subscription is
  // refused the capture stays empty, and callers find that out from its size.
  EXPECT_TRUE(sub.ok()) << (sub.ok() ? "" : sub.error().description);
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
  // Replacing the result drops the token. This has to happen before returning, because the
  // callback writes to local variables.
  sub = Result<std::shared_ptr<void>>(Error{});  // released: nothing more arrives
  std::lock_guard<std::mutex> lock(mutex);
  return c;
}

// Level in dBFS of samples from `from` up to but not including `to`, which must lie within the
// vector. It uses the same scale and floor as windowLevels. An empty range divides zero by zero,
// and as NaN is not above 0 it reads as −160.
double levelOf(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
  const double rms = std::sqrt(sum / double(to - from));
  return rms > 0 ? std::max(-160.0, 20 * std::log10(rms / 32768.0)) : -160.0;
}

// A sine of amplitude 0.5 (−9.03 dBFS RMS) made by GStreamer's own test source.
std::filesystem::path toneFile(const std::string& name, double seconds) {
  // The RMS of a sine is its amplitude over √2: 0.5 / 1.414 = 0.354, and 20·log10(0.354) = −9.03.
  const auto path = platform::testing::scratchDirectory() / name;
  // The length is rounded down to whole buffers of 1024 samples: 1.0 s becomes 43 buffers (44032
  // samples), and 0.25 s becomes 10 (10240 samples, about 0.23 s).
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
  // 16 chunks are about 0.37 s of sound, which leaves room for a slow start. The upper limit
  // catches a source that delivers faster than real time.
  ASSERT_GE(c.chunks.size(), 16u);
  EXPECT_LE(c.chunks.size(), 23u);  // 0.5 s holds 21.5 chunks
  for (std::size_t i = 0; i < c.chunks.size(); ++i) {
    EXPECT_EQ(c.chunks[i].frameCount, 1024u);
    EXPECT_EQ(c.chunks[i].channels, 1);
    EXPECT_EQ(c.chunks[i].sampleRate, 44100);
    // The time must follow from the number of frames before the chunk, e.g. 10 · 1024 / 44100 =
    // 0.2322 s for chunk 10. A reading of the clock would not meet a tolerance of 1e-9.
    EXPECT_NEAR(c.chunks[i].sinceStart.count(), double(i) * 1024 / 44100, 1e-9);
  }
}

// What the microphone hears reads at its level: silence at −160, noise and a tone at theirs.
TEST(SimulatedMicrophone, BackgroundsReadAtTheirLevels) {
  const auto tone = toneFile("tone.wav", 1.0);
  // Each case sets a background and names the level it should read at. The gain adds to the file's
  // own level: −9.03 − 6 = −15.03.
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
    // 4096 samples are about 0.09 s out of the 0.3 s listened to, enough for a steady average. It
    // also stops the test before an empty capture is measured.
    ASSERT_GT(c.samples.size(), 4096u) << k.what;
    EXPECT_NEAR(levelOf(c.samples, 0, c.samples.size()), k.level, 0.5) << k.what;
  }
}

TEST(SimulatedMicrophone, AFilePlayedOnceFallsSilentAndALoopedOneGoesOn) {
  // The file really holds 10240 samples, and the two ranges measured below lie on either side of
  // its end.
  const auto tone = toneFile("short.wav", 0.25);
  for (auto playback : {SimulatedMicrophone::Playback::Once, SimulatedMicrophone::Playback::Loop}) {
    ASSERT_TRUE(SimulatedMicrophone::setBackgroundFile(tone, playback).ok());
    auto c = listen(seconds(0.8));
    // 0.8 s is 35280 samples; at least 30000 are needed for the later range to exist.
    ASSERT_GT(c.samples.size(), 30000u);
    EXPECT_NEAR(levelOf(c.samples, 0, 8000), -9.03, 0.5);
    const double late = levelOf(c.samples, 15000, 30000);
    if (playback == SimulatedMicrophone::Playback::Once) {
      // Exact equality works because −160 is the value returned for all-zero samples, so any
      // leftover sound fails here.
      EXPECT_EQ(late, -160);
    } else {
      EXPECT_NEAR(late, -9.03, 0.5);
    }
  }
}

// Synthesised speech is loud while it is spoken and the microphone is quiet once it has ended.
TEST(SimulatedMicrophone, SpeechIsLoudWhileSpokenAndQuietAfter) {
  // Prepared ahead of the capture so that its length is known, both for how long to listen and for
  // placing the windows below.
  auto length = SimulatedMicrophone::prepareSpeech("光看强军");
  ASSERT_TRUE(length.ok()) << length.error().description;
  EXPECT_GT(length.value().count(), 0.8);
  EXPECT_LT(length.value().count(), 3.5);
  // Taken just before subscribing, so time since `started` roughly matches the position in the
  // captured sound. The margins used below absorb the difference.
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
  // The extra 0.6 s leaves silence to measure once the speech is over.
  std::this_thread::sleep_for(std::chrono::duration<double>(length.value().count() + 0.6));
  // Unsubscribing first lets the samples be read below without the mutex.
  sub = Result<std::shared_ptr<void>>(Error{});
  const auto levels = media_probe::windowLevels(c.samples, 44100, 0.05);
  double loudest = -160, after = -160, before = -160;
  int voiced = 0, spokenWindows = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const double t = double(i) * 0.05;
    // Windows near the edges of the speech belong to no group. With speech at 0.20 s lasting 1.0
    // s, `before` takes windows starting below 0.10 s, the spoken ones start between 0.25 and 1.10
    // s, and `after` takes those starting past 1.30 s.
    if (t + 0.05 < spokeAt - 0.05) before = std::max(before, levels[i]);
    if (t > spokeAt + 0.05 && t + 0.05 < spokeAt + length.value().count() - 0.05) {
      loudest = std::max(loudest, levels[i]);
      ++spokenWindows;
      // Counts windows within 20 dB of the requested −20 dB level; the comparison adds 1 or 0.
      voiced += levels[i] > -40;
    }
    if (t > spokeAt + length.value().count() + 0.1) after = std::max(after, levels[i]);
  }
  EXPECT_EQ(before, -160);
  EXPECT_GT(loudest, -23);
  EXPECT_LT(loudest, -10);
  // Only a third is required, since speech has soft sounds and gaps between syllables.
  EXPECT_GT(voiced, spokenWindows / 3) << "voice most of the time while speaking";
  EXPECT_EQ(after, -160);
}

TEST(SimulatedMicrophone, BadSourcesAreRefusedAndLeaveTheBackground) {
  const auto folder = platform::testing::scratchDirectory();
  std::ofstream(folder / "empty.wav").close();
  {
    // The inner scope closes the file, so all its bytes are written before it is opened as a
    // source. The formula gives the same bytes on every run.
    std::ofstream corrupt(folder / "corrupt.mp3", std::ios::binary);
    for (int i = 0; i < 4000; ++i) corrupt.put(char((i * 7919) % 251));
  }
  // A background unlike silence is set first, so the level measured at the end shows whether any
  // refused call replaced it.
  SimulatedMicrophone::setBackgroundNoise(-40);
  for (const char* name : {"missing.wav", "empty.wav", "corrupt.mp3"}) {
    auto set = SimulatedMicrophone::setBackgroundFile(folder / name, SimulatedMicrophone::Playback::Loop);
    ASSERT_FALSE(set.ok()) << name;
    // The message has to name the file that was refused.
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
  // Presence is shared by the process, so it is put back. The subscription on the next line ends
  // with its statement, as the temporary result is destroyed there.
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
    // Drops the subscription from inside its own callback on the third chunk, so the count has to
    // stop at exactly 3.
    if (++b == 3) selfReleasing.reset();
  });
  ASSERT_TRUE(first.ok() && second.ok());
  {
    std::lock_guard<std::mutex> lock(m);
    // The token is copied here and the original cleared below, which leaves the callback's copy as
    // the one that keeps the subscription.
    selfReleasing = second.value();
  }
  second = Result<std::shared_ptr<void>>(Error{});
  // 250 ms is time for about 10 chunks of 23 ms. The other subscription must get at least 6 of
  // them, which shows that one release does not stop its neighbour.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(b.load(), 3);
  first = Result<std::shared_ptr<void>>(Error{});
  // Read after the release, so any rise during the next 100 ms would be a delivery to a dropped
  // subscription.
  const int seen = a.load();
  EXPECT_GE(seen, 6);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(a.load(), seen);
  // Nobody is subscribed at this point, so this starts the input anew and its time must begin at
  // zero again.
  auto c = listen(seconds(0.15));
  EXPECT_GE(c.chunks.size(), 3u);
  EXPECT_EQ(c.chunks.front().sinceStart.count(), 0.0) << "a fresh start";
}

// The system microphone, with a live test tone standing in for a device (this machine has none).
TEST(SystemMicrophone, DeliversFromTheDeviceSource) {
  Settings::shared().set(settings::kMediaDevices, "system");
  Settings::shared().set(settings::kSystemMicrophone, "test-tone");
  ASSERT_TRUE(AudioInput::shared().isAvailable());
  // With the simulated microphone silent, a tone can only have come through the system path.
  SimulatedMicrophone::setBackgroundSilence();
  auto c = listen(seconds(0.5));
  ASSERT_GT(c.samples.size(), 8000u);
  EXPECT_EQ(c.rate, 44100);
  // The first 2048 samples, about 46 ms, are left out so that the start of the stream does not
  // affect the level.
  EXPECT_NEAR(levelOf(c.samples, 2048, c.samples.size()), -9.03, 0.5);
  // Only the order is checked here, not exact spacing as with the simulated microphone.
  for (std::size_t i = 1; i < c.chunks.size(); ++i) EXPECT_GT(c.chunks[i].sinceStart, c.chunks[i - 1].sinceStart);

  // An unknown source name must make the microphone unavailable and refuse a subscription, not
  // fall back to another source.
  Settings::shared().set(settings::kSystemMicrophone, "no-such-source");
  EXPECT_FALSE(AudioInput::shared().isAvailable());
  EXPECT_FALSE(AudioInput::shared().subscribe([](const AudioChunk&) {}).ok());
}

// Starting and stopping the machine's microphone many times leaves no thread, open file or pipeline
// behind; a source that cannot be used here (no sound server, no sound card) is refused as cleanly.
TEST(SystemMicrophone, StartsAndStopsFiftyTimesLeavingNothingBehind) {
  Settings::shared().set(settings::kMediaDevices, "system");
  media_probe::PipelineTally pipelines;
  // Also makes the later dereferences of live() valid.
  ASSERT_TRUE(pipelines.live().has_value()) << "GStreamer's leaks tracer is not active";
  for (const char* source : {"test-tone", "pulse", "alsa", "auto"}) {
    Settings::shared().set(settings::kSystemMicrophone, source);
    // Only the test tone must exist on every machine. For the others the first answer is the
    // expectation, and every later cycle has to agree with it, whether the source works or is
    // refused.
    const bool available = AudioInput::shared().isAvailable();
    if (std::string(source) == "test-tone") {
      ASSERT_TRUE(available);
    }
    auto cycle = [&] {
      EXPECT_EQ(AudioInput::shared().isAvailable(), available) << source;
      Listener l;
      Status started = l.subscribe();
      // A failed ASSERT inside the lambda leaves only the lambda; the loop around it goes on.
      ASSERT_EQ(started.ok(), available) << source << ": " << (started.ok() ? "" : started.error().description);
      if (started.ok()) {
        EXPECT_TRUE(waitFor([&] { return l.chunks >= 1; })) << source;
      }
      l.release();
    };
    cycle();  // what lives for the process: GStreamer's registry, the global queue, sound client caches
    // Taken after the first cycle, so that 50 more may add nothing. One leaked thread per cycle
    // would show up as 50.
    const int threads = capture_test::threadCount(), files = capture_test::openFileCount();
    const long live = *pipelines.live();
    for (int i = 0; i < 50; ++i) cycle();
    // Threads may take a moment to finish after the release, so the count gets up to 3 s to fall
    // back.
    EXPECT_TRUE(waitFor([&] { return capture_test::threadCount() <= threads; }, 3))
        << source << ": " << capture_test::threadCount() << " threads, " << threads << " before";
    EXPECT_LE(capture_test::openFileCount(), files) << source;
    EXPECT_EQ(*pipelines.live(), live) << source << ": pipelines left alive";
  }
  Settings::shared().reset(settings::kSystemMicrophone);
  Settings::shared().reset(settings::kMediaDevices);
}

// A microphone that stops by itself (unplugged, its stream failed or ended) tells each subscriber once,
// delivers nothing more, takes its pipeline down and starts afresh for the next subscription; an end
// handler may release its own subscription.
TEST(AudioInput, AMicrophoneThatStopsEndsEverySubscriptionOnce) {
  using Fault = SimulatedMicrophone::SystemFault;
  // `stop` ends the running microphone, `mend` brings it back where that is needed, and `reason`
  // must appear in the error told to subscribers.
  struct Case {
    const char* what;
    bool system;
    std::function<void()> stop, mend;
    const char* reason;
  } cases[] = {
      {"simulated microphone unplugged", false, [] { SimulatedMicrophone::setPresent(false); },
       [] { SimulatedMicrophone::setPresent(true); }, "disconnected"},
      {"device error", true, [] { ASSERT_TRUE(SimulatedMicrophone::injectSystemMicrophoneFault(Fault::DeviceError)); }, {},
       "unplugged"},
      {"end of stream", true, [] { ASSERT_TRUE(SimulatedMicrophone::injectSystemMicrophoneFault(Fault::EndOfStream)); }, {},
       "stream ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings::shared().set(settings::kMediaDevices, c.system ? "system" : "simulated");
    Settings::shared().set(settings::kSystemMicrophone, "test-tone");
    // Made anew for each case before anything subscribes, so zero below means that this case's
    // pipelines are gone.
    media_probe::PipelineTally pipelines;
    Listener told, ignoring, releasing;
    ASSERT_TRUE(told.subscribe().ok());
    ASSERT_TRUE(ignoring.subscribe(Listener::OnEnd::Ignore).ok());
    ASSERT_TRUE(releasing.subscribe(Listener::OnEnd::Release).ok());
    // All three must be hearing sound before the fault, or the silence checked afterwards would
    // prove nothing.
    ASSERT_TRUE(waitFor([&] { return told.chunks >= 2 && ignoring.chunks >= 2 && releasing.chunks >= 2; }));
    if (!c.system) {
      // The fault applies to a running system microphone only, so with the simulated one it must
      // report false.
      EXPECT_FALSE(SimulatedMicrophone::injectSystemMicrophoneFault(Fault::DeviceError)) << "no system microphone runs";
    }

    c.stop();
    // `ignoring` has no end handler, so its end cannot be waited for; it is judged below by its
    // chunk count alone.
    ASSERT_TRUE(waitFor([&] { return told.ends >= 1 && releasing.ends >= 1; }));
    {
      std::lock_guard<std::mutex> lock(told.mutex);
      ASSERT_TRUE(told.end.has_value());
      EXPECT_EQ(told.end->domain, "PlatformMediaErrorDomain");
      EXPECT_EQ(told.end->code, kAudioInputStopped);
      EXPECT_NE(told.end->description.find(c.reason), std::string::npos) << told.end->description;
    }
    {
      std::lock_guard<std::mutex> lock(releasing.mutex);
      EXPECT_FALSE(releasing.token) << "released from its end handler";
    }
    const int heard = told.chunks, heardIgnoring = ignoring.chunks;
    // About six chunks would arrive in this time if the microphone were still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(told.chunks, heard) << "nothing after the end";
    EXPECT_EQ(ignoring.chunks, heardIgnoring);
    EXPECT_EQ(told.ends, 1);
    EXPECT_EQ(releasing.ends, 1);
    if (c.system) {
      // The pipeline may be taken down after the subscribers are told, hence the wait.
      EXPECT_TRUE(waitFor([&] { return pipelines.live() == 0L; })) << *pipelines.live() << " pipelines alive";
    }
    // Dropping the tokens of subscriptions that have already ended must work like any other
    // release.
    told.release();
    ignoring.release();

    if (!c.system) {
      EXPECT_FALSE(Listener().subscribe().ok()) << "no microphone until it is plugged in again";
    }
    // The system cases leave `mend` empty, and calling an empty std::function throws. For them a
    // new subscription alone must bring the microphone back.
    if (c.mend) c.mend();
    Listener again;
    ASSERT_TRUE(again.subscribe().ok());
    ASSERT_TRUE(waitFor([&] { return again.chunks >= 1; }));
    EXPECT_EQ(again.firstSinceStart, 0.0) << "a fresh start";
    again.release();
    // Releasing the new subscription must not reach the handler of the old one.
    EXPECT_EQ(told.ends, 1) << "an old subscription hears of no later end";
  }
  Settings::shared().reset(settings::kSystemMicrophone);
  Settings::shared().reset(settings::kMediaDevices);
}

// The system microphone on a real sound server: a private PulseAudio whose default source is a sine.
class PulseMicrophone : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = pulse_test::PulseServer::start(&why);
    // A fatal failure here skips the test body, but TearDown still runs, so the settings are put
    // back either way.
    ASSERT_TRUE(server) << why;
    Settings::shared().set(settings::kMediaDevices, "system");
    SimulatedMicrophone::setBackgroundSilence();  // what would be heard if the simulated one were used
  }
  void TearDown() override {
    Settings::shared().reset(settings::kSystemMicrophone);
    Settings::shared().reset(settings::kMediaDevices);
    // Does nothing when the server never started.
    server.reset();
  }
  std::unique_ptr<pulse_test::PulseServer> server;
};

// "pulse", and "auto" (which takes the sound server when there is one), hear the server's tone.
TEST_F(PulseMicrophone, DeliversTheServersSoundForPulseAndAuto) {
  for (const char* source : {"pulse", "auto"}) {
    SCOPED_TRACE(source);
    Settings::shared().set(settings::kSystemMicrophone, source);
    ASSERT_TRUE(AudioInput::shared().isAvailable());
    auto c = listen(seconds(0.6));
    ASSERT_GT(c.samples.size(), 8000u) << server->log();
    EXPECT_EQ(c.rate, 44100);
    for (std::size_t i = 1; i < c.chunks.size(); ++i) EXPECT_GT(c.chunks[i].sinceStart, c.chunks[i - 1].sinceStart);
    // Skips the first quarter, about 0.15 s of the 0.6 s, so that the start of the stream does not
    // lower the average.
    const double level = levelOf(c.samples, c.samples.size() / 4, c.samples.size());
    EXPECT_NEAR(level, -9.03, 0.5) << "the server's tone";
    // A tone, not noise: about two zero crossings per cycle.
    int crossings = 0;
    // Starts one past the quarter because each sample is compared with the one before it.
    for (std::size_t i = c.samples.size() / 4 + 1; i < c.samples.size(); ++i)
      crossings += (c.samples[i - 1] < 0) != (c.samples[i] < 0);
    const double seconds = double(c.samples.size() - c.samples.size() / 4) / 44100;
    // Two crossings make one cycle: 396 crossings in 0.45 s give 396 / 0.45 / 2 = 440 Hz. Noise of
    // the same level would cross zero far more often.
    EXPECT_NEAR(crossings / seconds / 2, pulse_test::PulseServer::kToneHz, 20);
  }
}

// Twenty starts and stops of the server's microphone leave no thread, open file or pipeline behind.
TEST_F(PulseMicrophone, StartsAndStopsTwentyTimesLeavingNothingBehind) {
  media_probe::PipelineTally pipelines;
  ASSERT_TRUE(pipelines.live().has_value()) << "GStreamer's leaks tracer is not active";
  for (const char* source : {"pulse", "auto"}) {
    SCOPED_TRACE(source);
    Settings::shared().set(settings::kSystemMicrophone, source);
    auto cycle = [&] {
      ASSERT_TRUE(AudioInput::shared().isAvailable());
      Listener l;
      Status started = l.subscribe();
      ASSERT_TRUE(started.ok()) << started.error().description;
      EXPECT_TRUE(waitFor([&] { return l.chunks >= 1; })) << server->log();
      l.release();
      // A release by the subscriber is not an end, so the handler must stay silent.
      EXPECT_EQ(l.ends, 0);
    };
    cycle();  // what lives for the process: the sound client's shared main loop and caches
    const int threads = capture_test::threadCount(), files = capture_test::openFileCount();
    const long live = *pipelines.live();
    for (int i = 0; i < 20; ++i) cycle();
    EXPECT_TRUE(waitFor([&] { return capture_test::threadCount() <= threads; }, 3))
        << capture_test::threadCount() << " threads, " << threads << " before";
    EXPECT_LE(capture_test::openFileCount(), files);
    EXPECT_EQ(*pipelines.live(), live) << "pipelines left alive";
    // The status is that of the last grep: 0 when a client other than pactl itself is listed,
    // non-zero when none is left.
    const int clients = std::system("pactl list short clients | grep -v pactl | grep -q .");
    EXPECT_NE(clients, 0) << "the server still has clients of ours";
  }
}

// The server killed mid-stream ends every subscription once, with nothing heard after; without a server
// the microphone is not there; a new server is heard by the next subscription, from a fresh start; and
// the dead connection leaves no thread or open file behind.
TEST_F(PulseMicrophone, AServerKilledMidStreamEndsEverySubscriptionOnce) {
  Settings::shared().set(settings::kSystemMicrophone, "pulse");
  media_probe::PipelineTally pipelines;
  {
    Listener warmUp;  // what lives for the process: the sound client's shared main loop and caches
    ASSERT_TRUE(warmUp.subscribe().ok());
    ASSERT_TRUE(waitFor([&] { return warmUp.chunks >= 1; })) << server->log();
    warmUp.release();
  }
  // Called for its effect: it creates the pool now, so that its threads are part of the baseline
  // and not taken for leaks later.
  DispatchQueue::global();  // its fixed pool of threads, which tells of the end, lives for the process
  const int threads = capture_test::threadCount(), files = capture_test::openFileCount();
  Listener told, ignoring, releasing;
  ASSERT_TRUE(told.subscribe().ok());
  ASSERT_TRUE(ignoring.subscribe(Listener::OnEnd::Ignore).ok());
  ASSERT_TRUE(releasing.subscribe(Listener::OnEnd::Release).ok());
  ASSERT_TRUE(waitFor([&] { return told.chunks >= 2 && releasing.chunks >= 2; })) << server->log();

  server->kill();
  ASSERT_TRUE(waitFor([&] { return told.ends >= 1 && releasing.ends >= 1; })) << "the end is told";
  {
    std::lock_guard<std::mutex> lock(told.mutex);
    EXPECT_EQ(told.end->code, kAudioInputStopped);
    EXPECT_NE(told.end->description.find("The microphone stopped"), std::string::npos) << told.end->description;
  }
  const int heard = told.chunks;
  // Expected to reach zero and not a baseline, because the tally began before the warm-up and that
  // pipeline must be gone too.
  EXPECT_TRUE(waitFor([&] { return pipelines.live() == 0L; })) << *pipelines.live() << " pipelines alive";
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(told.chunks, heard) << "nothing after the end";
  EXPECT_EQ(told.ends, 1);
  EXPECT_EQ(releasing.ends, 1);
  told.release();
  ignoring.release();

  EXPECT_FALSE(AudioInput::shared().isAvailable()) << "no server, no microphone";
  Listener none;
  EXPECT_FALSE(none.subscribe().ok());

  // The old server object is destroyed before the next one starts; assigning directly would have
  // both exist for a while.
  server.reset();
  std::string why;
  server = pulse_test::PulseServer::start(&why);
  ASSERT_TRUE(server) << why;
  ASSERT_TRUE(AudioInput::shared().isAvailable());
  Listener again;
  ASSERT_TRUE(again.subscribe().ok());
  ASSERT_TRUE(waitFor([&] { return again.chunks >= 1; })) << server->log();
  EXPECT_EQ(again.firstSinceStart, 0.0) << "a fresh start";
  again.release();
  EXPECT_EQ(told.ends, 1) << "an old subscription hears of no later end";
  // Compared only after the last release, since the baseline was taken with no microphone running.
  EXPECT_TRUE(waitFor([&] { return capture_test::threadCount() <= threads; }, 3))
      << capture_test::threadCount() << " threads, " << threads << " before";
  EXPECT_LE(capture_test::openFileCount(), files);
  EXPECT_EQ(*pipelines.live(), 0L);
}
