// The application's own small store of values (JSON values; binary data as JSON binary values).
//
//   auto& defaults = platform::UserDefaults::standard();
//   defaults.setObject("key", platform::Json{{"a", 1}});
//   defaults.synchronize();
//
// Stored per application (bundle identifier) in $XDG_DATA_HOME/brivankit/<identifier>/defaults.json,
// mode 0600. Every change is written at once, atomically (temporary file, flush, rename, flush of the
// folder), so an interrupted write or a power loss leaves the previous or the new content readable.
// Writers take a lock file beside the store ("defaults.json.lock") and write the file as they find it
// with their own changes on top, so processes sharing a store keep each other's keys; temporary files
// of killed writers go at load. A damaged file is moved aside (its name gets ".damaged-<time>-<pid>-<n>")
// and reported through lastLoadError(). A file that exists but cannot be read (no permission, no file
// descriptor left) is never overwritten: changes stay in memory, writes fail until it reads again.
// Threading: any thread (one lock).
#pragma once

#include <filesystem>
#include <map>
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
  enum class DiskState { Read, Absent, Damaged, Unreadable };
  // Reads the file into *values (disk form); a damaged file is moved aside. The caller holds the
  // file lock where it has one.
  DiskState readDiskLocked(Json* values, std::optional<Error>* error);

  mutable std::mutex m_mutex;
  std::filesystem::path m_path;
  Json m_values = Json::object();
  // Changes not yet written: a value, or none for a removal.
  std::map<std::string, std::optional<Json>> m_pending;
  std::optional<Error> m_loadError;
  std::optional<Error> m_writeError;
};

}  // namespace platform
