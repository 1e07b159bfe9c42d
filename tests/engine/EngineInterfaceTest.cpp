// The engine's shared interface: handle sizes, bitmap header rules and their failure codes, and
// BitmapConvertBmp.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "EngineLines.h"
#include "IDCardDetect.h"
#include "ImageQuality.h"
#include "SceneGenerator.h"

namespace {

using engine_test::HandlePtr;

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

TEST(EngineHandle, SizesFollowTheNominalFrame) {
  HandlePtr h(IDCardDetect_CreateHandle(720, 450));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->workSize, 4567140u);
  EXPECT_EQ(h->rowCopySize, 1305540u);
  EXPECT_EQ(h->greySize, 649350u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h->workAligned) % 16, 0u);
  EXPECT_GE(h->workAligned, h->work);
  EXPECT_LT(h->workAligned, h->work + 16);
  EXPECT_EQ(IDCardDetect_DeleteHandle(nullptr), -2);
}

TEST(EngineHandle, RefusesSizesItCannotHold) {
  const int bad[][2] = {{0, 450}, {720, 0}, {-1, 10}, {10, -5}, {200000, 200000}, {1 << 30, 1}};
  for (const auto& s : bad) {
    IDCardDetectHandle* h = IDCardDetect_CreateHandle(s[0], s[1]);
    EXPECT_EQ(h, nullptr) << s[0] << " x " << s[1];
    IDCardDetect_DeleteHandle(h);
  }
}

TEST(EngineBitmapConvertBmp, WritesHeaderAndPaddedRows) {
  // 2 rows of 5 four-byte pixels; bytes 1..3 of each survive, rows padded to 16
  std::vector<uint8_t> src(2 * 5 * 4);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i + 1);
  std::vector<uint8_t> dst(54 + 16 * 2, 0xEE);
  ASSERT_EQ(BitmapConvertBmp(src.data(), 2, 5, dst.data(), 0), 0);
  EXPECT_EQ(dst[0], 'B');
  EXPECT_EQ(dst[1], 'M');
  EXPECT_EQ(dst[2] | dst[3] << 8, 54 + 32);
  for (int i = 6; i < 14; ++i) EXPECT_EQ(dst[i], 0) << i;
  EXPECT_EQ(dst[14], 0xEE);  // the information header is the caller's
  EXPECT_EQ(dst[54], 2);
  EXPECT_EQ(dst[55], 3);
  EXPECT_EQ(dst[56], 4);
  EXPECT_EQ(dst[57], 6);
  EXPECT_EQ(dst[54 + 14], 20);
  EXPECT_EQ(dst[54 + 15], 0);  // padding
  EXPECT_EQ(dst[54 + 16], 22);  // second row starts with the second source row

  std::vector<uint8_t> flipped(54 + 32, 0xEE);
  ASSERT_EQ(BitmapConvertBmp(src.data(), 2, 5, flipped.data(), 1), 0);
  EXPECT_EQ(flipped[54 + 16], 2);  // the first source row is the last stored row
  EXPECT_EQ(flipped[54], 22);
}

TEST(EngineBitmapConvertBmp, RefusesBadArguments) {
  std::vector<uint8_t> src(64, 1);
  struct Case {
    const uint8_t* src;
    int h, w;
    bool dest;
    int flip;
    bool headerWritten;
  } cases[] = {
      {src.data(), 0, 4, true, 0, false}, {src.data(), 4, 0, true, 0, false}, {nullptr, 2, 2, true, 0, false},
      {src.data(), 2, 2, false, 0, false}, {src.data(), 2, 2, true, 2, true},  {src.data(), 2, 2, true, -1, true},
      {src.data(), 1 << 20, 1 << 20, true, 0, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> dst(54 + 8 * 2, 0xEE);
    EXPECT_EQ(BitmapConvertBmp(c.src, c.h, c.w, c.dest ? dst.data() : nullptr, c.flip), -1);
    EXPECT_EQ(dst[0], c.headerWritten ? 'B' : 0xEE);
    EXPECT_EQ(dst[54], 0xEE);  // no pixel written
  }
}

// Inconsistent headers give each entry point's failure code. The buffers are exactly the header, so any
// read of pixels would show under the address sanitizer.
TEST(EngineBitmapHeader, InconsistentHeadersAreRefusedWithoutReadingPixels) {
  struct Case {
    const char* what;
    int32_t width, height;
    uint16_t bits;
    uint32_t sizeImage;
  } cases[] = {
      {"zero width", 0, 450, 32, 0},
      {"negative height", 720, -450, 32, 0},
      {"zero height", 720, 0, 32, 0},
      {"16 bits", 720, 450, 16, 0},
      {"1 bit", 720, 450, 1, 0},
      {"stride overflows", 0x7FFFFFFF, 1, 32, 0},
      {"size overflows", 0x10000, 0x10000, 32, 0},
      {"biSizeImage stride overflows", 1, 1, 24, 0xFFFFFFFFu},
  };
  HandlePtr h(IDCardDetect_CreateHandle(720, 450));
  ASSERT_TRUE(h);
  for (const auto& c : cases) {
    std::vector<uint8_t> b(54, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 18, static_cast<uint32_t>(c.width));
    put32(b, 22, static_cast<uint32_t>(c.height));
    b[28] = static_cast<uint8_t>(c.bits);
    b[29] = static_cast<uint8_t>(c.bits >> 8);
    put32(b, 34, c.sizeImage);
    float corners[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    const float quad[8] = {10, 20, 700, 20, 10, 430, 700, 430};
    unsigned char* out = reinterpret_cast<unsigned char*>(&b);
    EXPECT_EQ(IDCardDetect_DetectPoints(h.get(), b.data(), corners, 10.0f, 0.1f), 0) << c.what;
    EXPECT_EQ(corners[0], 9.0f) << c.what;
    EXPECT_EQ(IDCardDetect_RotateImage(h.get(), b.data(), &out, quad), -1) << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
    EXPECT_EQ(IDCardDetect_JudgeImage(h.get(), b.data()), 0) << c.what;
    EXPECT_EQ(GetImageScore(b.data()), 0.0f) << c.what;
    EXPECT_EQ(VideoBlurDetect(b.data()), 0.0f) << c.what;
  }
}

// Well-formed bitmaps larger than the handle's buffers are refused by the handle's entry points before a
// pixel is read (the buffer holds the header only).
TEST(EngineBitmapHeader, BitmapsLargerThanTheHandleAreRefused) {
  HandlePtr h(IDCardDetect_CreateHandle(160, 100));
  ASSERT_TRUE(h);
  auto full = engine_test::makeBitmap(720, 450, 32, 128);
  std::vector<uint8_t> header(full.begin(), full.begin() + 54);
  float corners[8] = {0};
  const float quad[8] = {0, 0, 719, 0, 0, 449, 719, 449};
  unsigned char* out = nullptr;
  EXPECT_EQ(IDCardDetect_DetectPoints(h.get(), header.data(), corners, 10.0f, 0.1f), 0);
  EXPECT_EQ(IDCardDetect_RotateImage(h.get(), header.data(), &out, quad), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(IDCardDetect_JudgeImage(h.get(), header.data()), 0);
  // a tall, narrow frame whose pixels fit but whose working image (156 columns) would not
  auto tall = engine_test::makeBitmap(2, 8000, 32, 128);
  EXPECT_EQ(IDCardDetect_JudgeImage(h.get(), tall.data()), 0);
  EXPECT_EQ(IDCardDetect_DetectPoints(h.get(), tall.data(), corners, 10.0f, 0.1f), 0);
}

TEST(EngineBitmapHeader, NullArgumentsGiveTheFailureCodes) {
  HandlePtr h(IDCardDetect_CreateHandle(720, 450));
  auto frame = engine_test::makeBitmap(720, 450, 32, 100);
  float corners[8] = {0};
  unsigned char dummy = 0;
  unsigned char* out = &dummy;
  EXPECT_EQ(IDCardDetect_DetectPoints(nullptr, frame.data(), corners, 10.0f, 0.1f), 0);
  EXPECT_EQ(IDCardDetect_DetectPoints(h.get(), nullptr, corners, 10.0f, 0.1f), 0);
  EXPECT_EQ(IDCardDetect_RotateImage(nullptr, frame.data(), &out, corners), -1);
  EXPECT_EQ(out, nullptr);
  out = &dummy;
  EXPECT_EQ(IDCardDetect_RotateImage(h.get(), nullptr, &out, corners), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(IDCardDetect_JudgeImage(nullptr, frame.data()), 0);
  EXPECT_EQ(IDCardDetect_JudgeImage(h.get(), nullptr), 0);
  EXPECT_EQ(GetImageScore(nullptr), 0.0f);
}

// The stride rule: a biSizeImage larger than the computed size sets the stride. The same picture stored
// with 4 bytes of extra padding per row scores the same as the tightly stored one.
// Frames up to 78 pixels wide: the working image's last column samples column W of the row-reversed copy,
// which is the first pixel of the copy's next row (the stored row before); past the copied data the read
// is held at the last pixel.
TEST(EngineWorkingImage, NarrowFramesReadTheCopysNextRow) {
  const int W = 78, H = 50;  // s = 2, t = 0.5: w' = 156, h' = 100
  auto b = engine_test::makeBitmap(W, H, 32, 0);
  for (int y = 0; y < H; ++y) {
    uint8_t* first = engine_test::pixelAt(b, 0, y);
    uint8_t* last = engine_test::pixelAt(b, W - 1, y);
    first[0] = first[1] = first[2] = static_cast<uint8_t>(10 + 2 * y);
    last[0] = last[1] = last[2] = 250;
  }
  engine_test::HandlePtr h(IDCardDetect_CreateHandle(720, 450));
  lsd_image* img = engine_working_image(h.get(), b.data(), 1);
  ASSERT_NE(img, nullptr);
  ASSERT_EQ(img->xsize, 156u);
  ASSERT_EQ(img->ysize, 100u);
  for (int y : {0, 1, 50, 96}) {
    const int row = static_cast<int>(0.5f * static_cast<float>(y) + 0.5);  // row of the reversed copy
    EXPECT_EQ(img->data[y * 156 + 155], static_cast<float>(10 + 2 * (H - 2 - row))) << "working row " << y;
  }
  for (int y : {97, 99})  // copy row 50 would be past the data: held at the last pixel
    EXPECT_EQ(img->data[y * 156 + 155], 250.0f) << "working row " << y;
  lsd_image_free(img);
}

TEST(EngineBitmapHeader, LargerBiSizeImageSetsTheStride) {
  const int W = 40, H = 30;
  auto tight = engine_test::makeBitmap(W, H, 24, 0);
  const int padded = engine_test::bitmapStride(W, 24) + 8;
  std::vector<uint8_t> loose(54 + static_cast<size_t>(padded) * H, 0xAB);  // padding bytes are noise
  std::copy(tight.begin(), tight.begin() + 54, loose.begin());
  put32(loose, 34, static_cast<uint32_t>(padded * H));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      uint8_t v = static_cast<uint8_t>((x * 7 + y * 13) % 200);
      uint8_t* a = engine_test::pixelAt(tight, x, y);
      uint8_t* b = &loose[54 + static_cast<size_t>(y) * padded + static_cast<size_t>(x) * 3];
      a[0] = b[0] = v;
      a[1] = b[1] = static_cast<uint8_t>(v / 2);
      a[2] = b[2] = static_cast<uint8_t>(255 - v);
    }
  EXPECT_GT(GetImageScore(tight.data()), 0.0f);
  EXPECT_EQ(GetImageScore(tight.data()), GetImageScore(loose.data()));
  EXPECT_EQ(VideoBlurDetect(tight.data()), VideoBlurDetect(loose.data()));
}
