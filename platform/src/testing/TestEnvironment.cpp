#include "platform/testing/TestEnvironment.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/core/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "platform/storage/Bundle.h"

namespace platform::testing {

namespace {
std::filesystem::path g_scratch;
pid_t g_scratchMaker = 0;

void removeScratch() {
  // A forked child that exits normally leaves its parent's folder alone.
  std::error_code ec;
  if (!g_scratch.empty() && g_scratchMaker == getpid()) std::filesystem::remove_all(g_scratch, ec);
}
}  // namespace

void setUpTestEnvironment(const TestEnvironmentOptions& options) {
  // Tests and the demo play their sounds to a silent output (which still takes real time), unless
  // the environment asks for another.
  setenv("BRIVAN_AUDIO_OUTPUT", "null", 0);
  if (options.isolateStorage) {
    const char* t = std::getenv("TMPDIR");
    std::string base = std::string(t && *t ? t : "/tmp") + "/brivan-test-XXXXXX";
    if (mkdtemp(base.data())) {
      g_scratch = base;
      g_scratchMaker = getpid();
      for (const char* sub : {"data", "config", "cache", "tmp"}) std::filesystem::create_directories(g_scratch / sub);
      setenv("XDG_DATA_HOME", (g_scratch / "data").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (g_scratch / "config").c_str(), 1);
      setenv("XDG_CACHE_HOME", (g_scratch / "cache").c_str(), 1);
      setenv("TMPDIR", (g_scratch / "tmp").c_str(), 1);
      std::atexit(removeScratch);
    }
    Bundle::resetForTesting();
  }
  Settings::shared().reload();
  RunLoop::main().setClockKind(options.manualClock ? RunLoop::ClockKind::Manual : RunLoop::ClockKind::Real);
}

const std::filesystem::path& scratchDirectory() { return g_scratch; }

}  // namespace platform::testing
