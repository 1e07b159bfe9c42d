// Opening a reference service's SQLite database: a new file is made private (0600) before SQLite
// writes to it, since it holds application keys and secrets (SQLite gives its journal files the
// database's mode); file databases use write-ahead logging with normal synchronisation, so that a
// commit does not wait for the disk (a power loss may lose the last commits, never consistency).
// Threading: any thread.
#pragma once

#include <string>

struct sqlite3;

namespace brivan::service {

// ":memory:" or an empty path: a database in memory. Null (with the reason in *error) on failure.
sqlite3* openServiceDatabase(const std::string& path, int extraFlags, std::string* error);

}  // namespace brivan::service
