#include <gtest/gtest.h>

#include "GraphicsTestSupport.h"
#include "platform/graphics/Image.h"

using namespace platform;
using namespace graphics_test;

TEST(Image, SizeAppliesOrientationAndScale) {
  auto bitmap = quadrants(1280, 720);
  ASSERT_TRUE(bitmap);
  struct Case { ImageOrientation o; double scale; Size expected; };
  const Case cases[] = {
      {ImageOrientation::Up, 1, {1280, 720}},          {ImageOrientation::Down, 1, {1280, 720}},
      {ImageOrientation::Left, 1, {720, 1280}},        {ImageOrientation::Right, 2, {360, 640}},
      {ImageOrientation::UpMirrored, 2, {640, 360}},   {ImageOrientation::DownMirrored, 1, {1280, 720}},
      {ImageOrientation::LeftMirrored, 1, {720, 1280}}, {ImageOrientation::RightMirrored, 1, {720, 1280}},
  };
  for (const auto& c : cases) {
    auto image = Image::create(bitmap, c.scale, c.o);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), c.expected) << static_cast<int>(c.o);
    EXPECT_EQ(image->pixelWidth(), 1280);
    EXPECT_EQ(image->pixelHeight(), 720);
  }
}
