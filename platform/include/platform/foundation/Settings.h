// The kit's settings, read in one place: compiled-in defaults, then a settings file, then
// environment variables, then values set by the program (a host or a test) with set().
//
//   std::string base = platform::Settings::shared().get(platform::settings::kServiceBaseURL);
//
// The settings file is JSON (an object of name → string or number), at $BRIVAN_SETTINGS or else
// $XDG_CONFIG_HOME/brivankit/settings.json. Each setting has one environment variable (listed in
// Settings.cpp, e.g. BRIVAN_SERVICE_BASE_URL). Secret settings are masked in describe().
// Threading: any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

namespace settings {
// Card-opening service.
inline constexpr const char* kServiceBaseURL = "BVKServiceBaseURL";
inline constexpr const char* kWeChatPayHost = "BVKWeChatPayHost";
inline constexpr const char* kAlipayGatewayHost = "BVKAlipayGatewayHost";
inline constexpr const char* kVerificationAppId = "BVKVerificationAppId";
inline constexpr const char* kVerificationAppSecret = "BVKVerificationAppSecret";
inline constexpr const char* kClientArchivePassphrase = "BVKClientArchivePassphrase";
// Request cipher constants shared with the card-opening service.
inline constexpr const char* kCipherIV = "BVKCipherIV";
inline constexpr const char* kCipherHashMultiplier = "BVKCipherHashMultiplier";
// Idle time-out of the card-opening JSON requests, seconds.
inline constexpr const char* kRequestTimeoutInterval = "BVKRequestTimeoutInterval";
// Largest answer (headers and decoded body) a request accepts, bytes; larger ones end with an error.
inline constexpr const char* kMaxAnswerBytes = "MaxAnswerBytes";
// Verification service.
inline constexpr const char* kVerificationHostName = "YVHostName";
// Idle time-out of the verification service's calls, seconds.
inline constexpr const char* kVerificationTimeoutInterval = "YVRequestTimeoutInterval";
// TLS: extra trust anchors (a PEM file of CA certificates) added to the system's.
inline constexpr const char* kExtraTrustAnchors = "TrustAnchorsFile";
// Device and process.
inline constexpr const char* kScreenWidth = "ScreenWidth";
inline constexpr const char* kScreenHeight = "ScreenHeight";
inline constexpr const char* kScreenScale = "ScreenScale";
inline constexpr const char* kHardwareMachine = "HardwareMachine";
inline constexpr const char* kBundleIdentifier = "BundleIdentifier";
inline constexpr const char* kMainBundlePath = "MainBundlePath";
inline constexpr const char* kKitBundlePath = "KitBundlePath";
inline constexpr const char* kLogLevel = "LogLevel";
// Where sounds play: "default" (the system's output), "null" (silent, in real time) or a GStreamer sink.
inline constexpr const char* kAudioOutput = "AudioOutput";
// Media devices: "simulated" (the simulated device of platform::testing) or "system" (this machine's).
inline constexpr const char* kMediaDevices = "MediaDevices";
// The system microphone: "auto" (PulseAudio or ALSA, whichever answers), "pulse", "alsa", or
// "test-tone" (a live 440 Hz tone standing in for a device on machines without one).
inline constexpr const char* kSystemMicrophone = "SystemMicrophone";
}  // namespace settings

class Settings {
 public:
  struct Entry {
    std::string name;
    std::string value;   // masked when secret
    std::string source;  // "default", "file", "environment", "program"
    std::string environmentVariable;
    bool secret = false;
  };

  static Settings& shared();

  // The value in force. An unknown name is a programming error (empty string, logged).
  std::string get(std::string_view name) const;
  double getNumber(std::string_view name) const;
  void set(std::string_view name, std::string value);
  void reset(std::string_view name);  // back to file / environment / default
  void resetAll();
  // Reads the file and the environment again.
  void reload();
  std::vector<Entry> describe() const;
  bool isKnown(std::string_view name) const;

 private:
  Settings();
  struct Definition {
    std::string name, defaultValue, env;
    bool secret;
  };
  const Definition* find(std::string_view name) const;
  mutable std::mutex m_mutex;
  std::vector<Definition> m_defs;
  std::unordered_map<std::string, std::pair<std::string, std::string>> m_loaded;  // value, source
  std::unordered_map<std::string, std::string> m_program;
  std::string m_fileError;
};

}  // namespace platform
