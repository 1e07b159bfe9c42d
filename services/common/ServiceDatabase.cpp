/*
 * Opens a service's SQLite database, creating a file with owner-only access first, and hands the
 * caller an open connection or null with a reason.
 */
#include "services/common/ServiceDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brivan::service {

sqlite3* openServiceDatabase(const std::string& path, int extraFlags, std::string* error) {
  const bool inMemory = path.empty() || path == ":memory:";
  if (!inMemory) {
    // O_EXCL makes this succeed only for a new file; EEXIST means the database is already there
    // and keeps its mode.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    else if (errno != EEXIST) {
      if (error) *error = path + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(inMemory ? ":memory:" : path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | extraFlags,
                      nullptr) != SQLITE_OK) {
    if (error) *error = db ? sqlite3_errmsg(db) : "cannot open the database";
    // A failed open can still leave a handle to release; closing null does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  if (!inMemory) {
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    // Requests that meet a writer wait for it rather than fail.
    sqlite3_busy_timeout(db, 5000);
  }
  return db;
}

}  // namespace brivan::service
