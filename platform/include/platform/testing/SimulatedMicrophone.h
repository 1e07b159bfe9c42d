// What the simulated microphone hears: a background (silence, noise at a level or wandering between
// two, or a sound file looped or played once) with speech mixed in, synthesised from text by espeak-ng's Mandarin pinyin voice and
// played at a chosen loudness, either on a schedule or at once ("the user reads the character now").
//
//   using platform::testing::SimulatedMicrophone;
//   SimulatedMicrophone::setBackgroundNoise(-60);
//   SimulatedMicrophone::speakNow("光", -18);      // heard from the microphone's next samples
//
// The microphone delivers 16-bit mono at 44.1 kHz, in chunks of 1024 frames at real pace, while someone
// subscribes to platform::AudioInput::shared() (with the "MediaDevices" setting "simulated"). Speech is
// timed on the real clock: a sentence said while nobody listens is not heard, and one that started
// before the microphone was switched on is heard from where it has got to. Syntheses are cached per text
// in a folder of the process's own.
// Levels are decibels relative to full scale, measured as RMS (a full-scale sine reads −3 dB); for
// speech, the RMS of its voiced 50 ms windows (those within 30 dB of the loudest one).
// Threading: any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Time.h"

namespace platform::testing {

class SimulatedMicrophone {
 public:
  enum class Playback { Once, Loop };

  // Back to a present microphone hearing silence, with no speech pending.
  static void reset();
  // An absent microphone: AudioInput reports it unavailable and refuses subscriptions. Made absent
  // while in use, it is unplugged: its subscribers hear that it stopped.
  static void setPresent(bool present);
  static bool isPresent();

  static void setBackgroundSilence();
  // Gaussian white noise of the given RMS level.
  static void setBackgroundNoise(double levelDecibels);
  // Noise whose level wanders between two levels, as a room's does (two slow swells of 0.37 s and
  // 0.61 s): a meter never reads one value for long, as with steady noise.
  static void setBackgroundRoomTone(double quietDecibels, double loudDecibels);
  // A sound file decoded at once (an error for a missing, empty or undecodable file, which leaves the
  // background as it was). It starts from its beginning with the next samples, or when the microphone
  // is switched on; after a single playback the background is silent.
  static Status setBackgroundFile(const std::filesystem::path& file, Playback playback, double gainDecibels = 0);

  // Synthesises the text (or takes it from the cache) and hears it from now, at the given level.
  static Status speakNow(const std::string& text, double levelDecibels);
  // The same, `delay` from now.
  static Status speakAfter(Duration delay, const std::string& text, double levelDecibels);
  struct Utterance {
    Duration delay;  // from the call
    std::string text;
    double levelDecibels = -20;
  };
  static Status speakSchedule(const std::vector<Utterance>& utterances);
  // Drops speech that has not finished yet.
  static void stopSpeaking();
  // Synthesises into the cache ahead of time; the length of the spoken text.
  static Result<Duration> prepareSpeech(const std::string& text);

  // With the settings choosing the machine's microphone ("MediaDevices" = "system"): makes the running
  // one fail as an unplugged device does (an error posted by its source), or ends its stream. False
  // when it is not running.
  enum class SystemFault { DeviceError, EndOfStream };
  static bool injectSystemMicrophoneFault(SystemFault fault);
};

}  // namespace platform::testing
