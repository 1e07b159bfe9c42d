/*
 * Wraps file operations so that failures come back as POSIX-domain errors or plain false instead
 * of exceptions from the filesystem calls, and works out the per-application folders. Writing goes
 * through a temporary file that is renamed over the target, so readers see either the old content
 * or the new. The folder functions take the application's name from the main bundle's identifier.
 */
#include "platform/storage/FileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/storage/Bundle.h"

namespace platform::files {

namespace {
Error posixError(int err, const std::string& what) {
  return Error::make(kPOSIXErrorDomain, err, what + ": " + std::strerror(err));
}
}  // namespace

// A path that cannot be examined, for instance for lack of permission, counts as absent. Links are
// followed, so a dangling one is absent as well.
bool fileExists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool isDirectory(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

Status removeItem(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return posixError(ENOENT, path.string());
  std::filesystem::remove_all(path, ec);
  if (ec) return posixError(ec.value(), path.string());
  return Ok{};
}

// Creates missing parents too. A folder that already exists is a success.
Status createDirectory(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return posixError(ec.value(), path.string());
  return Ok{};
}

Result<Data> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return posixError(errno ? errno : ENOENT, path.string());
  // Whole blocks at a time: a character-by-character copy of a video costs tens of milliseconds
  // without optimisation.
  Data data;
  std::vector<char> block(256 * 1024);
  // The last, short block sets the stream's fail state but still has bytes to keep, hence the
  // gcount test. A 600 KiB file arrives as 256, 256 and 88 KiB, then a read of 0 ends the loop.
  while (in.read(block.data(), std::streamsize(block.size())) || in.gcount() > 0)
    data.insert(data.end(), block.data(), block.data() + in.gcount());
  return data;
}

Status writeFileAtomically(const std::filesystem::path& path, const Data& data, unsigned mode) {
  // The temporary file sits beside the target because rename cannot cross file systems.
  // UserDefaults looks for this ".tmp-" suffix when it clears leftovers, so change both together.
  std::string tmp = path.string() + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return posixError(errno, tmp);
  fchmod(fd, static_cast<mode_t>(mode));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return posixError(err, tmp);
    }
    // A write may take only part of the data; the next pass continues from here.
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return posixError(err, tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return posixError(err, path.string());
  }
  // The rename lives in the folder: flush it too, or a power loss may bring back the old file.
  auto dir = path.parent_path();
  int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return Ok{};
}

std::filesystem::path temporaryDirectory() {
  const char* t = std::getenv("TMPDIR");
  std::filesystem::path base = (t && *t) ? t : "/tmp";
  auto dir = base / ("brivankit-" + std::to_string(getuid()) + "-" + Bundle::main()->bundleIdentifier());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

// Only builds the path and creates nothing. With HOME=/home/u and no XDG_DATA_HOME it starts with
// /home/u/.local/share/brivankit.
std::filesystem::path applicationDataDirectory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path base;
  if (xdg && *xdg) base = xdg;
  else base = std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share";
  return base / "brivankit" / Bundle::main()->bundleIdentifier();
}

}  // namespace platform::files
