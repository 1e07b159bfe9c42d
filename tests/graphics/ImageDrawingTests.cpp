// Drawing images into new ones: scaling with the orientation applied, and standing them upright.
#include <gtest/gtest.h>

#include <cmath>

#include "GraphicsTestSupport.h"
#include "platform/graphics/ImageDrawing.h"

using namespace platform;
using namespace graphics_test;

TEST(GraphicsImageDrawing, DrawWithSizeStretchesUpright) {
  // Every orientation, shrunk, enlarged, and to a size of no whole pixels (rounded up; its last
  // row and column only partly covered).
  for (const auto& q : kUpright) {
    for (double factor : {0.3, 1.75, 0.61}) {
      auto image = Image::create(quadrants(40, 20), 1, q.orientation);
      const Size want{image->size().width * factor, image->size().height * factor};
      auto drawn = drawWithSize(*image, want);
      ASSERT_TRUE(drawn) << q.name << " " << factor;
      EXPECT_EQ(drawn->size(), (Size{std::ceil(want.width), std::ceil(want.height)})) << q.name << " " << factor;
      EXPECT_EQ(drawn->orientation(), ImageOrientation::Up);
      if (factor != 0.61) EXPECT_TRUE(standsUpright(*drawn->bitmap(), q)) << q.name << " " << factor;
      else EXPECT_EQ(drawn->bitmap()->pixelAt(2, 2), q.topLeft) << q.name;
    }
  }
  auto image = Image::create(quadrants(40, 20), 1, ImageOrientation::Right);
  EXPECT_EQ(drawWithSize(*image, {30, 60})->size(), (Size{30, 60}));
  EXPECT_FALSE(drawWithSize(*image, {0, 60}));
  EXPECT_FALSE(drawWithSize(*image, {30, -1}));
}

TEST(GraphicsImageDrawing, EveryOrientationIsRedrawnUpright) {
  for (auto layout : {PixelFormat::bgrx(), PixelFormat::bgraPremultiplied(), PixelFormat::rgbaPremultiplied()}) {
    auto pixels = quadrants(8, 4, layout);
    for (const auto& q : kUpright) {
      auto image = Image::create(pixels, 1, q.orientation);
      auto upright = adjustOrientation(image);
      ASSERT_TRUE(upright) << q.name;
      EXPECT_EQ(upright->orientation(), ImageOrientation::Up);
      EXPECT_EQ(upright->size(), image->size()) << q.name;
      EXPECT_EQ(upright->bitmap()->format(), layout) << q.name;  // the source's own layout
      EXPECT_TRUE(standsUpright(*upright->bitmap(), q));
    }
  }
  auto up = Image::create(quadrants(8, 4));
  EXPECT_EQ(adjustOrientation(up), up);
  EXPECT_FALSE(adjustOrientation(nullptr));
}

TEST(GraphicsImageDrawing, AnUprightPhoneFrame) {
  auto frame = Image::create(quadrants(1280, 720), 1, ImageOrientation::Right);
  auto upright = adjustOrientation(frame);
  ASSERT_TRUE(upright);
  EXPECT_EQ(upright->pixelWidth(), 720);
  EXPECT_EQ(upright->pixelHeight(), 1280);
  EXPECT_TRUE(standsUpright(*upright->bitmap(), kUpright[3]));
  // Layouts a context cannot draw into still give an upright image.
  auto rgb = Image::create(quadrants(8, 4)->converted(PixelFormat::rgb()), 1, ImageOrientation::Left);
  auto fixed = adjustOrientation(rgb);
  ASSERT_TRUE(fixed);
  EXPECT_TRUE(standsUpright(*fixed->bitmap(), kUpright[2]));
}
