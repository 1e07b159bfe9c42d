// The main of every test executable: the environment its tests need (set by the build, never
// overriding what the caller set), this thread as the main thread, the manual clock, and storage
// in folders of the process's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/testing/TestEnvironment.h"

#ifndef BRIVAN_TEST_ENVIRONMENT
#define BRIVAN_TEST_ENVIRONMENT ""
#endif

int main(int argc, char** argv) {
  std::istringstream lines(BRIVAN_TEST_ENVIRONMENT);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos && eq > 0) setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 0);
  }
  ::testing::InitGoogleTest(&argc, argv);
  platform::testing::setUpTestEnvironment();
  return RUN_ALL_TESTS();
}
