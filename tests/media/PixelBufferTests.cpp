/*
 * Checks which sizes and formats PixelBuffer accepts, then converts a small picture from BGRA to
 * two-plane YCbCr and back and compares the colours.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/media/PixelBuffer.h"

using platform::PixelBuffer;

TEST(PixelBuffer, RefusesBadSizesAndOddBiPlanarSizes) {
  struct Case { PixelBuffer::Format format; int w, h; bool ok; };
  // Odd sizes are fine for BGRA but not for the two-plane format, whose colour plane has half the
  // width and height.
  const Case cases[] = {
      {PixelBuffer::Format::BGRA32, 0, 10, false},  {PixelBuffer::Format::BGRA32, 10, -1, false},
      {PixelBuffer::Format::BGRA32, 16385, 2, false}, {PixelBuffer::Format::BGRA32, 3, 3, true},
      {PixelBuffer::Format::YpCbCr420BiPlanarFullRange, 3, 4, false},
      {PixelBuffer::Format::YpCbCr420BiPlanarFullRange, 4, 2, true},
      {static_cast<PixelBuffer::Format>(7), 4, 4, false},
  };
  for (const auto& c : cases) EXPECT_EQ(PixelBuffer::create(c.format, c.w, c.h).ok(), c.ok) << c.w << "x" << c.h;
}

TEST(PixelBuffer, PlanesAndRoundTripThroughBiPlanar) {
  auto made = PixelBuffer::create(PixelBuffer::Format::BGRA32, 6, 4);
  ASSERT_TRUE(made.ok());
  auto bgra = made.value();
  // Six pixels of four bytes are 24; a row may be longer, so the loops step by bytesPerRow.
  EXPECT_GE(bgra->bytesPerRow(), 24u);
  // Flat colour blocks of 2 × 2 survive the 4:2:0 subsampling to within rounding.
  const std::uint8_t colours[3][3] = {{200, 40, 10}, {20, 180, 90}, {128, 128, 128}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      std::uint8_t* p = bgra->mutableBaseAddress() + y * bgra->bytesPerRow() + 4 * x;
      // Columns 0 and 1 take the first colour, 2 and 3 the second, 4 and 5 the third.
      for (int c = 0; c < 3; ++c) p[c] = colours[x / 2][c];
      p[3] = 255;
    }
  auto yuv = bgra->convertedToYpCbCr420();
  ASSERT_TRUE(yuv.ok());
  EXPECT_EQ(yuv.value()->planeCount(), 2);
  EXPECT_EQ(yuv.value()->widthOfPlane(1), 3);
  EXPECT_EQ(yuv.value()->heightOfPlane(1), 2);
  // Column 4 of the first row lies in the grey block.
  EXPECT_EQ(yuv.value()->baseAddress(0)[4], 128);  // grey is luma 128
  auto back = yuv.value()->convertedToBGRA();
  ASSERT_TRUE(back.ok());
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x)
      for (int c = 0; c < 3; ++c)
        EXPECT_LE(std::abs(back.value()->baseAddress()[y * back.value()->bytesPerRow() + 4 * x + c] - colours[x / 2][c]), 2)
            << x << "," << y << " channel " << c;
  // A buffer already in this format is refused, not copied.
  EXPECT_FALSE(yuv.value()->convertedToYpCbCr420().ok());
}
