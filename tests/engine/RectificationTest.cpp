// Perspective rectification: header rewriting, the axis-aligned crop, the bilinear perspective warp to the
// bit, the judgement at the end, and the geometry helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "EngineLines.h"
#include "IDCardDetect.h"
#include "SceneGenerator.h"

using engine_test::makeBitmap;
using engine_test::makeScene;
using engine_test::pixelAt;
using engine_test::placeCard;
using engine_test::SceneParams;

namespace {

using engine_test::HandlePtr;

uint32_t u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

unsigned char* align16(unsigned char* p) {
  return reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(p) + 15u) & ~static_cast<uintptr_t>(15u));
}

// A frame without straight lines (smooth noise), so the judgement passes whatever is cut out of it.
std::vector<uint8_t> noiseFrame(int W = 720, int H = 450) {
  SceneParams p;
  p.width = W;
  p.height = H;
  p.drawCard = false;
  p.background = engine_test::Background::Textured;
  p.backgroundBgr = {120, 130, 140};
  return makeScene(p).bitmap;
}

const uint8_t* outPixel(const unsigned char* out, int x, int row) { return out + 54 + row * 2160 + x * 3; }

}  // namespace

TEST(EngineRotateImage, FullFrameCornersCopyTheFrameAs24Bit) {
  HandlePtr h(IDCardDetect_CreateHandle(720, 450));
  ASSERT_TRUE(h);
  auto frame = noiseFrame();
  const float corners[8] = {0, 0, 719, 0, 0, 449, 719, 449};
  unsigned char* out = nullptr;
  ASSERT_EQ(IDCardDetect_RotateImage(h.get(), frame.data(), &out, corners), 1);
  ASSERT_EQ(out, align16(h->work));  // the axis-aligned output starts at the aligned work buffer
  EXPECT_EQ(h->workAligned, out);
  EXPECT_EQ(out[0], 'B');
  EXPECT_EQ(out[28], 24);
  EXPECT_EQ(u32(out + 2), 972054u);
  EXPECT_EQ(u32(out + 34), 972000u);
  EXPECT_EQ(u32(out + 18), 720u);
  EXPECT_EQ(u32(out + 38), 2835u);  // the rest of the header is copied
  int mismatches = 0;
  for (int y = 0; y < 450; ++y)
    for (int x = 0; x < 720; ++x)
      mismatches += std::memcmp(outPixel(out, x, y), pixelAt(frame, x, y), 3) != 0;
  EXPECT_EQ(mismatches, 0);
}

TEST(EngineRotateImage, AxisAlignedWindowIsStretchedByNearestSampling) {
  HandlePtr h(IDCardDetect_CreateHandle(720, 450));
  auto frame = noiseFrame();
  const float corners[8] = {10, 20, 700, 20, 10, 430, 700, 430};
  unsigned char* out = nullptr;
  ASSERT_EQ(IDCardDetect_RotateImage(h.get(), frame.data(), &out, corners), 1);
  const float sx = 691.0f / 720.0f, sy = 411.0f / 450.0f;
  int mismatches = 0;
  for (int r = 0; r < 450; ++r)
    for (int c = 0; c < 720; ++c) {
      int row = static_cast<int>(sy * static_cast<float>(r)) + 20;
      int col = static_cast<int>(10.0f + sx * static_cast<float>(c));
      mismatches += std::memcmp(outPixel(out, c, r), pixelAt(frame, col, row), 3) != 0;
    }
  EXPECT_EQ(mismatches, 0);
}

TEST(EngineRotateImage, MethodFollowsTheEdgeAngles) {
  HandlePtr h(IDCardDetect_CreateHandle(720, 450));
  auto frame = noiseFrame();
  unsigned char* const axisOut = align16(h->work);
  unsigned char* const perspectiveOut = align16(axisOut + 8 * 720 * 450);
  const float t1 = 690.0f * std::tan(1.0f * 3.14159265f / 180.0f), t3 = 690.0f * std::tan(3.0f * 3.14159265f / 180.0f);
  struct Case {
    const char* what;
    float c[8];
    unsigned char* at;
  } cases[] = {
      {"top edge tilted by 1 degree", {10, 20, 700, 20 + t1, 10, 430, 700, 430}, axisOut},
      {"top edge tilted by 3 degrees", {10, 20, 700, 20 + t3, 10, 430, 700, 430}, perspectiveOut},
      {"sides leaning by 3 degrees", {10, 20, 700, 20, 10 + 0.0524f * 410, 430, 700 + 0.0524f * 410, 430}, perspectiveOut},
  };
  for (const auto& c : cases) {
    unsigned char* out = nullptr;
    int rc = IDCardDetect_RotateImage(h.get(), frame.data(), &out, c.c);
    EXPECT_EQ(rc, 1) << c.what;
    EXPECT_EQ(h->workAligned, c.at) << c.what;
  }
}

// The perspective warp, checked pixel by pixel against the published formulas: the map from
// quadrilateralToQuadrilateral, bilinear sampling with truncation, and output pixels whose source lies in
// the last column or row (or outside) left as the buffer held them.
TEST(EngineRotateImage, PerspectiveWarpMatchesTheBilinearRule) {
  HandlePtr h(IDCardDetect_CreateHandle(720, 450));
  auto frame = noiseFrame();
  const float corners[8] = {-6, 3, 725, -10, 12, 452, 700, 440};
  std::memset(h->work, 0x5A, h->workSize);
  unsigned char* out = nullptr;
  int rc = IDCardDetect_RotateImage(h.get(), frame.data(), &out, corners);
  EXPECT_GE(rc, 0);
  const unsigned char* o = h->workAligned;
  ASSERT_EQ(o, align16(align16(h->work) + 8 * 720 * 450));
  PerspectiveTransform m = quadrilateralToQuadrilateral(0, 0, 719, 0, 0, 449, 719, 449, corners[0], corners[1],
                                                        corners[2], corners[3], corners[4], corners[5],
                                                        corners[6], corners[7]);
  int written = 0, skipped = 0, wrong = 0;
  const unsigned char* in = frame.data() + 54;
  for (int r = 0; r < 450; ++r)
    for (int c = 0; c < 720; ++c) {
      float pt[2] = {static_cast<float>(c), static_cast<float>(r)};
      transformPoints(m, pt, 2);
      const unsigned char* q = o + 54 + r * 2160 + 3 * c;
      bool inside = pt[0] > -1.0f && pt[0] < 719.0f && pt[1] > -1.0f && pt[1] < 449.0f;
      if (!inside) {
        ++skipped;
        wrong += q[0] != 0x5A || q[1] != 0x5A || q[2] != 0x5A;
        continue;
      }
      ++written;
      int ix = static_cast<int>(pt[0]), iy = static_cast<int>(pt[1]);
      float fx = pt[0] - static_cast<float>(ix), fy = pt[1] - static_cast<float>(iy);
      for (int k = 0; k < 3; ++k) {
        auto p = [&](int row, int col) { return static_cast<float>(in[row * 2880 + col * 4 + k]); };
        float upper = (1 - fx) * p(iy, ix) + fx * p(iy, ix + 1);
        float lower = (1 - fx) * p(iy + 1, ix) + fx * p(iy + 1, ix + 1);
        wrong += q[k] != static_cast<unsigned char>(static_cast<int>((1 - fy) * upper + fy * lower));
      }
    }
  EXPECT_GT(skipped, 0);
  EXPECT_GT(written, 300000);
  EXPECT_EQ(wrong, 0);
}

// Where the processor has a vector warp, it must give the portable warp's bytes: arbitrary pixels,
// widths that do not fill whole vector groups, corners inside and far outside the frame, and the pixels
// it must leave alone.
TEST(EngineRotateImage, VectorWarpGivesThePortableBytes) {
  std::mt19937 rng(20261218);
  const struct {
    int w, h;
  } sizes[] = {{2, 2}, {9, 5}, {64, 3}, {71, 40}, {130, 77}, {517, 13}, {720, 450}};
  int compared = 0;
  for (const auto& sz : sizes) {
    HandlePtr h(IDCardDetect_CreateHandle(sz.w, sz.h));
    ASSERT_NE(h, nullptr);
    auto frame = makeBitmap(sz.w, sz.h, 32, 0);
    for (size_t i = 54; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(rng());
    std::uniform_real_distribution<float> spread(-0.4f, 1.4f);
    for (int round = 0; round < 6; ++round) {
      float corners[8];
      for (int k = 0; k < 8; ++k) corners[k] = spread(rng) * static_cast<float>(k % 2 ? sz.h : sz.w);
      if (round == 0) {  // mostly inside, one corner pulled in: every pixel written
        const float inner[8] = {0.5f, 0.25f, sz.w - 1.5f, 0.5f, 0.2f, sz.h - 1.5f, sz.w * 0.8f, sz.h * 0.9f};
        std::memcpy(corners, inner, sizeof corners);
      }
      std::vector<unsigned char> results[2];
      for (int portable = 0; portable < 2; ++portable) {
        engine_portable_only = portable;
        std::memset(h->work, 0x5A, h->workSize);
        unsigned char* out = nullptr;
        IDCardDetect_RotateImage(h.get(), frame.data(), &out, corners);
        const unsigned char* o = h->workAligned;
        results[portable].assign(o, o + 54 + (3 * sz.w + 3) / 4 * 4 * sz.h);
      }
      engine_portable_only = 0;
      EXPECT_EQ(results[0], results[1]) << sz.w << " x " << sz.h << ", round " << round;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 42);
}

// Detection then rectification on generated scenes: the card comes out upright, its portrait where the
// design has it (right half, upper part of the picture).
TEST(EngineRotateImage, DetectedCardComesOutUpright) {
  HandlePtr h(IDCardDetect_CreateHandle(720, 450));
  const float placements[][4] = {{650, 1.0f, 0.95f, 1.0f}, {640, -1.5f, 1.03f, 0.97f}, {660, 0.0f, 1.0f, 1.0f}};
  int upright = 0, good = 0;
  for (const auto& pl : placements) {
    SceneParams p;
    p.card = placeCard(360, 225, pl[0], pl[1], pl[2], pl[3]);
    auto scene = makeScene(p);
    float corners[8];
    int found = IDCardDetect_DetectPoints(h.get(), scene.bitmap.data(), corners, 10.0f, 0.1f);
    if (found != 1) found = IDCardDetect_DetectPoints(h.get(), scene.bitmap.data(), corners, 10.0f, 0.1f);
    ASSERT_EQ(found, 1);
    unsigned char* out = nullptr;
    int rc = IDCardDetect_RotateImage(h.get(), scene.bitmap.data(), &out, corners);
    if (rc != 1) continue;
    ++good;
    // Correlate 24 x 24 block means of the output's red channel with the card design, upright and turned
    // over; the output is stored bottom-up like the frame, so picture row y is stored row 449 - y.
    std::vector<float> seen, design;
    for (int by = 0; by < 450 / 25; ++by)
      for (int bx = 0; bx < 720 / 25; ++bx) {
        float sum = 0, want = 0;
        for (int j = 0; j < 24; ++j)
          for (int i = 0; i < 24; ++i) {
            int x = bx * 25 + i, y = by * 25 + j;
            sum += outPixel(out, x, 449 - y)[2];
            want += engine_test::cardColour(static_cast<float>(x) / 719.0f, static_cast<float>(y) / 449.0f, p.cardBgr)[2];
          }
        seen.push_back(sum);
        design.push_back(want);
      }
    auto correlation = [&](bool turned) {
      const size_t n = seen.size();
      double ma = 0, mb = 0;
      for (size_t i = 0; i < n; ++i) {
        ma += seen[i];
        mb += design[turned ? n - 1 - i : i];
      }
      ma /= static_cast<double>(n);
      mb /= static_cast<double>(n);
      double sab = 0, saa = 0, sbb = 0;
      for (size_t i = 0; i < n; ++i) {
        double a = seen[i] - ma, b = design[turned ? n - 1 - i : i] - mb;
        sab += a * b;
        saa += a * a;
        sbb += b * b;
      }
      return sab / std::sqrt(saa * sbb);
    };
    const double up = correlation(false), over = correlation(true);
    std::printf("[ upright ] correlation with the design %.2f, turned over %.2f\n", up, over);
    if (up > 0.45 && up > over + 0.3) ++upright;
  }
  EXPECT_GE(good, 2);
  EXPECT_EQ(upright, good);
}

TEST(EngineRotateImage, GoodWarpJudgedBadReturnsZero) {
  HandlePtr h(IDCardDetect_CreateHandle(720, 450));
  auto frame = noiseFrame();
  // a long dark line about working row 15 of the picture: 370 pixels long, 10 thick
  engine_test::fillPictureRect(frame, 150, 64, 520, 74, {20, 20, 20});
  const float corners[8] = {0, 0, 719, 0, 0, 449, 719, 449};
  unsigned char dummy = 0;
  unsigned char* out = &dummy;
  EXPECT_EQ(IDCardDetect_RotateImage(h.get(), frame.data(), &out, corners), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(IDCardDetect_JudgeImage(h.get(), frame.data()), 0);
}

TEST(EngineRotateImage, RefusesWhatItCannotWarp) {
  HandlePtr h(IDCardDetect_CreateHandle(720, 450));
  auto frame = noiseFrame();
  auto grey8 = makeBitmap(720, 450, 8, 90);
  const float tilted[8] = {10, 20, 700, 60, 10, 430, 700, 430};
  const float withNan[8] = {10, 20, 700, NAN, 10, 430, 700, 430};
  const float huge[8] = {10, 20, 3e9f, 20, 10, 430, 700, 430};
  unsigned char* out = nullptr;
  EXPECT_EQ(IDCardDetect_RotateImage(h.get(), frame.data(), &out, withNan), -1);
  EXPECT_EQ(IDCardDetect_RotateImage(h.get(), frame.data(), &out, huge), -1);
  EXPECT_EQ(IDCardDetect_RotateImage(h.get(), frame.data(), nullptr, tilted), -1);
  EXPECT_EQ(IDCardDetect_RotateImage(h.get(), grey8.data(), &out, tilted), -1);  // no 8-bit perspective form
  EXPECT_EQ(out, nullptr);
  // 8 bits, axis-aligned: one byte per pixel, the palette copied
  const float full[8] = {0, 0, 719, 0, 0, 449, 719, 449};
  EXPECT_EQ(IDCardDetect_RotateImage(h.get(), grey8.data(), &out, full), 1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out[28], 8);
  EXPECT_EQ(std::memcmp(out + 54, grey8.data() + 54, 1024), 0);
  EXPECT_EQ(out[1078 + 5], 90);
  // corners outside the frame: the crop stays inside it
  const float outside[8] = {-500, -300, 1500, -300, -500, 900, 1500, 900};
  EXPECT_GE(IDCardDetect_RotateImage(h.get(), frame.data(), &out, outside), 0);
}

// The crop reads row * Si + column * Pi + k as the rule says, even where that runs into the next row; only
// reads that would leave the pixel data are held inside them.
TEST(EngineRotateImage, CropReadsFollowTheRuleInsideTheData) {
  HandlePtr h(IDCardDetect_CreateHandle(720, 450));
  auto frame = noiseFrame();
  for (int y = 0; y < 450; ++y) pixelAt(frame, 0, y)[0] = static_cast<uint8_t>(y);  // first pixel of each row
  // window columns 1 ... 720: the last output column samples column 720, the first pixel of the next row
  const float edge[8] = {1, 0, 720, 0, 1, 449, 720, 449};
  unsigned char* out = nullptr;
  ASSERT_GE(IDCardDetect_RotateImage(h.get(), frame.data(), &out, edge), 0);
  const unsigned char* o = h->workAligned;
  for (int r : {0, 1, 200, 448}) {
    EXPECT_EQ(outPixel(o, 719, r)[0], static_cast<uint8_t>(r + 1)) << "row " << r;
    EXPECT_EQ(std::memcmp(outPixel(o, 719, r), pixelAt(frame, 0, r + 1), 3), 0) << "row " << r;
  }
  EXPECT_EQ(std::memcmp(outPixel(o, 719, 449), pixelAt(frame, 719, 449), 3), 0);  // past the data: held

  // two bytes a pixel (an 8-bit header whose image size says so): cropped like any other layout
  const int W = 40, H = 30;
  auto two = makeBitmap(W, H, 8, 0);
  two.resize(1078 + 2 * W * H);
  two[34] = static_cast<uint8_t>(2 * W * H);
  two[35] = static_cast<uint8_t>((2 * W * H) >> 8);
  for (size_t i = 1078; i < two.size(); ++i) two[i] = static_cast<uint8_t>(i * 7);
  const float full[8] = {0, 0, W - 1, 0, 0, H - 1, W - 1, H - 1};
  HandlePtr small(IDCardDetect_CreateHandle(W, H));
  EXPECT_GE(IDCardDetect_RotateImage(small.get(), two.data(), &out, full), 0);
  EXPECT_EQ(small->workAligned[28], 8);
  EXPECT_EQ(std::memcmp(small->workAligned + 1078, two.data() + 1078, 2 * W * H), 0);
}

TEST(EngineJudgeImage, SizesAndBands) {
  HandlePtr h(IDCardDetect_CreateHandle(720, 450));
  EXPECT_EQ(IDCardDetect_JudgeImage(h.get(), noiseFrame(100, 60).data()), 1);  // 156 x 93: judged normally
  EXPECT_EQ(IDCardDetect_JudgeImage(h.get(), noiseFrame(720, 80).data()), 0);  // h' = 17 < 20
  auto frame = noiseFrame();
  engine_test::fillPictureRect(frame, 150, 365, 520, 375, {20, 20, 20});  // working row 80: bottom band
  EXPECT_EQ(IDCardDetect_JudgeImage(h.get(), frame.data()), 1);
  auto side = noiseFrame();
  engine_test::fillPictureRect(side, 42, 90, 50, 340, {20, 20, 20});  // vertical, about working column 10
  EXPECT_EQ(IDCardDetect_JudgeImage(h.get(), side.data()), 0);
}

TEST(EngineGeometry, SquareMapsAndTheirComposition) {
  PerspectiveTransform id = squareToQuadrilateral(0, 0, 1, 0, 1, 1, 0, 1);
  const float expectId[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(&id, expectId, sizeof id), 0);
  PerspectiveTransform par = squareToQuadrilateral(2, 1, 6, 2, 7, 5, 3, 4);  // a parallelogram
  EXPECT_EQ(par.a13, 0.0f);
  EXPECT_EQ(par.a23, 0.0f);
  EXPECT_EQ(par.a31, 2.0f);
  EXPECT_EQ(par.a11, 4.0f);
  PerspectiveTransform g = getPerspectiveTransform(1, 2, 3, 4, 5, 6, 7, 8, 9);
  EXPECT_EQ(g.a11, 1);
  EXPECT_EQ(g.a21, 2);
  EXPECT_EQ(g.a31, 3);
  EXPECT_EQ(g.a12, 4);
  EXPECT_EQ(g.a33, 9);
  // times2(A, B) applies B first
  PerspectiveTransform shift = getPerspectiveTransform(1, 0, 5, 0, 1, 0, 0, 0, 1);  // x + 5
  PerspectiveTransform twice = getPerspectiveTransform(2, 0, 0, 0, 2, 0, 0, 0, 1);  // 2 x
  float p[2] = {1, 1};
  transformPoints(times2(shift, twice), p, 2);
  EXPECT_FLOAT_EQ(p[0], 7.0f);  // 2 * 1 + 5
  // the adjoint inverts up to scale
  PerspectiveTransform q = squareToQuadrilateral(10, 20, 700, 5, 690, 440, 20, 430);
  float pts[8] = {0, 0, 1, 0, 1, 1, 0, 1};
  transformPoints(q, pts, 8);
  EXPECT_NEAR(pts[2], 700, 1e-3);
  EXPECT_NEAR(pts[5], 440, 1e-3);
  transformPoints(buildAdjoint(q), pts, 8);
  EXPECT_NEAR(pts[4], 1, 1e-5);
  EXPECT_NEAR(pts[7], 1, 1e-5);
  // quadrilateral to quadrilateral, corners passed across-then-down as rectification does
  PerspectiveTransform m = quadrilateralToQuadrilateral(0, 0, 719, 0, 0, 449, 719, 449, 12, 30, 690, 18, 25, 420, 705, 436);
  float c[8] = {0, 0, 719, 0, 0, 449, 719, 449};
  transformPoints(m, c, 8);
  const float want[8] = {12, 30, 690, 18, 25, 420, 705, 436};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(c[i], want[i], 0.05) << i;
  float untouched[2] = {3, 4};
  transformPoints(m, untouched, 0);
  EXPECT_EQ(untouched[0], 3.0f);
  EXPECT_EQ(untouched[1], 4.0f);
}
