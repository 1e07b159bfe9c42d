// brivan-demo: a host application of the kit on the simulated device, driven by a scripted user.
// Each step prints what it does; the demo exits 0 when every step went well.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "DemoSteps.h"
#include "platform/testing/TestEnvironment.h"

namespace demo {

std::vector<Step>& steps() {
  static std::vector<Step> all;
  return all;
}

std::string outputDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto dir = (ec ? std::filesystem::current_path() : exe.parent_path().parent_path()) / "demo-output";
  std::filesystem::create_directories(dir, ec);
  return dir.string();
}

}  // namespace demo

int main() {
  platform::testing::setUpTestEnvironment({.manualClock = false, .isolateStorage = true});
  auto& all = demo::steps();
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  int failed = 0;
  for (const auto& step : all) {
    std::printf("\n=== %s ===\n", step.name.c_str());
    std::fflush(stdout);
    bool ok = step.run();
    std::printf("--- %s: %s\n", step.name.c_str(), ok ? "ok" : "FAILED");
    std::fflush(stdout);
    if (!ok) ++failed;
  }
  std::printf("\ndemo: %zu steps, %d failed\n", all.size(), failed);
  return failed == 0 ? 0 : 1;
}
