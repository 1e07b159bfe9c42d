// Sharpness scores and their helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "EngineLines.h"
#include "ImageQuality.h"
#include "SceneGenerator.h"

using engine_test::makeBitmap;
using engine_test::pixelAt;

namespace {

void setGrey(std::vector<uint8_t>& b, int x, int storedRow, uint8_t v) {
  uint8_t* p = pixelAt(b, x, storedRow);
  const int bytes = b[28] / 8;
  for (int k = 0; k < std::min(bytes, 3); ++k) p[k] = v;
}

}  // namespace

TEST(EngineGetImageScore, UniformFrameScoresZero) {
  EXPECT_EQ(GetImageScore(makeBitmap(720, 450, 32, 128).data()), 0.0f);
  EXPECT_EQ(GetImageScore(makeBitmap(720, 2, 32, 128).data()), 0.0f);  // window of no rows
}

// One vertical step of height 100 inside the window (stored rows 0 ... 156, columns 144 ... 575): every
// window row contributes sqrt(100^2) + 100 once, so the score is 200 / (C - 1) with C = 432.
TEST(EngineGetImageScore, VerticalStepScoresTwoHundredOverWidth) {
  for (int bits : {32, 24, 8}) {
    auto b = makeBitmap(720, 450, bits, 50);
    for (int y = 0; y < 450; ++y)
      for (int x = 400; x < 720; ++x) setGrey(b, x, y, 150);
    EXPECT_FLOAT_EQ(GetImageScore(b.data()), 200.0f / 431.0f) << bits << " bits";
  }
}

TEST(EngineGetImageScore, SharperFrameScoresHigher) {
  engine_test::SceneParams p;
  p.card = engine_test::placeCard(360, 225, 650, 0.5f);
  float sharp = GetImageScore(engine_test::makeScene(p).bitmap.data());
  p.blurSigma = 2.0f;
  float blurred = GetImageScore(engine_test::makeScene(p).bitmap.data());
  EXPECT_GT(sharp, blurred);
  EXPECT_GT(blurred, 0.0f);
}

// The grey window is kept in reverse row order and the sums run in its order: each stored row is paired
// with the stored row before it, and stored row 0 is the one left out. Texture in a single stored row
// shows it: in row 0 it only counts as the neighbour of row 1 (215 odd columns of 431 with a step of 100
// each way: 200 apiece); in row R - 1 its horizontal steps count as well.
TEST(EngineGetImageScore, SumsTheWindowInReverseRowOrder) {
  const int R = 157, C = 432, first = 144;
  const double even = 200.0, odd = static_cast<double>(std::sqrt(20000.0f)) + 200.0;
  const struct {
    int texturedRow;
    double sum;
  } cases[] = {{0, 215 * 200.0}, {R - 1, 216 * even + 215 * odd}};
  for (const auto& c : cases)
    for (int portable = 0; portable < 2; ++portable) {
      auto b = makeBitmap(720, 450, 32, 50);
      for (int x = first; x < first + C; ++x) setGrey(b, x, c.texturedRow, x % 2 ? 150 : 50);
      engine_portable_only = portable;
      const float score = GetImageScore(b.data());
      engine_portable_only = 0;
      EXPECT_FLOAT_EQ(score, static_cast<float>(c.sum / ((R - 1.0) * (C - 1.0))))
          << "texture in stored row " << c.texturedRow << (portable ? ", portable" : "");
    }
}

// A window of 4.3 million columns: the absolute steps of one row pass 2^31 (510 a column).
TEST(EngineGetImageScore, VeryWideWindowOnEveryPath) {
  const int w = 7200000, h = 6;  // R = 2: stored row 1 is summed against stored row 0
  auto b = makeBitmap(w, h, 8, 0);
  for (int x = 0; x < w; ++x) {
    *pixelAt(b, x, 0) = x % 2 ? 0 : 255;
    *pixelAt(b, x, 1) = x % 2 ? 255 : 0;
  }
  const float expected = std::sqrt(2.0f * 255.0f * 255.0f) + 510.0f;
  for (int portable = 0; portable < 2; ++portable) {
    engine_portable_only = portable;
    const float score = GetImageScore(b.data());
    engine_portable_only = 0;
    EXPECT_NEAR(score, expected, 1e-4f * expected) << (portable ? "portable" : "best");
  }
}

// Arbitrary pixels at widths that do not fill whole vector groups: the score follows the definition
// (summed here plainly in double precision over the reversed window), and the vector and portable paths
// agree to the bit.
TEST(EngineGetImageScore, FollowsTheDefinitionOnEveryPath) {
  std::mt19937 rng(7);
  for (int bits : {32, 24, 8})
    for (int w : {4, 37, 720, 1001}) {
      const int h = 61;
      auto b = makeBitmap(w, h, bits, 0);
      for (size_t i = 54 + (bits == 8 ? 1024 : 0); i < b.size(); ++i) b[i] = static_cast<uint8_t>(rng());
      const int R = static_cast<int>(h * 0.35), C = static_cast<int>(w * 0.6), first = static_cast<int>(w * 0.2);
      auto grey = [&](int x, int y) {  // y counts rows of the reversed window
        const uint8_t* p = pixelAt(b, first + x, R - 1 - y);
        return bits == 8 ? p[0] : (19595 * p[0] + 38469 * p[1] + 7472 * p[2]) >> 16;
      };
      double sum = 0.0;
      for (int y = 0; y <= R - 2; ++y)
        for (int x = 0; x <= C - 2; ++x) {
          const int dx = grey(x + 1, y) - grey(x, y), dy = grey(x, y + 1) - grey(x, y);
          sum += static_cast<double>(std::sqrt(static_cast<float>(dx * dx + dy * dy))) + std::abs(dx) + std::abs(dy);
        }
      const float expected = C < 2 ? 0.0f : static_cast<float>(sum / ((R - 1.0) * (C - 1.0)));
      const float best = GetImageScore(b.data());
      engine_portable_only = 1;
      const float portable = GetImageScore(b.data());
      engine_portable_only = 0;
      EXPECT_NEAR(best, expected, 1e-5f * expected) << bits << " bits, width " << w;
      EXPECT_EQ(best, portable) << bits << " bits, width " << w;
    }
}

TEST(EngineQualityHelpers, MeanAndDeviation) {
  const std::vector<float> constant(50, 7.0f);
  EXPECT_FLOAT_EQ(Mean(constant.data(), 5, 10), 7.0f);
  EXPECT_EQ(MSE(constant.data(), 5, 10), 0.0f);
  const float two[2] = {0.0f, 2.0f};
  EXPECT_FLOAT_EQ(MSE(two, 1, 2), 1.0f);
  EXPECT_EQ(MSE(two, 0, 2), 0.0f);
  EXPECT_EQ(Mean(two, 0, 0), 0.0f);
  EXPECT_EQ(MSE(nullptr, 3, 3), 0.0f);
}

// Up to 300 values are normalised directly; from 301 on through a table indexed by the truncated value.
TEST(EngineQualityHelpers, MseNormalSwitchesToTheTableAbove300Values) {
  for (unsigned n : {300u, 301u}) {
    std::vector<float> plane(n);
    for (unsigned i = 0; i < n; ++i) plane[i] = (i % 2) ? 20.2f : 10.7f;
    const float mu = Mean(plane.data(), 1, n), sigma = MSE(plane.data(), 1, n);
    const float gain = 80.0f / sigma;
    std::vector<float> work = plane;
    ASSERT_EQ(MseNormal(work.data(), 1, n, 130.0f, 80.0f), 1);
    for (unsigned i = 0; i < 2; ++i) {
      const float v = plane[i];
      const float direct = std::clamp(gain * (v - mu) + 130.0f, 0.0f, 255.0f);
      const float table = std::clamp(gain * (std::trunc(v) - mu) + 130.0f, 0.0f, 255.0f);
      EXPECT_FLOAT_EQ(work[i], n == 300 ? direct : table) << n << " values, value " << v;
    }
  }
}

TEST(EngineQualityHelpers, MseNormalEdgeCases) {
  EXPECT_EQ(MseNormal(nullptr, 2, 2, 130, 80), 0);
  // zero deviation: every value becomes the target mean
  std::vector<float> flat(400, 42.0f);
  EXPECT_EQ(MseNormal(flat.data(), 20, 20, 130.0f, 80.0f), 1);
  EXPECT_EQ(flat[0], 130.0f);
  EXPECT_EQ(flat[399], 130.0f);
  std::vector<float> few(10, 3.0f);
  EXPECT_EQ(MseNormal(few.data(), 2, 5, 300.0f, 80.0f), 1);
  EXPECT_EQ(few[0], 255.0f);  // clamped
  // values outside the byte range use the table's ends instead of reading past it
  std::vector<float> wild(400, 100.0f);
  wild[0] = -50.0f;
  wild[1] = 1e9f;
  wild[2] = NAN;
  EXPECT_EQ(MseNormal(wild.data(), 20, 20, 130.0f, 80.0f), 1);
  EXPECT_GE(wild[3], 0.0f);
  EXPECT_LE(wild[3], 255.0f);
}

TEST(EngineQualityHelpers, MseNormalizeKeepsBytesOutsideTheRows) {
  // 3 rows of 4 bytes with a stride of 6: the two bytes after each row are left alone
  std::vector<uint8_t> bytes = {10, 20, 30, 40, 99, 99, 50, 60, 70, 80, 99, 99, 90, 100, 110, 120, 99, 99};
  ASSERT_EQ(MseNormalize(bytes.data(), 3, 4, 6, 130.0f, 80.0f), 1);
  EXPECT_EQ(bytes[4], 99);
  EXPECT_EQ(bytes[5], 99);
  EXPECT_EQ(bytes[16], 99);
  EXPECT_LT(bytes[0], bytes[1]);
  EXPECT_EQ(MseNormalize(nullptr, 3, 4, 6, 130.0f, 80.0f), 0);
}

TEST(EngineVideoBlurDetect, FlatOrShortFramesScoreHundred) {
  EXPECT_EQ(VideoBlurDetect(makeBitmap(64, 2, 32, 90).data()), 100.0f);
  auto stripes = makeBitmap(64, 40, 32, 0);  // horizontal stripes only: no vertical edge
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 64; ++x) setGrey(stripes, x, y, (y / 4) % 2 ? 200 : 30);
  EXPECT_EQ(VideoBlurDetect(stripes.data()), 100.0f);
}

// A sharp step between two flat halves: after normalisation the halves are 50 and 210; one edge pixel per
// interior row survives thinning and measures one step, so the score is 100 - 38 / 39 for 40 rows.
TEST(EngineVideoBlurDetect, SharpStepAndBlurredStep) {
  auto step = makeBitmap(64, 40, 32, 50);
  for (int y = 0; y < 40; ++y)
    for (int x = 32; x < 64; ++x) setGrey(step, x, y, 150);
  EXPECT_FLOAT_EQ(VideoBlurDetect(step.data()), 100.0f - 38.0f / 39.0f);
  auto ramp = makeBitmap(64, 40, 32, 50);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 64; ++x) setGrey(ramp, x, y, static_cast<uint8_t>(std::clamp(50 + (x - 24) * 6, 50, 150)));
  EXPECT_LT(VideoBlurDetect(ramp.data()), VideoBlurDetect(step.data()));
}
