// Sets up a process for tests and the demo: the calling thread becomes the main thread, the run
// loop's clock is manual (tests) or real (the demo), and the process's storage lives in fresh
// folders of its own (XDG data, config, cache and temporary folders) so that parallel test
// processes never share user defaults or temporary files.
// Threading: call once, first thing, on the thread that is to be the main thread.
#pragma once

#include <filesystem>

namespace platform::testing {

struct TestEnvironmentOptions {
  bool manualClock = true;
  bool isolateStorage = true;
};

void setUpTestEnvironment(const TestEnvironmentOptions& options = {});
// The process's own scratch folder (removed at exit when storage is isolated).
const std::filesystem::path& scratchDirectory();

}  // namespace platform::testing
