// The application's temporary folder against a second local user (nobody), who may plant folders
// and links where the kit looks, and who must not read or replace anything the kit writes. Acting
// as a second user needs root; elsewhere those cases are skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/storage/Bundle.h"
#include "platform/storage/FileManager.h"
#include "platform/testing/TestEnvironment.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;  // the other user
constexpr uid_t kDaemon = 1;       // a victim that is not root

// Runs `action` in a forked child as `uid` (its group of the same number) and returns its exit
// code (-1 when it could not become that user). The other user's actions are system calls only.
int asUser(uid_t uid, const std::function<int()>& action) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(uid)) != 0 || ::setuid(uid) != 0) ::_exit(255);
    ::_exit(action());
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) != 255 ? WEXITSTATUS(status) : -1;
}
int asNobody(const std::function<int()>& action) { return asUser(kNobody, action); }

uid_t ownerOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}

bool isInside(const fs::path& path, const fs::path& folder) {
  return path.parent_path() == folder;
}

// A folder like /tmp (everyone may write, sticky) beside this process's scratch folder, in the
// system's temporary folder; $TMPDIR names it and $XDG_RUNTIME_DIR is unset while the fixture lives.
class TemporaryFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second local user (nobody) needs root; this test runs as uid "
                                       << ::geteuid();
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"})
      if (const char* v = std::getenv(name)) saved[name] = v;
    std::string name = (platform::testing::scratchDirectory().parent_path() / "brivan-shared-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(name.data()));
    shared = name;
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ::setenv("TMPDIR", shared.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    files::resetTemporaryDirectoryForTesting();
  }
  void TearDown() override {
    if (shared.empty()) return;
    files::resetTemporaryDirectoryForTesting();
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
      if (saved.count(name)) ::setenv(name, saved[name].c_str(), 1);
      else ::unsetenv(name);
    }
    std::error_code ec;
    fs::remove_all(shared, ec);
  }
  // The folder's name before it was private: fixed, so anyone could make it first.
  fs::path oldFixedName(uid_t uid = ::geteuid()) const {
    return shared / ("brivankit-" + std::to_string(uid) + "-" + Bundle::main()->bundleIdentifier());
  }
  fs::path shared;
  std::map<std::string, std::string> saved;
};

TEST_F(TemporaryFolderTest, FoldersAnotherUserPlantedAreNeverUsed) {
  // Nobody's folders under every name the kit ever looked for, open to all.
  const fs::path fixed = oldFixedName();
  const fs::path runtime = shared / "runtime-of-nobody";
  const fs::path ownRuntime = shared / "runtime-of-ours";
  const fs::path link = shared / "link-to-ours";
  fs::create_directory(ownRuntime);
  ASSERT_EQ(::chmod(ownRuntime.c_str(), 0700), 0);
  const std::string fixedText = fixed.string(), runtimeText = runtime.string(), ownText = ownRuntime.string(),
                    linkText = link.string();
  ASSERT_EQ(asNobody([&] {
              return ::mkdir(fixedText.c_str(), 0777) == 0 && ::chmod(fixedText.c_str(), 0777) == 0 &&
                             ::mkdir(runtimeText.c_str(), 0700) == 0 && ::symlink(ownText.c_str(), linkText.c_str()) == 0
                         ? 0
                         : 1;
            }),
            0);
  ASSERT_EQ(ownerOf(fixed), kNobody);

  struct Case {
    const char* name;
    std::optional<fs::path> runtimeFolder;
    fs::path expectedParent;
  };
  const fs::path openToAll = shared / "runtime-open-to-all";
  fs::create_directory(openToAll);
  ASSERT_EQ(::chmod(openToAll.c_str(), 0777), 0);
  const Case cases[] = {
      {"no runtime folder: a new folder in $TMPDIR, beside the planted one", std::nullopt, shared},
      {"a runtime folder of another user is refused", runtime, shared},
      {"a link to a runtime folder of ours is refused (its owner may point it elsewhere)", link, shared},
      {"a runtime folder open to others is refused", openToAll, shared},
      {"our own private runtime folder is used", ownRuntime, ownRuntime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.runtimeFolder) ::setenv("XDG_RUNTIME_DIR", c.runtimeFolder->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    files::resetTemporaryDirectoryForTesting();
    auto folder = files::temporaryDirectory();
    ASSERT_TRUE(folder.ok()) << folder.error().description;
    EXPECT_NE(folder.value(), fixed);
    EXPECT_TRUE(isInside(folder.value(), c.expectedParent)) << folder.value();
    EXPECT_TRUE(files::checkPrivateDirectory(folder.value()).ok()) << folder.value();
    EXPECT_EQ(ownerOf(folder.value()), ::geteuid());
  }
  EXPECT_TRUE(fs::is_empty(fixed)) << "the kit wrote into the planted folder";
}

TEST_F(TemporaryFolderTest, AnotherUserCanNeitherReadNorReplaceWhatTheKitWrites) {
  struct Case {
    const char* name;
    uid_t victim;
  };
  for (const Case& c : {Case{"the kit runs as root", 0}, Case{"the kit runs as another user", kDaemon}}) {
    SCOPED_TRACE(c.name);
    // Nobody makes the old fixed name first, as before an upload.
    const std::string fixedText = oldFixedName(c.victim).string();
    ASSERT_EQ(asNobody([&] { return ::mkdir(fixedText.c_str(), 0777) == 0 && ::chmod(fixedText.c_str(), 0777) == 0 ? 0 : 1; }),
              0);

    // The kit makes its folder and writes a recording, as the victim; the path comes back in a pipe.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const int wrote = asUser(c.victim, [&] {
      files::resetTemporaryDirectoryForTesting();
      auto folder = files::temporaryDirectory();
      if (!folder.ok() || !files::writeFileAtomically(folder.value() / "yv_videoRecord.mp4", Data{'m', 'p', '4'}).ok())
        return 1;
      const std::string text = folder.value().string();
      return ::write(pipeFds[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1;
    });
    ::close(pipeFds[1]);
    std::string folderText;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) folderText.append(buffer, size_t(n));
    ::close(pipeFds[0]);
    ASSERT_EQ(wrote, 0);
    ASSERT_FALSE(folderText.empty());
    EXPECT_EQ(ownerOf(folderText), c.victim);
    const fs::path recording = fs::path(folderText) / "yv_videoRecord.mp4";
    const std::string recordingText = recording.string(), plantedText = folderText + "/planted",
                      asideText = (shared / "aside").string();
    // One bit for each thing nobody managed to do.
    const int done = asNobody([&] {
      int bits = 0;
      const int r = ::open(recordingText.c_str(), O_RDONLY);
      if (r >= 0) bits |= 1, ::close(r);
      const int w = ::open(recordingText.c_str(), O_WRONLY | O_TRUNC);
      if (w >= 0) bits |= 2, ::close(w);
      const int p = ::open(plantedText.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (p >= 0) bits |= 4, ::close(p);
      if (::rename(recordingText.c_str(), asideText.c_str()) == 0) bits |= 8;
      const int d = ::open(folderText.c_str(), O_RDONLY | O_DIRECTORY);
      if (d >= 0) bits |= 16, ::close(d);
      if (::rename(folderText.c_str(), asideText.c_str()) == 0) bits |= 32;
      return bits;
    });
    EXPECT_EQ(done, 0) << "1 read, 2 overwrote, 4 added a file, 8 moved the recording, 16 listed, 32 moved the folder";
    auto back = files::readFile(recording);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), (Data{'m', 'p', '4'}));
  }
}

TEST(TemporaryFolder, IsTheProcessOwnAndGoesWhenItExits) {
  auto folder = files::temporaryDirectory();
  ASSERT_TRUE(folder.ok()) << folder.error().description;
  EXPECT_TRUE(files::checkPrivateDirectory(folder.value()).ok());
  EXPECT_EQ(files::temporaryDirectory().value(), folder.value()) << "one folder for the whole process";

  // A child makes its own, which goes when it exits; the parent's stays.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    auto own = files::temporaryDirectory();
    if (!own.ok() || !files::writeFileAtomically(own.value() / "yv_audioRecord.caf", Data{1}).ok()) ::_exit(1);
    const std::string text = own.value().string();
    if (::write(pipeFds[1], text.data(), text.size()) != ssize_t(text.size())) ::_exit(1);
    std::exit(0);  // the exit handlers run
  }
  ::close(pipeFds[1]);
  std::string childFolder;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) childFolder.append(buffer, size_t(n));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_FALSE(childFolder.empty());
  EXPECT_NE(fs::path(childFolder), folder.value());
  EXPECT_FALSE(fs::exists(childFolder)) << childFolder;
  EXPECT_TRUE(fs::exists(folder.value()));
}

TEST(TemporaryFolder, NewFilesArePrivateAndNeverFollowALink) {
  auto folder = files::temporaryDirectory();
  ASSERT_TRUE(folder.ok()) << folder.error().description;
  const fs::path file = folder.value() / "private.caf";
  const mode_t previous = ::umask(0);
  auto created = files::createPrivateFile(file);
  ::umask(previous);
  ASSERT_TRUE(created.ok()) << created.error().description;
  ::close(created.value());
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(files::createPrivateFile(file).ok()) << "an existing file is not taken over";
  const fs::path target = folder.value() / "target", link = folder.value() / "link";
  fs::create_symlink(target, link);
  EXPECT_FALSE(files::createPrivateFile(link).ok());
  EXPECT_FALSE(fs::exists(target)) << "the link was followed";
}

}  // namespace
