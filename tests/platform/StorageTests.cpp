#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/storage/Bundle.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/UserDefaults.h"
#include "platform/testing/TestEnvironment.h"

using namespace platform;

namespace {

std::filesystem::path storeFile(const char* name) { return platform::testing::scratchDirectory() / "stores" / name / "defaults.json"; }

TEST(UserDefaults, ValuesSurviveANewProcessInAPrivateFile) {
  auto path = storeFile("survive");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto d = UserDefaults::openAtPath(path);
    d->setObject("cache", Json{{"uid", "u1"}, {"n", 3}});
    d->setData("png", Data{0x89, 'P', 'N', 'G', 0, 255});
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
  EXPECT_FALSE(UserDefaults::openAtPath(path)->objectForKey("cache"));
}

TEST(UserDefaults, AnInterruptedWriteLeavesThePreviousContentReadable) {
  auto path = storeFile("interrupted");
  UserDefaults::openAtPath(path)->setObject("v", "before");
  // A writer killed at a random moment while it rewrites the file with large values.
  for (int round = 0; round < 5; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto d = UserDefaults::openAtPath(path);
      for (int i = 0;; ++i) d->setObject("v", std::string(200000 + i, static_cast<char>('a' + i % 26)));
    }
    usleep(static_cast<useconds_t>(2000 + round * 3000));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    auto d = UserDefaults::openAtPath(path);
    EXPECT_FALSE(d->lastLoadError()) << "round " << round;
    ASSERT_TRUE(d->objectForKey("v")) << "round " << round;
  }
}

TEST(UserDefaults, ADamagedFileIsMovedAsideAndReported) {
  auto path = storeFile("damaged");
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "{ this is not json";
  auto d = UserDefaults::openAtPath(path);
  ASSERT_TRUE(d->lastLoadError());
  EXPECT_FALSE(d->objectForKey("anything"));
  bool keptAside = false;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
    if (e.path().filename().string().find("defaults.json.damaged-") == 0) {
      std::ifstream in(e.path());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      keptAside = text == "{ this is not json";
    }
  EXPECT_TRUE(keptAside);
}

TEST(UserDefaults, StandardStoreLivesInTheApplicationDataFolder) {
  auto& d = UserDefaults::standard();
  d.setObject("k", 1);
  EXPECT_EQ(d.path(), files::applicationDataDirectory() / "defaults.json");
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
  EXPECT_FALSE(b->pathForResource("../Info", "json", "YVSDK.bundle")) << "names cannot climb out of the bundle";
  EXPECT_EQ(stringFromData(*b->dataForResource("yv_back", "png", "YVSDK.bundle")), "png");
}

TEST(Bundle, TheKitBundleIsFoundAndHasItsVersion) {
  auto kit = Bundle::kit();
  EXPECT_TRUE(files::isDirectory(kit->bundlePath())) << kit->bundlePath();
  EXPECT_TRUE(kit->infoString("CFBundleShortVersionString"));
  EXPECT_FALSE(Bundle::main()->bundleIdentifier().empty());
}

}  // namespace
