/*
 * Checks how images and bitmaps interpret raw memory: displayed size from orientation and scale,
 * pixel layouts, conversion, validation and cropping. Most tests build a small bitmap whose
 * colours are known, then read it through pixelAt, which gives unmultiplied RGBA whatever the
 * layout. That common form is what lets differently stored pixels be compared directly. Creation
 * and cropping signal refusal with an empty result.
 */
#include <gtest/gtest.h>

#include "GraphicsTestSupport.h"
#include "platform/graphics/Image.h"

using namespace platform;
using namespace graphics_test;

TEST(GraphicsImage, SizeAppliesOrientationAndScale) {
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
    // Sides are swapped for the four quarter-turn orientations, then divided by the scale: Right
    // at scale 2 turns 1280 × 720 into 720 × 1280 and then 360 × 640. The stored pixel dimensions
    // stay untouched.
    auto image = Image::create(bitmap, c.scale, c.o);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), c.expected) << static_cast<int>(c.o);
    EXPECT_EQ(image->pixelWidth(), 1280);
    EXPECT_EQ(image->pixelHeight(), 720);
  }
}

TEST(GraphicsImage, RawPixelsOfEveryLayoutReadTheSame) {
  // One half-transparent orange pixel, written in each layout by hand.
  struct Case { const char* name; PixelFormat format; std::vector<std::uint8_t> bytes; };
  // The colour is 255, 128, 0 at alpha 128. Premultiplied, red becomes 128 and green 128 × 128 /
  // 255, about 64. Little32 reverses the bytes of each word, so R, G, B, A lies in memory as A, B,
  // G, R.
  const Case cases[] = {
      {"BGRA premultiplied", PixelFormat::bgraPremultiplied(), {0, 64, 128, 128}},
      {"RGBA premultiplied", PixelFormat::rgbaPremultiplied(), {128, 64, 0, 128}},
      {"RGBA", PixelFormat::rgba(), {255, 128, 0, 128}},
      {"ARGB big", {8, 32, ColorSpace::DeviceRGB, AlphaInfo::First, ByteOrder::Big32}, {128, 255, 128, 0}},
      {"ARGB premultiplied big", {8, 32, ColorSpace::DeviceRGB, AlphaInfo::PremultipliedFirst, ByteOrder::Big32}, {128, 128, 64, 0}},
      {"RGBA premultiplied little", {8, 32, ColorSpace::DeviceRGB, AlphaInfo::PremultipliedLast, ByteOrder::Little32}, {128, 0, 64, 128}},
  };
  for (const auto& c : cases) {
    auto image = Image::createWithPixels(1, 1, 4, c.format, Data(c.bytes));
    ASSERT_TRUE(image) << c.name;
    RGBA8 p = image->bitmap()->pixelAt(0, 0);
    EXPECT_NEAR(p.r, 255, 1) << c.name;
    // Undoing the multiplication gives 64 × 255 / 128 = 127.5, hence the tolerance.
    EXPECT_NEAR(p.g, 128, 1) << c.name;
    EXPECT_EQ(p.b, 0) << c.name;
    EXPECT_EQ(p.a, 128) << c.name;
    EXPECT_EQ(image->bitmapInfo(), c.format.bitmapInfo()) << c.name;
  }
  // Opaque layouts: the unused byte is not alpha.
  auto rgbx = Image::createWithPixels(1, 1, 4, PixelFormat::rgbx(), Data{10, 20, 30, 0});
  EXPECT_EQ(rgbx->bitmap()->pixelAt(0, 0), (RGBA8{10, 20, 30, 255}));
  auto rgb = Image::createWithPixels(2, 1, 0, PixelFormat::rgb(), Data{10, 20, 30, 40, 50, 60});
  EXPECT_EQ(rgb->bitmap()->pixelAt(1, 0), (RGBA8{40, 50, 60, 255}));
  auto gray = Image::createWithPixels(1, 1, 0, PixelFormat::gray(), Data{77});
  EXPECT_EQ(gray->bitmap()->pixelAt(0, 0), (RGBA8{77, 77, 77, 255}));
}

TEST(GraphicsImage, ConversionKeepsPixels) {
  auto source = quadrants(6, 4);
  // The source is opaque, so premultiplying changes no colour and even the format without alpha
  // can be compared exactly.
  for (auto format : {PixelFormat::rgba(), PixelFormat::rgbaPremultiplied(), PixelFormat::rgb(), PixelFormat::bgraPremultiplied()}) {
    auto converted = source->converted(format);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->format(), format);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x) ASSERT_EQ(converted->pixelAt(x, y), source->pixelAt(x, y)) << x << "," << y;
  }
}

TEST(GraphicsImage, RefusesWhatDoesNotFit) {
  // A row length of 0 means tightly packed rows: 4 pixels of 4 bytes over 4 rows need exactly 64
  // bytes, so only the dimension is wrong here.
  EXPECT_FALSE(Image::createWithPixels(0, 4, 0, PixelFormat::bgrx(), Data(64)));
  EXPECT_FALSE(Image::createWithPixels(4, -1, 0, PixelFormat::bgrx(), Data(64)));
  EXPECT_FALSE(Image::createWithPixels(4, 4, 0, PixelFormat::bgrx(), Data(63)));     // one byte short
  EXPECT_FALSE(Image::createWithPixels(4, 4, 15, PixelFormat::bgrx(), Data(64)));    // rows shorter than pixels
  // The data suffices for 40000 grey pixels; it is the width itself that is refused.
  EXPECT_FALSE(Image::createWithPixels(40000, 1, 0, PixelFormat::gray(), Data(40000)));
  // Likewise 4 × 4 × 8 = 128 bytes are enough, leaving the 16-bit component format as the reason.
  EXPECT_FALSE(Image::createWithPixels(4, 4, 0, PixelFormat{16, 64, ColorSpace::DeviceRGB, AlphaInfo::Last, ByteOrder::Default}, Data(128)));
  EXPECT_FALSE(Image::create(quadrants(2, 2), 0));
  EXPECT_FALSE(Image::create(nullptr));
  // Rows with padding, the last one without: enough.
  EXPECT_TRUE(Image::createWithPixels(3, 2, 16, PixelFormat::bgrx(), Data(16 + 12)));
}

TEST(GraphicsImage, CroppingTakesStoredPixelsAndClips) {
  auto source = quadrants(8, 6);
  // The source changes colour at x = 4 and y = 3, so the split falls in the middle of this band:
  // its pixel (3, 0) is source pixel (5, 1), which is green.
  auto band = source->cropped(2, 1, 4, 4);
  ASSERT_TRUE(band);
  EXPECT_EQ(band->width(), 4);
  EXPECT_EQ(band->height(), 4);
  EXPECT_EQ(band->pixelAt(0, 0), kRed);
  EXPECT_EQ(band->pixelAt(3, 0), kGreen);
  EXPECT_EQ(band->pixelAt(0, 3), kBlue);
  // Only columns 6 and 7 and rows 4 and 5 exist, so the request shrinks to 2 × 2.
  auto clipped = source->cropped(6, 4, 10, 10);
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->width(), 2);
  EXPECT_EQ(clipped->height(), 2);
  // Column 8 is just past the last one, so nothing remains after clipping.
  EXPECT_FALSE(source->cropped(8, 0, 2, 2));
  EXPECT_FALSE(source->cropped(0, 0, 0, 2));
}
