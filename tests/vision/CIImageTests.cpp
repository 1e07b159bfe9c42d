// Core images: extent, attachments, and rendering rectangles in bottom-left coordinates.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/media/PixelBuffer.h"
#include "platform/vision/CIImage.h"

using namespace platform;

namespace {
// A BGRA frame whose top rows (as stored) are red and whose bottom rows are blue.
std::shared_ptr<PixelBuffer> topRedBottomBlue(int w, int h) {
  auto b = PixelBuffer::create(PixelBuffer::Format::BGRA32, w, h).value();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Rows are found through bytesPerRow, which may be larger than w * 4 when the buffer pads
      // its rows.
      std::uint8_t* p = b->mutableBaseAddress(0) + std::size_t(y) * b->bytesPerRow(0) + std::size_t(x) * 4;
      // With h = 32, stored rows 0 to 15 are red and 16 to 31 blue; an odd height gives its extra
      // row to blue.
      const bool top = y < h / 2;
      p[0] = top ? 0 : 255;
      p[1] = 0;
      p[2] = top ? 255 : 0;
      p[3] = 255;
    }
  return b;
}
}  // namespace

TEST(CIImage, ExtentAndPropertiesComeFromTheFrame) {
  auto frame = topRedBottomBlue(64, 32);
  auto image = CIImage::imageWithCVPixelBuffer_options(frame, {{"{Exif}", {{"BrightnessValue", 3.5}}}});
  ASSERT_TRUE(image);
  EXPECT_EQ(image->extent(), Rect::make(0, 0, 64, 32));
  EXPECT_EQ(image->properties()["{Exif}"]["BrightnessValue"], 3.5);
  EXPECT_EQ(image->pixelBuffer(), frame);
  // Without options the properties are still a JSON object, so a caller can look up keys without a
  // null check.
  EXPECT_TRUE(CIImage::imageWithCVPixelBuffer_options(frame)->properties().is_object());
  EXPECT_FALSE(CIImage::imageWithCVPixelBuffer_options(nullptr));
  EXPECT_FALSE(CIImage::imageWithCGImage(nullptr));
}

TEST(CIImage, RectanglesAreReadWithTheOriginAtTheBottomLeft) {
  for (auto format : {PixelBuffer::Format::BGRA32, PixelBuffer::Format::YpCbCr420BiPlanarFullRange}) {
    std::shared_ptr<const PixelBuffer> frame = topRedBottomBlue(64, 32);
    if (format != PixelBuffer::Format::BGRA32) frame = frame->convertedToYpCbCr420().value();
    auto image = CIImage::imageWithCVPixelBuffer_options(frame);
    // With y counted from the bottom, 0 to 16 covers stored rows 16 to 31, the blue half.
    auto lower = image->createCGImage_fromRect(Rect::make(0, 0, 64, 16));
    auto upper = image->createCGImage_fromRect(Rect::make(0, 16, 64, 16));
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(lower->width(), 64);
    EXPECT_EQ(lower->height(), 16);
    // Limits stand in for exact values because the second pass has been through YCbCr, which
    // doesn't bring colours back exactly.
    EXPECT_GT(lower->pixelAt(10, 8).b, 200);  // blue: the stored bottom rows
    EXPECT_LT(lower->pixelAt(10, 8).r, 60);
    EXPECT_GT(upper->pixelAt(10, 8).r, 200);
    // Fractions round outwards; what lies outside the extent is clipped; nothing left gives none.
    auto rounded = image->createCGImage_fromRect(Rect::make(-5.5, 30.5, 10.2, 9));
    ASSERT_TRUE(rounded);
    // Across, -5.5 to 4.7 rounds out to -6 to 5 and is clipped to 0 to 5.
    EXPECT_EQ(rounded->width(), 5);
    // Upwards, 30.5 to 39.5 rounds out to 30 to 40, and the extent's top at 32 leaves two rows.
    EXPECT_EQ(rounded->height(), 2);
    // The extent ends at x = 64, so this rectangle only touches its edge.
    EXPECT_FALSE(image->createCGImage_fromRect(Rect::make(64, 0, 10, 10)));
    EXPECT_FALSE(image->createCGImage_fromRect(Rect::make(0, 0, 0, 10)));
  }
}

TEST(CIImage, ABitmapImageKeepsItsStoredTopRowOnTop) {
  Data bytes(4 * 4 * 4, 0);
  for (int x = 0; x < 4; ++x) bytes[std::size_t(x) * 4 + 2] = 255;  // stored row 0 red
  auto bitmap = Bitmap::create(4, 4, 16, PixelFormat::bgrx(), bytes);
  auto image = CIImage::imageWithCGImage(bitmap);
  EXPECT_EQ(image->extent(), Rect::make(0, 0, 4, 4));
  // In a height of 4, the row from y = 3 to 4 is the topmost, which is stored row 0.
  EXPECT_EQ(image->createCGImage_fromRect(Rect::make(0, 3, 4, 1))->pixelAt(0, 0).r, 255);
  EXPECT_EQ(image->createCGImage_fromRect(Rect::make(0, 0, 4, 1))->pixelAt(0, 0).r, 0);
}
