// brivan-demo: a host application of the kit on the simulated device, driven by a scripted user.
// Each step prints what it does; the demo exits 0 when every step went well.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <functional>
#include <unistd.h>

#include "DemoSteps.h"
#include "StderrFilter.h"
#include "platform/core/RunLoop.h"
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

int runInWindow(bool scripted, const std::function<int()>& runSteps);

}  // namespace demo

namespace {

int runSteps(double pauseSeconds) {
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
    // In a window, a moment to see how each step ended.
    if (pauseSeconds > 0) platform::RunLoop::main().runUntil([] { return false; }, platform::seconds(pauseSeconds));
  }
  std::printf("\ndemo: %zu steps, %d failed\n", all.size(), failed);
  return failed == 0 ? 0 : 1;
}

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: brivan-demo                       the scripted demo on the simulated device\n"
               "       brivan-demo --window              the kit's jobs in a desktop window, for a person\n"
               "       brivan-demo --window --scripted   the scripted demo shown live in a window\n"
               "       brivan-demo --help                this text\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool window = false, scripted = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--window") {
      window = true;
    } else if (a == "--scripted") {
      scripted = true;
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "brivan-demo: unknown option '%s'\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (scripted && !window) {
    std::fprintf(stderr, "brivan-demo: --scripted needs --window\n");
    usage(stderr);
    return 2;
  }
  // The web engine's processes inherit standard error: the filter is in place before they start.
  demo::StderrFilter::install();
  struct Uninstall {
    ~Uninstall() { demo::StderrFilter::uninstall(); }
  } uninstall;
  // A person at the window hears the prompts on the machine's own output (unless the environment
  // names another); the headless run stays silent.
  if (window) setenv("BRIVAN_AUDIO_OUTPUT", "default", 0);
  platform::testing::setUpTestEnvironment({.manualClock = false, .isolateStorage = true});
  int rc = window ? demo::runInWindow(scripted, [scripted] { return runSteps(scripted ? 1.0 : 0); }) : runSteps(0);
  std::fflush(stdout);
  return rc;
}
