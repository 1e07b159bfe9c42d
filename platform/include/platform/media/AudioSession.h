// The process's audio session: the category that says how the app uses sound (playback, recording or
// both), activation, and the permission to record from the microphone.
//
//   auto& audio = platform::AudioSession::sharedInstance();
//   audio.setCategory(platform::AudioSessionCategoryPlayAndRecord); audio.setActive(true);
//   audio.requestRecordPermission([](bool granted) { ... });   // answer on a platform thread
//
// The record permission is the microphone's authorisation (CaptureDevice's audio status): asking
// here and asking there are the same question to the user.
// Threading: any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/core/Error.h"

namespace platform {

inline constexpr const char* AudioSessionCategoryAmbient = "AVAudioSessionCategoryAmbient";
inline constexpr const char* AudioSessionCategorySoloAmbient = "AVAudioSessionCategorySoloAmbient";
inline constexpr const char* AudioSessionCategoryPlayback = "AVAudioSessionCategoryPlayback";
inline constexpr const char* AudioSessionCategoryRecord = "AVAudioSessionCategoryRecord";
inline constexpr const char* AudioSessionCategoryPlayAndRecord = "AVAudioSessionCategoryPlayAndRecord";

// Four-character codes, the raw values callers written for the phone audio session expect.
enum class AudioSessionRecordPermission : std::uint32_t {
  Undetermined = 0x756e6474u,  // 'undt'
  Denied = 0x64656e79u,        // 'deny'
  Granted = 0x67726e74u,       // 'grnt'
};

class AudioSession {
 public:
  static AudioSession& sharedInstance();
  AudioSession(const AudioSession&) = delete;
  AudioSession& operator=(const AudioSession&) = delete;

  // One of the category names above; another is refused with an error and the category stays.
  Status setCategory(const std::string& category);
  std::string category() const;
  Status setActive(bool active);
  bool isActive() const;

  AudioSessionRecordPermission recordPermission() const;
  // Asks the user when not yet determined; the answer (granted or not) runs on a platform thread.
  void requestRecordPermission(std::function<void(bool granted)> response);

  // Back to the start state (tests).
  void resetForTesting();

 private:
  AudioSession() = default;
  mutable std::mutex m_mutex;
  std::string m_category = AudioSessionCategorySoloAmbient;
  bool m_active = false;
};

}  // namespace platform
