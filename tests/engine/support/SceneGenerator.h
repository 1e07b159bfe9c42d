// The engine tests' view of the card picture generator (platform/testing/CardSceneGenerator.h),
// with an owning engine handle.
#pragma once

#include <memory>

#include "IDCardDetect.h"
#include "platform/testing/CardSceneGenerator.h"

namespace engine_test {

using namespace platform::testing::scenes;

// An engine handle that is deleted with its owner.
struct HandleDeleter {
  void operator()(IDCardDetectHandle* h) const { IDCardDetect_DeleteHandle(h); }
};
using HandlePtr = std::unique_ptr<IDCardDetectHandle, HandleDeleter>;

}  // namespace engine_test
