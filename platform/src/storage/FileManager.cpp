/*
 * Wraps file-system work so that failures come back as POSIX errors in a status or result. Files
 * are replaced by writing a temporary sibling and renaming it over the target. The temporary
 * folder is state shared by the process: made on first request, checked again on each later one,
 * and removed at exit by the process that made it. One mutex guards that state, and a
 * private-directory check decides which folders may be used.
 */
#include "platform/storage/FileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/storage/Bundle.h"

namespace platform::files {

namespace {
// The error number is a parameter so that callers can save errno before cleanup calls overwrite
// it.
Error posixError(int err, const std::string& what) {
  return Error::make(kPOSIXErrorDomain, err, what + ": " + std::strerror(err));
}
}  // namespace

// Using the error_code overload, a query that fails, for instance for lack of permission, reads as
// false instead of throwing.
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
  // remove_all treats a missing path as success, so absence has to be detected here to be
  // reported.
  if (!std::filesystem::exists(path, ec)) return posixError(ENOENT, path.string());
  std::filesystem::remove_all(path, ec);
  if (ec) return posixError(ec.value(), path.string());
  return Ok{};
}

// Missing parents are created too, and a directory that already exists counts as success.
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
  // The last, short block makes read() fail while gcount() is still positive, so both are tested.
  // A 600 KiB file arrives as 256, 256 and 88 KiB, and the next pass reads nothing and ends the
  // loop.
  while (in.read(block.data(), std::streamsize(block.size())) || in.gcount() > 0)
    data.insert(data.end(), block.data(), block.data() + in.gcount());
  return data;
}

Status writeFileAtomically(const std::filesystem::path& path, const Data& data, unsigned mode) {
  // Placed beside the target because rename cannot cross file systems. mkstemp replaces the six
  // X's in this string, which afterwards holds the real name used for cleanup.
  std::string tmp = path.string() + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return posixError(errno, tmp);
  // mkstemp creates the file for the owner only; fchmod then sets the requested mode exactly,
  // unaffected by the umask, before the file gets its final name.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return posixError(err, tmp);
  }
  size_t off = 0;
  // write() may take only part: if 4 of 10 bytes go out, the next call starts at offset 4 with 6
  // left. An interrupted call is repeated from the same offset.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return posixError(err, tmp);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return posixError(err, tmp);
  }
  // Comes after the contents are flushed, so the final name never points at data still unwritten.
  // Readers see either the old file or the complete new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return posixError(err, path.string());
  }
  // The rename lives in the folder: flush it too, or a power loss may bring back the old file.
  auto dir = path.parent_path();
  // A bare file name has no parent path, so its folder is the current one. Failing to open the
  // folder is not reported, as the new file is already in place.
  int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return Ok{};
}

// O_EXCL makes an existing path, even a dangling link, fail with EEXIST instead of being reused.
// The caller owns the returned descriptor and must close it.
Result<int> createPrivateFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return posixError(errno, path.string());
  return fd;
}

namespace {

// This process's temporary folder. Never destroyed: it is removed at exit, after other statics.
struct TemporaryFolder {
  std::mutex mutex;
  std::filesystem::path path;
  // The process that made the folder; after a fork the child sees a different pid and so neither
  // reuses nor removes it.
  pid_t maker = 0;
  bool removalRegistered = false;
};
TemporaryFolder& temporaryFolder() {
  static auto* folder = new TemporaryFolder();
  return *folder;
}

// The caller must hold the mutex. The path is forgotten even where nothing is removed, so the next
// request makes a new folder.
void removeTemporaryFolderLocked(TemporaryFolder& folder) {
  // A forked child inherits the path: the folder is its parent's to remove.
  if (!folder.path.empty() && folder.maker == ::getpid()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder.path, ignored);
  }
  folder.path.clear();
}

void removeTemporaryFolderAtExit() {
  auto& folder = temporaryFolder();
  std::lock_guard<std::mutex> lock(folder.mutex);
  removeTemporaryFolderLocked(folder);
}

// The bundle identifier as one harmless file-name component.
std::string folderPrefix() {
  // Characters outside the allowed set become underscores, so a slash cannot add a path level:
  // "com.a/b" becomes "com.a_b". An empty identifier is replaced by "app".
  std::string id = Bundle::main()->bundleIdentifier();
  for (char& c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
  return "brivankit-" + (id.empty() ? std::string("app") : id) + "-";
}

Result<std::filesystem::path> makeFolderIn(const std::filesystem::path& base, const std::string& prefix) {
  std::string name = (base / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(name.data())) return posixError(errno, name);
  // mkdtemp asks for 0700 through the umask; a umask may take the owner's bits away.
  if (::chmod(name.c_str(), 0700) != 0) {
    const int err = errno;
    ::rmdir(name.c_str());
    return posixError(err, name);
  }
  // The result must pass the same check that later reuse applies. The folder is still empty here,
  // so rmdir is enough to undo it.
  if (auto checked = checkPrivateDirectory(name); !checked.ok()) {
    ::rmdir(name.c_str());
    return checked.error();
  }
  return std::filesystem::path(name);
}

}  // namespace

Status checkPrivateDirectory(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at the path itself; stat would follow a link and judge its target instead.
  if (::lstat(path.c_str(), &st) != 0) return posixError(errno, path.string());
  if (S_ISLNK(st.st_mode)) return posixError(ELOOP, path.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return posixError(ENOTDIR, path.string());
  if (st.st_uid != ::geteuid()) return posixError(EPERM, path.string() + " belongs to another user");
  // The mask includes the setuid, setgid and sticky bits, so the mode must be exactly 0700: both
  // 0750 and 01700 are refused.
  if ((st.st_mode & 07777) != 0700) return posixError(EPERM, path.string() + " is open to other users");
  return Ok{};
}

Result<std::filesystem::path> temporaryDirectory() {
  auto& folder = temporaryFolder();
  std::lock_guard<std::mutex> lock(folder.mutex);
  if (!folder.path.empty() && folder.maker == ::getpid()) {
    if (checkPrivateDirectory(folder.path).ok()) return folder.path;
    // Gone, or no longer ours alone: never write there again, and leave whatever is there alone.
  }
  folder.path.clear();

  std::vector<std::filesystem::path> bases;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // The runtime folder is preferred, but only if absolute and private. The second base is added
  // unconditionally, so the list is never empty.
  if (runtime && *runtime == '/' && checkPrivateDirectory(runtime).ok()) bases.emplace_back(runtime);
  const char* tmp = std::getenv("TMPDIR");
  bases.emplace_back(tmp && *tmp == '/' ? tmp : "/tmp");
  const std::string prefix = folderPrefix();
  std::optional<Error> failure;
  for (const auto& base : bases) {
    auto made = makeFolderIn(base, prefix);
    if (!made.ok()) {
      failure = made.error();
      continue;
    }
    folder.path = made.value();
    folder.maker = ::getpid();
    // The folder may be made anew several times in one process, but the exit handler is registered
    // once and removes whichever is current.
    if (!folder.removalRegistered) {
      folder.removalRegistered = true;
      std::atexit(removeTemporaryFolderAtExit);
    }
    return folder.path;
  }
  // Reached only after every base failed, so an error is set; it is the last one met.
  return *failure;
}

void resetTemporaryDirectoryForTesting() {
  auto& folder = temporaryFolder();
  std::lock_guard<std::mutex> lock(folder.mutex);
  removeTemporaryFolderLocked(folder);
}

// Only composes the path and creates nothing. An unset or empty XDG_DATA_HOME falls back to the
// home folder: HOME=/home/u gives the base /home/u/.local/share.
std::filesystem::path applicationDataDirectory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path base;
  if (xdg && *xdg) base = xdg;
  else base = std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share";
  return base / "brivankit" / Bundle::main()->bundleIdentifier();
}

}  // namespace platform::files
