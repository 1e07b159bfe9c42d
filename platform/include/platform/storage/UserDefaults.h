// The application's own small store of values (JSON values; binary data as JSON binary values).
//
//   auto& defaults = platform::UserDefaults::standard();
//   defaults.setObject("key", platform::Json{{"a", 1}});
//   defaults.synchronize();
//
// Stored per application (bundle identifier) in $XDG_DATA_HOME/brivankit/<identifier>/defaults.json,
// mode 0600. Every change is written at once, atomically (temporary file, flush, rename), so an
// interrupted write leaves the previous content readable. A damaged file is moved aside (its name
// gets ".damaged-<time>") and reported through lastLoadError(), never silently overwritten.
// Threading: any thread (one lock).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Json.h"

namespace platform {

class UserDefaults {
 public:
  static UserDefaults& standard();
  // A store at a given file (tests, or a second application).
  static std::unique_ptr<UserDefaults> openAtPath(std::filesystem::path file);

  std::optional<Json> objectForKey(const std::string& key) const;
  std::optional<Data> dataForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;
  void setObject(const std::string& key, Json value);
  void setData(const std::string& key, const Data& data);
  void removeObjectForKey(const std::string& key);
  // Writes what is in memory; returns the error of the last write when it failed.
  Status synchronize();
  // Reads the file again (another process may have written it).
  void reload();

  const std::filesystem::path& path() const { return m_path; }
  const std::optional<Error>& lastLoadError() const { return m_loadError; }

 private:
  explicit UserDefaults(std::filesystem::path file);
  void loadLocked();
  Status writeLocked();

  mutable std::mutex m_mutex;
  std::filesystem::path m_path;
  Json m_values = Json::object();
  std::optional<Error> m_loadError;
  std::optional<Error> m_writeError;
};

}  // namespace platform
