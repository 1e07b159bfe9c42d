/*
 * Keeps a fixed table of named settings and finds the value of each from four sources. A value set
 * by the program wins over the environment, the environment over the settings file, and the file
 * over the compiled-in default. File and environment are read together by reload into one map,
 * while program values sit in a second map that reload leaves alone. One mutex guards both maps;
 * the table is filled in the constructor and only read afterwards.
 */
#include "platform/foundation/Settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/foundation/Json.h"
#include "platform/foundation/Log.h"

namespace platform {

Settings::Settings() {
  // name, compiled-in default, environment variable, secret
  m_defs = {
      {settings::kServiceBaseURL, "https://127.0.0.1:8443", "BRIVAN_SERVICE_BASE_URL", false},
      {settings::kWeChatPayHost, "wx.tenpay.com", "BRIVAN_WECHAT_PAY_HOST", false},
      {settings::kAlipayGatewayHost, "openapi.alipay.com", "BRIVAN_ALIPAY_GATEWAY_HOST", false},
      {settings::kVerificationAppId, "8d2f4e6a1c3b5d7f9e0a2c4b6d8f1e3a", "BRIVAN_VERIFICATION_APP_ID", false},
      {settings::kVerificationAppSecret, "Q3S0Y8U2T7J2F6G5Y5U1T4R8M5M5W2D8", "BRIVAN_VERIFICATION_APP_SECRET", true},
      {settings::kClientArchivePassphrase, "", "BRIVAN_CLIENT_ARCHIVE_PASSPHRASE", true},
      {settings::kCipherIV, "3a7f1c9e5b2d8046e1f3a5c7d9b02468", "BRIVAN_CIPHER_IV", true},
      {settings::kCipherHashMultiplier, "31", "BRIVAN_CIPHER_HASH_MULTIPLIER", true},
      {settings::kRequestTimeoutInterval, "30", "BRIVAN_REQUEST_TIMEOUT", false},
      {settings::kMaxAnswerBytes, "67108864", "BRIVAN_MAX_ANSWER_BYTES", false},
      {settings::kVerificationHostName, "127.0.0.1", "BRIVAN_VERIFICATION_HOST", false},
      {settings::kVerificationTimeoutInterval, "60", "BRIVAN_VERIFICATION_TIMEOUT", false},
      {settings::kExtraTrustAnchors, "", "BRIVAN_TRUST_ANCHORS", false},
      {settings::kScreenWidth, "375", "BRIVAN_SCREEN_WIDTH", false},
      {settings::kScreenHeight, "667", "BRIVAN_SCREEN_HEIGHT", false},
      {settings::kScreenScale, "2", "BRIVAN_SCREEN_SCALE", false},
      {settings::kHardwareMachine, "", "BRIVAN_HW_MACHINE", false},
      {settings::kBundleIdentifier, "", "BRIVAN_BUNDLE_IDENTIFIER", false},
      {settings::kMainBundlePath, "", "BRIVAN_MAIN_BUNDLE", false},
      {settings::kKitBundlePath, "", "BRIVAN_KIT_BUNDLE", false},
      {settings::kLogLevel, "warning", "BRIVAN_LOG", false},
      {settings::kAudioOutput, "default", "BRIVAN_AUDIO_OUTPUT", false},
      {settings::kMediaDevices, "simulated", "BRIVAN_MEDIA_DEVICES", false},
      {settings::kSystemMicrophone, "auto", "BRIVAN_SYSTEM_MICROPHONE", false},
  };
  // Has to come after the table is filled, because reload uses it to recognise keys in the file
  // and to know which environment variables to read.
  reload();
}

Settings& Settings::shared() {
  static Settings* s = new Settings();  // never destroyed: read during process exit
  return *s;
}

const Settings::Definition* Settings::find(std::string_view name) const {
  for (const auto& d : m_defs)
    if (d.name == name) return &d;
  return nullptr;
}

bool Settings::isKnown(std::string_view name) const { return find(name) != nullptr; }

void Settings::reload() {
  // The new values are gathered here without the lock and moved in at the end, so a get on another
  // thread sees either the old set or the new one, not a mixture.
  std::unordered_map<std::string, std::pair<std::string, std::string>> loaded;
  std::string fileError;
  std::filesystem::path file;
  // BRIVAN_SETTINGS names the file outright; otherwise XDG_CONFIG_HOME is tried, then .config
  // under HOME. Empty variables count as unset, and if none is usable no file is read.
  if (const char* p = std::getenv("BRIVAN_SETTINGS"); p && *p) {
    file = p;
  } else {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (xdg && *xdg) file = std::filesystem::path(xdg) / "brivankit" / "settings.json";
    else if (home && *home) file = std::filesystem::path(home) / ".config" / "brivankit" / "settings.json";
  }
  if (!file.empty() && std::filesystem::exists(file)) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    auto parsed = json::parse(ss.str());
    // A file that does not parse to an object is skipped as a whole, but the environment below
    // still applies.
    if (!parsed.ok() || !parsed->is_object()) {
      fileError = "settings file " + file.string() + " is not a JSON object; ignored";
    } else {
      for (const auto& [key, value] : parsed->items()) {
        if (!find(key)) continue;
        // Real JSON types work as well as text, so 30 and "30" mean the same. Null, arrays and
        // objects have no text form and are passed over.
        if (auto text = json::asString(value)) loaded[key] = {*text, "file"};
      }
    }
  }
  // Runs after the file so that its values overwrite those from there. A variable that is set but
  // empty still counts and gives an empty value.
  for (const auto& d : m_defs)
    if (const char* v = std::getenv(d.env.c_str())) loaded[d.name] = {v, "environment"};
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loaded = std::move(loaded);
    m_fileError = fileError;
  }
  if (!fileError.empty()) log::warning("Settings", fileError);
}

// An unknown name gives an empty string, just like a known setting with an empty value; isKnown
// tells the two apart.
std::string Settings::get(std::string_view name) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const Definition* d = find(name);
  if (!d) return {};
  std::string key(name);
  if (auto it = m_program.find(key); it != m_program.end()) return it->second;
  if (auto it = m_loaded.find(key); it != m_loaded.end()) return it->second.first;
  return d->defaultValue;
}

// Text without a leading number gives 0, and anything after the number is ignored.
double Settings::getNumber(std::string_view name) const { return json::asDouble(Json(get(name))); }

void Settings::set(std::string_view name, std::string value) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!find(name)) return;
    m_program[std::string(name)] = std::move(value);
  }
  // Must stay outside the locked block: refreshLevel calls get, which takes m_mutex again, and one
  // thread cannot lock a std::mutex twice.
  if (name == settings::kLogLevel) log::refreshLevel();
}

// Removes only the program's own value, so the setting returns to what the environment, the file
// or the default says.
void Settings::reset(std::string_view name) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_program.erase(std::string(name));
  }
  if (name == settings::kLogLevel) log::refreshLevel();
}

void Settings::resetAll() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_program.clear();
  }
  log::refreshLevel();
}

// Applies the sources from weakest to strongest, the reverse of get, so that it can also name the
// one that won. For secrets the entry reveals only whether the value is empty.
std::vector<Settings::Entry> Settings::describe() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Entry> out;
  for (const auto& d : m_defs) {
    Entry e;
    e.name = d.name;
    e.environmentVariable = d.env;
    e.secret = d.secret;
    e.source = "default";
    std::string value = d.defaultValue;
    if (auto it = m_loaded.find(d.name); it != m_loaded.end()) {
      value = it->second.first;
      e.source = it->second.second;
    }
    if (auto it = m_program.find(d.name); it != m_program.end()) {
      value = it->second;
      e.source = "program";
    }
    e.value = d.secret ? (value.empty() ? "(empty)" : "********") : value;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace platform
