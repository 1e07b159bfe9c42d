/*
 * Plays the part of a microphone: tests set a background and schedule speech, and renderMicrophone
 * mixes both into 16-bit chunks for the audio input. The two sides share one State under its
 * mutex. Speech is synthesised by espeak-ng, decoded, cached by text and placed at absolute
 * steady-clock times, so it keeps its moment however the chunks are cut. The cache has its own
 * mutex, released before the State's is taken, so a slow synthesis does not hold up rendering.
 */
#include "platform/testing/SimulatedMicrophone.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "../media/assets/AudioFileDecoder.h"
#include "../media/recording/AudioInputBackend.h"
#include "SimulatedMicrophoneRenderer.h"

// Hands this process's environment to the espeak-ng child.
extern char** environ;

namespace platform::testing {

namespace {

using Clock = std::chrono::steady_clock;
using Samples = std::shared_ptr<const std::vector<std::int16_t>>;
constexpr int kRate = detail::kMicrophoneSampleRate;
constexpr const char* kDomain = "PlatformMediaErrorDomain";

// Decibels relative to full scale become a linear factor: 0 gives 1, -20 gives 0.1.
double amplitudeOf(double decibels) { return std::pow(10.0, decibels / 20.0); }

struct Speech {
  Clock::time_point start;
  Samples samples;
  float gain = 1;
};

struct State {
  std::mutex mutex;
  bool present = true;
  enum class Background { Silence, Noise, RoomTone, File } background = Background::Silence;
  double noiseSigma = 0;  // in sample units
  double roomQuietDecibels = 0, roomLoudDecibels = 0;
  // The fixed seed makes the generator give the same sequence in each run; reset() does not rewind
  // it.
  std::mt19937 random{12345};
  // Set whenever background is File, since each setter changes both under one lock; the renderer
  // dereferences it without a check.
  Samples file;
  float fileGain = 1;
  bool fileLoops = false;
  std::size_t filePosition = 0;
  // Entries may overlap and are summed. Each stays until a rendered chunk passes its end, or until
  // reset() or stopSpeaking().
  std::vector<Speech> speech;
};

State& state() {
  static State* s = new State();  // never destroyed: the input thread may read it during exit
  return *s;
}

// --- Speech synthesis and its cache ---

struct SpeechCache {
  std::mutex mutex;  // held while synthesising, so one text is made once
  std::filesystem::path folder;
  std::map<std::string, Samples> clips;
};

SpeechCache& cache() {
  // Never destroyed, so removeCacheFolder can still read the folder's path at exit.
  static SpeechCache* c = new SpeechCache();
  return *c;
}

void removeCacheFolder() {
  std::error_code ec;
  if (!cache().folder.empty()) std::filesystem::remove_all(cache().folder, ec);
}

Result<std::filesystem::path> cacheFolder() {
  auto& c = cache();
  // Call with the cache's mutex held, as speechClip does. The folder is made at the first need, so
  // the exit handler is registered once.
  if (!c.folder.empty()) return c.folder;
  const char* t = std::getenv("TMPDIR");
  std::string base = std::string(t && *t ? t : "/tmp") + "/brivan-speech-XXXXXX";
  // mkdtemp writes the final name over the X's in place, hence the mutable string.
  if (!mkdtemp(base.data())) return Error::make(kPOSIXErrorDomain, errno, "no folder for synthesised speech");
  c.folder = base;
  std::atexit(removeCacheFolder);
  return c.folder;
}

// Runs espeak-ng without a shell; the text goes through a file so that nothing in it is read as an option.
Status synthesise(const std::string& text, const std::filesystem::path& textFile, const std::filesystem::path& wav) {
  {
    // The block closes the stream, so the text is flushed before the child opens the file.
    std::ofstream out(textFile, std::ios::binary);
    out << text;
    if (!out) return Error::make(kDomain, 10, "could not write the text to synthesise");
  }
  std::vector<std::string> args = {"espeak-ng", "-v", "cmn-latn-pinyin", "-s", "150", "-w", wav.string(),
                                   "-f", textFile.string()};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged and alive until the
  // spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "espeak-ng", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error code instead of setting errno.
  if (rc != 0) return Error::make(kDomain, 11, "espeak-ng could not be started");
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child runs, so this polls every 5 ms for up to 20 seconds. A
    // child past the deadline is killed and then waited for, so that it does not remain a zombie.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return Error::make(kDomain, 11, "espeak-ng vanished");
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return Error::make(kDomain, 12, "espeak-ng did not finish in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Death by a signal counts as failure, as does a non-zero exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error::make(kDomain, 13, "espeak-ng failed");
  return Ok{};
}

// RMS of the voiced 50 ms windows, in sample units.
double voicedRms(const std::vector<std::int16_t>& s) {
  // 44100 / 20 = 2205 samples. A shorter tail is ignored, and a clip under one window gives 0.
  const std::size_t window = kRate / 20;
  std::vector<double> powers;
  for (std::size_t i = 0; i + window <= s.size(); i += window) {
    double sum = 0;
    for (std::size_t k = i; k < i + window; ++k) sum += double(s[k]) * s[k];
    powers.push_back(sum / double(window));
  }
  if (powers.empty()) return 0;
  const double loudest = *std::max_element(powers.begin(), powers.end());
  double sum = 0;
  int n = 0;
  // Pauses are left out because they would lower the mean and make the voice too loud after
  // scaling. With powers 1000000, 400000 and 500 the limit is 1000, so the first two count: mean
  // 700000, RMS about 837.
  for (double p : powers)
    if (p >= loudest / 1000.0) sum += p, ++n;  // within 30 dB
  return n ? std::sqrt(sum / n) : 0;
}

Result<Samples> speechClip(const std::string& text) {
  if (text.empty()) return Error::make(kDomain, 14, "nothing to say");
  auto& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (auto it = c.clips.find(text); it != c.clips.end()) return it->second;
  auto folder = cacheFolder();
  if (!folder.ok()) return folder.error();
  // Clips are never removed, so the count gives each cached text its own file name. A failed
  // attempt is not cached; the next one reuses its number and overwrites its files.
  const std::string stem = "speech-" + std::to_string(c.clips.size());
  const auto wav = folder.value() / (stem + ".wav");
  if (auto made = synthesise(text, folder.value() / (stem + ".txt"), wav); !made.ok()) return made.error();
  auto decoded = media::decodeAudioFile(wav, kRate, seconds(20));
  if (!decoded.ok()) return decoded.error();
  Samples clip = std::make_shared<const std::vector<std::int16_t>>(std::move(decoded.value()));
  c.clips[text] = clip;
  return clip;
}

Status addSpeech(Clock::time_point start, const std::string& text, double levelDecibels) {
  auto clip = speechClip(text);
  if (!clip.ok()) return clip.error();
  const double rms = voicedRms(*clip.value());
  // Scales the voiced RMS to the level asked for: -20 dB means 3276.8, so a clip with RMS 1638.4
  // gets gain 2. A silent clip gets 0, which avoids dividing by zero.
  const float gain = rms > 0 ? float(amplitudeOf(levelDecibels) * 32768.0 / rms) : 0.f;
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.speech.push_back({start, clip.value(), gain});
  return Ok{};
}

}  // namespace

// Synthesised clips stay cached, so later tests can reuse them.
void SimulatedMicrophone::reset() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.present = true;
  s.background = State::Background::Silence;
  s.file.reset();
  s.speech.clear();
}

void SimulatedMicrophone::setPresent(bool present) {
  std::lock_guard<std::mutex> lock(state().mutex);
  // renderMicrophone does not look at this flag.
  state().present = present;
}

bool SimulatedMicrophone::isPresent() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().present;
}

void SimulatedMicrophone::setBackgroundSilence() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().background = State::Background::Silence;
  state().file.reset();
}

void SimulatedMicrophone::setBackgroundNoise(double levelDecibels) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().background = State::Background::Noise;
  // The RMS of zero-mean Gaussian noise equals its sigma, so -40 dB gives 327.68.
  state().noiseSigma = amplitudeOf(levelDecibels) * 32768.0;
  state().file.reset();
}

void SimulatedMicrophone::setBackgroundRoomTone(double quietDecibels, double loudDecibels) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().background = State::Background::RoomTone;
  state().roomQuietDecibels = quietDecibels;
  state().roomLoudDecibels = loudDecibels;
  state().file.reset();
}

Status SimulatedMicrophone::setBackgroundFile(const std::filesystem::path& file, Playback playback, double gainDecibels) {
  // Decoded before the lock is taken, so rendering goes on meanwhile; a file that fails to decode
  // leaves the background as it was.
  auto decoded = media::decodeAudioFile(file, kRate, seconds(30));
  if (!decoded.ok()) return decoded.error();
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.background = State::Background::File;
  s.file = std::make_shared<const std::vector<std::int16_t>>(std::move(decoded.value()));
  s.fileGain = float(amplitudeOf(gainDecibels));
  s.fileLoops = playback == Playback::Loop;
  s.filePosition = 0;
  return Ok{};
}

Status SimulatedMicrophone::speakNow(const std::string& text, double levelDecibels) {
  return speakAfter(Duration(0), text, levelDecibels);
}

Status SimulatedMicrophone::speakAfter(Duration delay, const std::string& text, double levelDecibels) {
  // The clock is read before synthesising, so a first synthesis does not delay the voice.
  const auto start = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
  // If synthesis outlasts the delay, the voice enters in mid-clip: 2 s of work against a 0.5 s
  // delay loses about the first 1.5 s. Calling prepareSpeech beforehand avoids this.
  return addSpeech(start, text, levelDecibels);
}

Status SimulatedMicrophone::speakSchedule(const std::vector<Utterance>& utterances) {
  // One instant serves the whole list, so synthesis time does not shift utterances against each
  // other. On an error, those already added stay scheduled.
  const auto now = Clock::now();
  for (const auto& u : utterances)
    if (auto added = addSpeech(now + std::chrono::duration_cast<Clock::duration>(u.delay), u.text, u.levelDecibels);
        !added.ok())
      return added;
  return Ok{};
}

void SimulatedMicrophone::stopSpeaking() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().speech.clear();
}

bool SimulatedMicrophone::injectSystemMicrophoneFault(SystemFault fault) {
  return media::injectSystemAudioInputFault(fault == SystemFault::DeviceError ? 0 : 1);
}

Result<Duration> SimulatedMicrophone::prepareSpeech(const std::string& text) {
  auto clip = speechClip(text);
  if (!clip.ok()) return clip.error();
  // The clip's full length, pauses included: 88200 samples are 2 s.
  return Duration(double(clip.value()->size()) / kRate);
}

namespace detail {

void microphoneStarted() {
  std::lock_guard<std::mutex> lock(state().mutex);
  // Speech is left alone, since it follows the clock and not the moment of switching on.
  state().filePosition = 0;
}

void renderMicrophone(std::int16_t* out, std::size_t frameCount, Clock::time_point firstSampleTime) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Floats let overlapping sounds exceed the 16-bit range until the final clamp.
  std::vector<float> mix(frameCount, 0.f);
  switch (s.background) {
    case State::Background::Silence:
      break;
    case State::Background::Noise: {
      std::normal_distribution<float> noise(0.f, float(s.noiseSigma));
      for (auto& v : mix) v = noise(s.random);
      break;
    }
    case State::Background::RoomTone: {
      // One level per chunk (23 ms) is smooth enough for meters that look at 50 ms.
      constexpr double kTau = 6.283185307179586;
      const double t = std::chrono::duration<double>(firstSampleTime.time_since_epoch()).count();
      // Stays between 0 and 1, and depends on absolute time, so the level carries on smoothly from
      // chunk to chunk. Between -50 and -30 dB, a swell of 0.5 gives -40.
      const double swell = 0.5 + 0.25 * std::sin(kTau * t / 0.37) + 0.25 * std::sin(kTau * t / 0.61);
      const double level = s.roomQuietDecibels + swell * (s.roomLoudDecibels - s.roomQuietDecibels);
      std::normal_distribution<float> noise(0.f, float(amplitudeOf(level) * 32768.0));
      for (auto& v : mix) v = noise(s.random);
      break;
    }
    case State::Background::File: {
      const auto& f = *s.file;
      for (std::size_t i = 0; i < frameCount; ++i) {
        if (s.filePosition >= f.size()) {
          // Leaves the sample loop; the rest of the chunk stays silent.
          if (!s.fileLoops) break;
          s.filePosition = 0;
        }
        mix[i] = float(f[s.filePosition++]) * s.fileGain;
      }
      break;
    }
  }
  for (const auto& sp : s.speech) {
    // Position in the clip of this chunk's first sample (negative: the speech starts later).
    const double lead = std::chrono::duration<double>(firstSampleTime - sp.start).count();
    // A clip begun 0.5 s before the chunk gives 22050, so reading starts there. One that begins 10
    // ms after it gives -441, so the first 441 samples are skipped.
    const long long offset = std::llround(lead * kRate);
    const auto& clip = *sp.samples;
    for (std::size_t i = 0; i < frameCount; ++i) {
      const long long k = offset + static_cast<long long>(i);
      if (k < 0) continue;
      if (k >= static_cast<long long>(clip.size())) break;
      mix[i] += float(clip[static_cast<std::size_t>(k)]) * sp.gain;
    }
  }
  const auto chunkEnd = firstSampleTime + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(double(frameCount) / kRate));
  // Done after mixing, so a clip that ends inside this chunk is still heard to its end. Speech yet
  // to start ends later and is kept.
  std::erase_if(s.speech, [&](const Speech& sp) {
    return sp.start + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(double(sp.samples->size()) / kRate)) < chunkEnd;
  });
  // Loud sums are clipped instead of wrapping round: 40000 becomes 32767.
  for (std::size_t i = 0; i < frameCount; ++i)
    out[i] = static_cast<std::int16_t>(std::clamp(std::lround(mix[i]), -32768L, 32767L));
}

}  // namespace detail

}  // namespace platform::testing
