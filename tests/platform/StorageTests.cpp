/*
 * Tests the key-value store and its file on disk, then the lookup of resources in bundles. The
 * store tests mostly write through one instance and check through another opened on the same path,
 * so that what is read has been through the file. Forked children provide what one process cannot:
 * a separate writer, a kill in mid-write, a low descriptor limit and two writers at once. A child
 * reports through its exit status, because a gtest failure recorded there would not reach the
 * parent.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "platform/storage/Bundle.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/UserDefaults.h"
#include "platform/testing/TestEnvironment.h"

using namespace platform;

namespace {

// Only builds the path and creates nothing, so the folder is made by the store or by the test. A
// folder per name keeps one test's side files out of another's listing.
std::filesystem::path storeFile(const char* name) { return platform::testing::scratchDirectory() / "stores" / name / "defaults.json"; }

TEST(UserDefaults, ValuesSurviveANewProcessInAPrivateFile) {
  auto path = storeFile("survive");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto d = UserDefaults::openAtPath(path);
    d->setObject("cache", Json{{"uid", "u1"}, {"n", 3}});
    // The zero byte and the bytes above 127 are not plain text, so they check that binary data is
    // neither cut short nor altered.
    d->setData("png", Data{0x89, 'P', 'N', 'G', 0, 255});
    // _exit skips destructors and the exit handlers inherited from the parent, so the child relies
    // on synchronize for the write and for its result.
    _exit(d->synchronize().ok() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto d = UserDefaults::openAtPath(path);
  EXPECT_EQ(d->objectForKey("cache"), (Json{{"uid", "u1"}, {"n", 3}}));
  EXPECT_EQ(d->dataForKey("png"), (Data{0x89, 'P', 'N', 'G', 0, 255}));
  EXPECT_FALSE(d->objectForKey("absent"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  d->removeObjectForKey("cache");
  // There is no synchronize in between: the removal has to be visible to a second open as soon as
  // the call returns.
  EXPECT_FALSE(UserDefaults::openAtPath(path)->objectForKey("cache"));
}

TEST(UserDefaults, AnInterruptedWriteLeavesThePreviousContentReadable) {
  auto path = storeFile("interrupted");
  // Puts a complete value in the file first, so even a child killed before its first write leaves
  // something to read.
  UserDefaults::openAtPath(path)->setObject("v", "before");
  // A writer killed at a random moment while it rewrites the file with large values.
  for (int round = 0; round < 5; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto d = UserDefaults::openAtPath(path);
      // Never ends by itself; the parent's kill stops it. Both length and letter change with each
      // pass, so every write replaces the whole value.
      for (int i = 0;; ++i) d->setObject("v", std::string(200000 + i, static_cast<char>('a' + i % 26)));
    }
    // The delays are 2, 5, 8, 11 and 14 ms, which spreads the kills over different stages of
    // writing.
    usleep(static_cast<useconds_t>(2000 + round * 3000));
    kill(child, SIGKILL);
    // Waiting makes sure the writer is gone before the file is opened again, and leaves no zombie
    // behind.
    waitpid(child, nullptr, 0);
    auto d = UserDefaults::openAtPath(path);
    // Which value survived does not matter, the old or a newer one, as long as the file loads and
    // the key is there.
    EXPECT_FALSE(d->lastLoadError()) << "round " << round;
    ASSERT_TRUE(d->objectForKey("v")) << "round " << round;
  }
}

TEST(UserDefaults, ADamagedFileIsMovedAsideAndReported) {
  auto path = storeFile("damaged");
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the store opens it.
  std::ofstream(path) << "{ this is not json";
  auto d = UserDefaults::openAtPath(path);
  ASSERT_TRUE(d->lastLoadError());
  EXPECT_FALSE(d->objectForKey("anything"));
  bool keptAside = false;
  // The end of the kept file's name is not known in advance, so it is looked up by its prefix and
  // its text compared in full.
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
    if (e.path().filename().string().find("defaults.json.damaged-") == 0) {
      std::ifstream in(e.path());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      keptAside = text == "{ this is not json";
    }
  EXPECT_TRUE(keptAside);
}

// Runs `body` in a child process and returns its exit code (-1 when it did not exit normally).
int inChild(const std::function<int()>& body) {
  pid_t child = fork();
  // The child leaves here and never returns into the test, which would otherwise run on in two
  // processes.
  if (child == 0) _exit(body());
  int status = 0;
  // A failed fork is tested first, because waitpid with -1 would wait for any child at all.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Uses up the file descriptors below a low limit; closing them gives them back.
std::vector<int> exhaustDescriptors() {
  // Lowers the hard limit along with the soft one, which an unprivileged process cannot undo, so
  // this belongs in a child process only.
  rlimit low{64, 64};
  setrlimit(RLIMIT_NOFILE, &low);
  std::vector<int> taken;
  // Opens until the system refuses, so no descriptor is left for the store when it tries to read
  // its file.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
  return taken;
}

TEST(UserDefaults, AFileThatCannotBeReadIsNeverOverwritten) {
  auto path = storeFile("unreadable");
  {
    auto d = UserDefaults::openAtPath(path);
    d->setObject("a", 1);
    d->setObject("b", "二");
  }
  // Loading fails for want of descriptors; by the first write they are back.
  EXPECT_EQ(inChild([&] {
              auto taken = exhaustDescriptors();
              auto d = UserDefaults::openAtPath(path);
              bool reported = d->lastLoadError().has_value();
              for (int fd : taken) ::close(fd);
              // The store could not read the file when it was opened, so this write must take in
              // what is on disk. Saving only its own view would lose the keys a and b, which is
              // why a is looked up right after.
              d->setObject("c", 3);
              return reported && d->objectForKey("a") == Json(1) ? 0 : 1;
            }),
            0);
  // Loading and writing both fail: the write is refused and the file stays as it was.
  EXPECT_EQ(inChild([&] {
              auto taken = exhaustDescriptors();
              auto d = UserDefaults::openAtPath(path);
              d->setObject("d", 4);
              // Asked while the descriptors are still used up, so the refusal has to come back
              // through synchronize.
              bool refused = !d->synchronize().ok();
              for (int fd : taken) ::close(fd);
              return refused ? 0 : 1;
            }),
            0);
  // Sums up both children: c was written once descriptors were back, d was refused, and the first
  // two values are untouched.
  auto d = UserDefaults::openAtPath(path);
  EXPECT_FALSE(d->lastLoadError());
  EXPECT_EQ(d->objectForKey("a"), Json(1));
  EXPECT_EQ(d->objectForKey("b"), Json("二"));
  EXPECT_EQ(d->objectForKey("c"), Json(3));
  EXPECT_FALSE(d->objectForKey("d"));
}

TEST(UserDefaults, TwoProcessesWritingOneStoreKeepEachOthersKeys) {
  auto path = storeFile("shared");
  UserDefaults::openAtPath(path)->setObject("before", true);
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Both open the store before either writes.
      auto d = UserDefaults::openAtPath(path);
      // Gives both children time to load the file while it holds only the first key. From then on
      // neither copy has the other's keys, so a writer that saved just its own copy would erase
      // them.
      usleep(20000);
      bool ok = true;
      for (int i = 0; i < 40; ++i) {
        d->setObject("w" + std::to_string(writer) + "-" + std::to_string(i), i);
        ok = ok && d->synchronize().ok();
      }
      // A removal has to hold against the other writer too, whose later saves must not bring the
      // key back.
      d->removeObjectForKey("w" + std::to_string(writer) + "-0");
      _exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto d = UserDefaults::openAtPath(path);
  EXPECT_EQ(d->objectForKey("before"), Json(true));
  for (int writer = 0; writer < 2; ++writer) {
    EXPECT_FALSE(d->objectForKey("w" + std::to_string(writer) + "-0"));
    // Starts at 1 because each writer removed its key 0, which leaves 39 keys from each.
    for (int i = 1; i < 40; ++i)
      EXPECT_EQ(d->objectForKey("w" + std::to_string(writer) + "-" + std::to_string(i)), Json(i)) << writer << " " << i;
  }
}

TEST(UserDefaults, LoadClearsLeftoversAndKeepsTheFolderAsFound) {
  // A folder the host made keeps its mode; a folder the store makes is private.
  auto hostFolder = platform::testing::scratchDirectory() / "stores" / "host-folder";
  std::filesystem::create_directories(hostFolder);
  ::chmod(hostFolder.c_str(), 0755);
  auto path = hostFolder / "defaults.json";
  // Looks like a temporary file left by a broken-off write. Opening the store has to clear it
  // before anything is written, while the unrelated notes.txt must stay.
  std::ofstream(hostFolder / "defaults.json.tmp-Ab12Cd") << "{\"half\": ";
  std::ofstream(hostFolder / "notes.txt") << "the host's own file";
  auto d = UserDefaults::openAtPath(path);
  EXPECT_FALSE(std::filesystem::exists(hostFolder / "defaults.json.tmp-Ab12Cd"));
  EXPECT_TRUE(std::filesystem::exists(hostFolder / "notes.txt"));
  d->setObject("k", 1);
  struct stat st {};
  ASSERT_EQ(stat(hostFolder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto made = storeFile("made-folder");
  UserDefaults::openAtPath(made)->setObject("k", 1);
  ASSERT_EQ(stat(made.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Damaged files kept in the same second keep distinct names.
  for (int i = 0; i < 3; ++i) {
    // Each open moves the damaged file away, so every pass starts a new one at the same path and
    // three must pile up beside it.
    std::ofstream(path) << "damaged " << i;
    EXPECT_TRUE(UserDefaults::openAtPath(path)->lastLoadError());
  }
  // rfind from position 0 can match only at the start of the name, so each comparison adds 1 for a
  // name with the prefix and 0 for others.
  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(hostFolder))
    kept += e.path().filename().string().rfind("defaults.json.damaged-", 0) == 0;
  EXPECT_EQ(kept, 3);
}

TEST(UserDefaults, StandardStoreLivesInTheApplicationDataFolder) {
  auto& d = UserDefaults::standard();
  d.setObject("k", 1);
  EXPECT_EQ(d.path(), files::applicationDataDirectory() / "defaults.json");
  // The file must exist without a call to synchronize.
  EXPECT_TRUE(files::fileExists(d.path()));
}

TEST(Bundle, ResourcesByNameAndTypeAndTheInfoDictionary) {
  auto dir = platform::testing::scratchDirectory() / "Host.app";
  std::filesystem::create_directories(dir / "YVSDK.bundle");
  std::ofstream(dir / "Info.json") << R"({"CFBundleIdentifier": "com.example.host", "CFBundleShortVersionString": "2.1", "CFBundleDisplayName": "示例"})";
  std::ofstream(dir / "YVSDK.bundle" / "yv_back.png") << "png";
  auto b = Bundle::atPath(dir);
  EXPECT_EQ(b->bundleIdentifier(), "com.example.host");
  EXPECT_EQ(b->infoString("CFBundleShortVersionString"), "2.1");
  EXPECT_EQ(b->infoString("CFBundleDisplayName"), "示例");
  EXPECT_TRUE(b->pathForResource("YVSDK", "bundle"));
  EXPECT_TRUE(b->pathForResource("yv_back", "png", "YVSDK.bundle"));
  EXPECT_FALSE(b->pathForResource("missing", "png"));
  // Info.json does exist one level above YVSDK.bundle, so this lookup fails because the name is
  // refused and not because the file is absent.
  EXPECT_FALSE(b->pathForResource("../Info", "json", "YVSDK.bundle")) << "names cannot climb out of the bundle";
  EXPECT_EQ(stringFromData(*b->dataForResource("yv_back", "png", "YVSDK.bundle")), "png");
}

// These bundles are not made by the test, so it checks that values are present and not what they
// are.
TEST(Bundle, TheKitBundleIsFoundAndHasItsVersion) {
  auto kit = Bundle::kit();
  EXPECT_TRUE(files::isDirectory(kit->bundlePath())) << kit->bundlePath();
  EXPECT_TRUE(kit->infoString("CFBundleShortVersionString"));
  EXPECT_FALSE(Bundle::main()->bundleIdentifier().empty());
}

}  // namespace
