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
// Writes to a temporary file beside the target, flushes it, renames it over the target and flushes
// the folder.
Status writeFileAtomically(const std::filesystem::path& path, const Data& data, unsigned mode = 0644);
// The application's temporary folder ($TMPDIR or /tmp, one subfolder per user and application).
std::filesystem::path temporaryDirectory();
// $XDG_DATA_HOME (or ~/.local/share) / brivankit / <bundle identifier>.
std::filesystem::path applicationDataDirectory();

}  // namespace platform::files
