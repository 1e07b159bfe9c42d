/*
 * Keeps key-value settings in a JSON file that several processes may share. Reads are answered
 * from m_values in memory, while each change also goes into m_pending and is written at once. A
 * write takes the file lock, reads the file again, lays the pending changes over it and replaces
 * it whole, so other processes' keys survive. Pending changes are dropped only after a successful
 * write. Methods ending in Locked expect m_mutex to be held, and readDiskLocked takes no file lock
 * of its own.
 */
#include "platform/storage/UserDefaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Log.h"
#include "platform/storage/FileManager.h"

namespace platform {

namespace {

// On disk, binary values are {"$data": "<base64>"}; in memory they are JSON binary values.
Json toDisk(const Json& v) {
  // JSON text has no binary type, so the bytes are wrapped in a one-key object that fromDisk
  // recognises. The bytes "hi" become {"$data": "aGk="}.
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
      // Text that is not valid base64 falls through, and the object is kept as an ordinary one.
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
  // Created once and never deleted, so it can still be used while other static objects are being
  // destroyed at exit.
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

// Reads the file into raw disk form, leaving *values an empty object unless the result is Read.
// Callers may write after Absent, Read or Damaged, but not after Unreadable, where the file still
// holds content that would be lost.
UserDefaults::DiskState UserDefaults::readDiskLocked(Json* values, std::optional<Error>* error) {
  *values = Json::object();
  struct stat st {};
  if (::stat(m_path.c_str(), &st) != 0) {
    // No file yet, or a parent that is not a folder: an empty store, not an error.
    if (errno == ENOENT || errno == ENOTDIR) return DiskState::Absent;
    *error = Error::make(kPOSIXErrorDomain, errno, m_path.string() + ": " + std::strerror(errno));
    return DiskState::Unreadable;
  }
  auto bytes = files::readFile(m_path);
  if (!bytes.ok()) {
    *error = bytes.error();
    return DiskState::Unreadable;
  }
  auto parsed = json::parse(bytes.value());
  if (parsed.ok() && parsed->is_object()) {
    *values = std::move(parsed).value();
    return DiskState::Read;
  }
  // Keep the damaged file for inspection instead of overwriting it, under a name of its own.
  std::filesystem::path aside;
  // rename replaces an existing target, so the counter goes up until the name is free and an
  // earlier damaged copy is kept.
  for (int n = 0;; ++n) {
    aside = m_path;
    aside += ".damaged-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(::getpid()) + "-" +
             std::to_string(n);
    if (!files::fileExists(aside)) break;
  }
  // While the damaged file is still in place it must not be overwritten, so this counts as
  // Unreadable rather than Damaged.
  if (::rename(m_path.c_str(), aside.c_str()) != 0) {
    *error = Error::make(kPOSIXErrorDomain, errno, "The stored defaults are damaged and cannot be moved aside: " +
                                                        std::string(std::strerror(errno)));
    return DiskState::Unreadable;
  }
  *error = Error::make(kCocoaErrorDomain, 259, "The stored defaults were damaged and have been moved to " + aside.string());
  log::error("UserDefaults", (*error)->description);
  return DiskState::Damaged;
}

namespace {

// An exclusive lock on "<store>.lock" for as long as it lives (processes sharing the store).
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& store) {
    // The lock needs a file of its own: each write replaces the store by rename, and a lock on the
    // store would stay with the replaced file.
    auto name = store;
    name += ".lock";
    m_fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
      m_errno = errno;
      return;
    }
    // Waits until the other holder lets go; a signal only restarts the wait. Two FileLock objects
    // for one store exclude each other even within a process, so a thread must not create a second
    // while holding one.
    while (::flock(m_fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      m_errno = errno;
      ::close(m_fd);
      m_fd = -1;
      return;
    }
  }
  ~FileLock() {
    // Closing the descriptor releases the lock. The lock file itself stays for the next user.
    if (m_fd >= 0) ::close(m_fd);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return m_fd >= 0; }
  int error() const { return m_errno; }

 private:
  int m_fd = -1;
  int m_errno = 0;
};

// Temporary files a killed writer left beside the store (only under the lock: a live writer holds it).
void removeStaleTemporaries(const std::filesystem::path& store) {
  std::error_code ec;
  const std::string prefix = store.filename().string() + ".tmp-";
  for (std::filesystem::directory_iterator it(store.parent_path().empty() ? "." : store.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) {
      // A separate error code, so that a file that cannot be removed does not end the loop, which
      // stops on ec.
      std::error_code removeError;
      std::filesystem::remove(it->path(), removeError);
    }
  }
}

// An entry without a value means removal. Disk {a:1, b:2} with pending {b: none, c:3} gives {a:1,
// c:3}; without the recorded removal, b would return from the disk.
void applyPending(Json& values, const std::map<std::string, std::optional<Json>>& pending) {
  for (const auto& [key, value] : pending) {
    if (value) values[key] = *value;
    else values.erase(key);
  }
}

}  // namespace

void UserDefaults::loadLocked() {
  // Optional because loading does not create the folder, and without a folder the lock file cannot
  // be opened. The file is read even when no lock was obtained.
  std::optional<FileLock> lock;
  if (files::isDirectory(m_path.parent_path().empty() ? "." : m_path.parent_path())) {
    lock.emplace(m_path);
    if (lock->held()) removeStaleTemporaries(m_path);
  }
  Json disk;
  std::optional<Error> error;
  DiskState state = readDiskLocked(&disk, &error);
  // Also clears the error of an earlier load when this one went well.
  m_loadError = error;
  if (state == DiskState::Unreadable) {
    // What is in memory stays; nothing is written over a file that could not be read.
    log::error("UserDefaults", error->description);
    return;
  }
  m_values = fromDisk(disk);
  // Changes whose write failed are laid over the fresh disk content, so a reload does not lose
  // them.
  applyPending(m_values, m_pending);
}

void UserDefaults::reload() {
  std::lock_guard<std::mutex> lock(m_mutex);
  loadLocked();
}

// Merges and saves the store, and returns the outcome. Failures are also logged and kept in
// m_writeError, since setObject and removeObjectForKey do not pass the status on.
Status UserDefaults::writeLocked() {
  auto fail = [&](Error e) {
    log::error("UserDefaults", e.description);
    m_writeError = e;
    return Status(std::move(e));
  };
  auto dir = m_path.parent_path();
  if (!dir.empty() && !files::isDirectory(dir)) {
    if (auto s = files::createDirectory(dir); !s.ok()) return fail(s.error());
    // Only a folder the store made itself is made private; a folder the host chose keeps its mode.
    ::chmod(dir.c_str(), 0700);
  }
  // Held until the function returns, so no other process using the lock can write between the read
  // below and the rename.
  FileLock lock(m_path);
  if (!lock.held())
    return fail(Error::make(kPOSIXErrorDomain, lock.error(), m_path.string() + ".lock: " + std::strerror(lock.error())));
  // Another process may have written since: its keys stay, this store's changes go on top.
  Json disk;
  std::optional<Error> error;
  DiskState state = readDiskLocked(&disk, &error);
  if (state == DiskState::Unreadable) {
    m_loadError = error;
    return fail(Error::make(error->domain, error->code,
                            "The stored defaults cannot be read and are not overwritten (" + error->description + ")"));
  }
  if (state == DiskState::Damaged) m_loadError = error;
  Json values = fromDisk(disk);
  applyPending(values, m_pending);
  std::string text = json::writePretty(toDisk(values));
  auto status = files::writeFileAtomically(m_path, Data(text.begin(), text.end()), 0600);
  // Memory takes the merged values even if the write failed. m_pending is then left as it was, and
  // the next write tries the same changes again.
  m_values = std::move(values);
  if (!status.ok()) return fail(status.error());
  m_pending.clear();
  m_writeError.reset();
  return status;
}

// Returns a copy made under the lock, so a later change does not affect what the caller holds.
std::optional<Json> UserDefaults::objectForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_values.find(key);
  if (it == m_values.end()) return std::nullopt;
  return *it;
}

std::optional<Data> UserDefaults::dataForKey(const std::string& key) const {
  // objectForKey takes m_mutex, so it must not be locked here: std::mutex cannot be taken twice by
  // one thread.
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
  // Setting nothing removes the value.
  if (value.is_null()) {
    m_values.erase(key);
    m_pending[key] = std::nullopt;
  } else {
    m_values[key] = value;
    m_pending[key] = std::move(value);
  }
  writeLocked();
}

void UserDefaults::setData(const std::string& key, const Data& data) { setObject(key, Json::binary(data)); }

void UserDefaults::removeObjectForKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_values.erase(key);
  // Recorded even if the key is not in memory, because another process may have stored it since
  // the last read.
  m_pending[key] = std::nullopt;
  writeLocked();
}

// Writes even with nothing pending, which also brings other processes' changes into memory. It is
// the way to retry a failed write and learn the result.
Status UserDefaults::synchronize() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return writeLocked();
}

}  // namespace platform
