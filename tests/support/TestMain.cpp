// The main of every test executable: this thread is the main thread, the clock is manual, and the
// process keeps its storage in folders of its own.
#include <gtest/gtest.h>

#include "platform/testing/TestEnvironment.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  platform::testing::setUpTestEnvironment();
  return RUN_ALL_TESTS();
}
