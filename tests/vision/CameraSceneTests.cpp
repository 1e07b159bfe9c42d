// The camera scenes: the sensor convention, determinism, and the truth they report.
#include <gtest/gtest.h>

#include "platform/media/PixelBuffer.h"
#include "platform/testing/CameraScenes.h"

using namespace platform;
using namespace platform::testing::scenes;
