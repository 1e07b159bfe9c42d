// Files and folders, and the application's temporary folder.
// Threading: any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/foundation/Data.h"

namespace platform::files {

bool fileExists(const std::filesystem::path& path);
bool isDirectory(const std::filesystem::path& path);
Status removeItem(const std::filesystem::path& path);
Status createDirectory(const std::filesystem::path& path);
Result<Data> readFile(const std::filesystem::path& path);
// Writes to a temporary file beside the target (made with O_EXCL), flushes it, renames it over the
// target and flushes the folder.
Status writeFileAtomically(const std::filesystem::path& path, const Data& data, unsigned mode = 0644);
// Creates a new file for writing, mode 0600: never an existing file or a symbolic link's target.
// The caller owns the descriptor (close-on-exec).
Result<int> createPrivateFile(const std::filesystem::path& path);

// The application's temporary folder: one of this process's own, made with mkdtemp in the user's
// runtime folder ($XDG_RUNTIME_DIR, when that is the user's own with mode 0700) or else in $TMPDIR
// (or /tmp), so that no other user can read or replace what is written there. Checked on every
// call (a folder, not a symbolic link, of the effective user's own with mode 0700; a new one is made
// when it is not) and removed with its contents when the process exits. An error when no such
// folder can be made.
Result<std::filesystem::path> temporaryDirectory();
// Whether `path` itself (not what a symbolic link names) is a folder of the effective user's own,
// closed to everyone else (mode 0700).
Status checkPrivateDirectory(const std::filesystem::path& path);
// Removes this process's temporary folder and forgets it: the next temporaryDirectory() makes a
// new one from the environment of the moment (tests).
void resetTemporaryDirectoryForTesting();
// $XDG_DATA_HOME (or ~/.local/share) / brivankit / <bundle identifier>.
std::filesystem::path applicationDataDirectory();

}  // namespace platform::files
