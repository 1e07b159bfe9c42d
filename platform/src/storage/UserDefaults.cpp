#include "platform/storage/UserDefaults.h"

#include <sys/stat.h>

#include <ctime>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Log.h"
#include "platform/storage/FileManager.h"

namespace platform {

namespace {

// On disk, binary values are {"$data": "<base64>"}; in memory they are JSON binary values.
Json toDisk(const Json& v) {
  if (v.is_binary()) return Json{{"$data", base64::encode(Data(v.get_binary().begin(), v.get_binary().end()))}};
  if (v.is_object()) {
    Json o = Json::object();
    for (const auto& [k, x] : v.items()) o[k] = toDisk(x);
    return o;
  }
  if (v.is_array()) {
    Json a = Json::array();
    for (const auto& x : v) a.push_back(toDisk(x));
    return a;
  }
  return v;
}

Json fromDisk(const Json& v) {
  if (v.is_object()) {
    if (v.size() == 1 && v.contains("$data") && v["$data"].is_string()) {
      if (auto bytes = base64::decodeStrict(v["$data"].get<std::string>())) return Json::binary(*bytes);
    }
    Json o = Json::object();
    for (const auto& [k, x] : v.items()) o[k] = fromDisk(x);
    return o;
  }
  if (v.is_array()) {
    Json a = Json::array();
    for (const auto& x : v) a.push_back(fromDisk(x));
    return a;
  }
  return v;
}

}  // namespace

UserDefaults& UserDefaults::standard() {
  static UserDefaults* d = new UserDefaults(files::applicationDataDirectory() / "defaults.json");
  return *d;
}

std::unique_ptr<UserDefaults> UserDefaults::openAtPath(std::filesystem::path file) {
  return std::unique_ptr<UserDefaults>(new UserDefaults(std::move(file)));
}

UserDefaults::UserDefaults(std::filesystem::path file) : m_path(std::move(file)) {
  std::lock_guard<std::mutex> lock(m_mutex);
  loadLocked();
}

void UserDefaults::loadLocked() {
  m_values = Json::object();
  m_loadError.reset();
  if (!files::fileExists(m_path)) return;
  auto bytes = files::readFile(m_path);
  if (!bytes.ok()) {
    m_loadError = bytes.error();
    return;
  }
  auto parsed = json::parse(bytes.value());
  if (parsed.ok() && parsed->is_object()) {
    m_values = fromDisk(parsed.value());
    return;
  }
  // Keep the damaged file for inspection instead of overwriting it.
  auto aside = m_path;
  aside += ".damaged-" + std::to_string(std::time(nullptr));
  std::error_code ec;
  std::filesystem::rename(m_path, aside, ec);
  m_loadError = Error::make(kCocoaErrorDomain, 259,
                            "The stored defaults were damaged and have been moved to " + aside.string());
  log::error("UserDefaults", m_loadError->description);
}

void UserDefaults::reload() {
  std::lock_guard<std::mutex> lock(m_mutex);
  loadLocked();
}

Status UserDefaults::writeLocked() {
  auto dir = m_path.parent_path();
  if (!dir.empty()) {
    if (auto s = files::createDirectory(dir); !s.ok()) return (m_writeError = s.error(), Status(s.error()));
    ::chmod(dir.c_str(), 0700);
  }
  std::string text = json::writePretty(toDisk(m_values));
  auto status = files::writeFileAtomically(m_path, Data(text.begin(), text.end()), 0600);
  if (!status.ok()) {
    m_writeError = status.error();
    log::error("UserDefaults", status.error().description);
  } else {
    m_writeError.reset();
  }
  return status;
}

std::optional<Json> UserDefaults::objectForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_values.find(key);
  if (it == m_values.end()) return std::nullopt;
  return *it;
}

std::optional<Data> UserDefaults::dataForKey(const std::string& key) const {
  auto v = objectForKey(key);
  if (!v || !v->is_binary()) return std::nullopt;
  return Data(v->get_binary().begin(), v->get_binary().end());
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  auto v = objectForKey(key);
  if (!v) return std::nullopt;
  return json::asString(*v);
}

void UserDefaults::setObject(const std::string& key, Json value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (value.is_null()) m_values.erase(key);  // setting nothing removes the value
  else m_values[key] = std::move(value);
  writeLocked();
}

void UserDefaults::setData(const std::string& key, const Data& data) { setObject(key, Json::binary(data)); }

void UserDefaults::removeObjectForKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_values.erase(key);
  writeLocked();
}

Status UserDefaults::synchronize() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return writeLocked();
}

}  // namespace platform
