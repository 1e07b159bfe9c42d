// Corner detection on generated card scenes: success rates, corner accuracy and order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "EngineLines.h"
#include "IDCardDetect.h"
#include "SceneGenerator.h"

using engine_test::Background;
using engine_test::makeScene;
using engine_test::placeCard;
using engine_test::SceneParams;

namespace {

using engine_test::HandlePtr;

// Largest coordinate error of the found corners (margins removed) against the truth. A coordinate the
// detector clamped to the frame's border only has to lie outside the truth.
float maxCornerError(const float* found, const float* unwidened, const std::array<float, 8>& truth, int W,
                     int H) {
  float worst = 0;
  for (int i = 0; i < 8; ++i) {
    const float limit = static_cast<float>(i % 2 == 0 ? W - 1 : H - 1);
    if (found[i] <= 0.0f || found[i] >= limit) continue;
    worst = std::max(worst, std::fabs(unwidened[i] - truth[i]));
  }
  return worst;
}

// The found quadrilateral, widened by the detector's margins, holds the card: every corner lies outward.
bool holdsCard(const float* c, const std::array<float, 8>& t, float slack) {
  return c[0] <= t[0] + slack && c[1] <= t[1] + slack && c[2] >= t[2] - slack && c[3] <= t[3] + slack &&
         c[4] <= t[4] + slack && c[5] >= t[5] - slack && c[6] >= t[6] - slack && c[7] >= t[7] - slack;
}

// The detector widens the found quadrilateral by a fixed margin (first pass 18 px, plus 5 toward the
// first stored rows and 2 toward the right); undo it for the accuracy check.
std::array<float, 8> withoutFirstPassMargins(const float* c) {
  return {c[0] + 18, c[1] + 23, c[2] - 20, c[3] + 23, c[4] + 18, c[5] - 18, c[6] - 20, c[7] - 18};
}

}  // namespace

TEST(EngineDetectionScene, FlatSceneFindsCornersInEngineOrder) {
  HandlePtr h(IDCardDetect_CreateHandle(720, 450));
  ASSERT_TRUE(h);
  SceneParams p;
  p.card = placeCard(360, 225, 650, 0.8f, 0.97f, 1.0f);
  auto scene = makeScene(p);
  float corners[8] = {0};
  // the first pass alone must find this card, whatever the alternation state
  ASSERT_EQ(IDCardDetect_DetectPoints(h.get(), scene.bitmap.data(), corners, 10.0f, 0.1f), 1);
  auto unwidened = withoutFirstPassMargins(corners);
  // one working pixel is 720 / 156 = 4.6 pixels; the edges are found within three of them
  EXPECT_LT(maxCornerError(corners, unwidened.data(), scene.storedTruth, 720, 450), 14.0f);
  EXPECT_TRUE(holdsCard(corners, scene.storedTruth, 2.0f));
  // TL, TR, BL, BR in stored rows: top = smaller stored y, left = smaller x
  EXPECT_LT(corners[0], corners[2]);
  EXPECT_LT(corners[4], corners[6]);
  EXPECT_LT(corners[1], corners[5]);
  EXPECT_LT(corners[3], corners[7]);
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(corners[2 * i], 0.0f);
    EXPECT_LE(corners[2 * i], 719.0f);
    EXPECT_GE(corners[2 * i + 1], 0.0f);
    EXPECT_LE(corners[2 * i + 1], 449.0f);
  }
}

// A sweep over generated scenes: perspective up to the shape limits, three backgrounds, blur, noise and
// lighting. Two consecutive calls per scene, as two camera frames would give (the second may run the
// luma pass). Rates and errors are printed for the record.
void sweep(Background bg, const char* name) {
  HandlePtr h(IDCardDetect_CreateHandle(720, 450));
  ASSERT_TRUE(h);
  struct Case {
    float width, rotation, top, left;
  };
  const Case placements[] = {{650, 0, 1, 1},     {640, 1.5f, 0.96f, 1},  {660, -1.5f, 1.04f, 1},
                             {630, 0.5f, 0.93f, 0.98f}, {650, -0.8f, 1, 0.95f}, {670, 0, 0.98f, 1.03f},
                             {620, 2.0f, 0.95f, 1.02f}, {655, -2.0f, 1.02f, 0.97f}};
  const float blurNoise[][2] = {{0.0f, 0.0f}, {1.2f, 5.0f}};
  int scenes = 0, firstCall = 0, withinTwo = 0, accurate = 0, contained = 0;
  float sumError = 0, worstError = 0;
  uint32_t seed = 11 + 100 * static_cast<uint32_t>(bg);
  for (const auto& pl : placements)
    for (const auto& bn : blurNoise) {
          const float blur = bn[0], noise = bn[1];
          SceneParams p;
          p.card = placeCard(360, 225, pl.width, pl.rotation, pl.top, pl.left);
          p.background = bg;
          p.blurSigma = blur;
          p.noiseSigma = noise;
          p.gradient = (seed % 3 == 0) ? 0.3f : 0.0f;
          p.seed = seed++;
          auto scene = makeScene(p);
          float corners[8] = {0};
          ++scenes;
          int rc = IDCardDetect_DetectPoints(h.get(), scene.bitmap.data(), corners, 10.0f, 0.1f);
          if (rc == 1) ++firstCall;
          bool second = false;
          if (rc != 1) {
            rc = IDCardDetect_DetectPoints(h.get(), scene.bitmap.data(), corners, 10.0f, 0.1f);
            second = true;
          }
          if (rc != 1) continue;
          ++withinTwo;
          std::array<float, 8> unwidened{};
          if (second) {
            // which pass succeeded is not visible; the second pass's margins are 9 px
            unwidened = {corners[0] + 9, corners[1] + 9, corners[2] - 9, corners[3] + 9,
                         corners[4] + 9, corners[5] - 9, corners[6] - 9, corners[7] - 9};
          } else {
            unwidened = withoutFirstPassMargins(corners);
          }
          float err = maxCornerError(corners, unwidened.data(), scene.storedTruth, 720, 450);
          if (second) err = std::min(err, maxCornerError(corners, withoutFirstPassMargins(corners).data(),
                                                         scene.storedTruth, 720, 450));
          sumError += err;
          worstError = std::max(worstError, err);
          if (err < 14.0f) ++accurate;
          if (holdsCard(corners, scene.storedTruth, 4.0f)) ++contained;
        }
  std::printf("[ scenes ] %s: %d scenes: first call %d, within two calls %d, corners within 14 px %d, "
              "holding the card %d, mean error %.1f px, worst %.1f px\n",
              name, scenes, firstCall, withinTwo, accurate, contained,
              static_cast<double>(withinTwo ? sumError / static_cast<float>(withinTwo) : 0.0f),
              static_cast<double>(worstError));
  EXPECT_GE(withinTwo * 10, scenes * 8);   // most frames
  EXPECT_GE(accurate * 10, withinTwo * 9); // and accurately
  EXPECT_GE(contained * 10, withinTwo * 9);
}

TEST(EngineDetectionScene, SweepFlatBackground) { sweep(Background::Flat, "flat"); }
TEST(EngineDetectionScene, SweepTexturedBackground) { sweep(Background::Textured, "textured"); }
TEST(EngineDetectionScene, SweepClutteredBackground) { sweep(Background::Cluttered, "cluttered"); }

TEST(EngineDetectionScene, NoCardOrHiddenEdgeIsNotFound) {
  HandlePtr h(IDCardDetect_CreateHandle(720, 450));
  ASSERT_TRUE(h);
  SceneParams flat;
  flat.drawCard = false;
  flat.background = Background::Textured;
  auto empty = makeScene(flat);
  float corners[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(IDCardDetect_DetectPoints(h.get(), empty.bitmap.data(), corners, 10.0f, 0.1f), 0);
  EXPECT_EQ(corners[0], 1.0f);  // not written on failure
  EXPECT_EQ(corners[7], 8.0f);
  // the card runs off the bottom of the picture: only three sides are visible
  SceneParams cut;
  cut.card = placeCard(360, 300, 650, 0);
  auto three = makeScene(cut);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(IDCardDetect_DetectPoints(h.get(), three.bitmap.data(), corners, 10.0f, 0.1f), 0);
}

// The second (luma) pass runs on every other failed call. A card whose darkest channel equals the
// background's is invisible to the first pass and visible in luma.
TEST(EngineDetectionScene, SecondPassAlternatesBetweenFailedCalls) {
  HandlePtr h(IDCardDetect_CreateHandle(720, 450));
  ASSERT_TRUE(h);
  SceneParams p;
  p.card = placeCard(360, 225, 650, 0.5f);
  p.backgroundBgr = {170, 250, 250};
  p.cardBgr = {170, 170, 170};
  auto scene = makeScene(p);
  // flat card: only the outline differs, in luma only (take the text away by painting the card plain)
  for (int y = 0; y < 450; ++y)
    for (int x = 0; x < 720; ++x) {
      uint8_t* px = engine_test::pixelAt(scene.bitmap, x, y);
      if (px[0] < 170) px[0] = px[1] = px[2] = 170;
    }
  float corners[8];
  int results[6];
  for (int& r : results) r = IDCardDetect_DetectPoints(h.get(), scene.bitmap.data(), corners, 10.0f, 0.1f);
  // a null call in between leaves the alternation alone
  EXPECT_EQ(IDCardDetect_DetectPoints(nullptr, scene.bitmap.data(), corners, 10.0f, 0.1f), 0);
  int after = IDCardDetect_DetectPoints(h.get(), scene.bitmap.data(), corners, 10.0f, 0.1f);
  for (int i = 0; i + 1 < 6; ++i) EXPECT_NE(results[i], results[i + 1]) << "call " << i;
  EXPECT_NE(after, results[5]);
  EXPECT_EQ(results[0] + results[1], 1);
}

// Where detection stops: cards turned, tilted or shrunk beyond what the bands and shape tests accept.
TEST(EngineDetectionScene, LimitsOfPlacement) {
  HandlePtr h(IDCardDetect_CreateHandle(720, 450));
  ASSERT_TRUE(h);
  auto found = [&](float width, float rotation, float top, float left) {
    SceneParams p;
    p.card = placeCard(360, 225, width, rotation, top, left);
    auto scene = makeScene(p);
    float corners[8];
    int rc = IDCardDetect_DetectPoints(h.get(), scene.bitmap.data(), corners, 10.0f, 0.1f);
    if (rc != 1) rc = IDCardDetect_DetectPoints(h.get(), scene.bitmap.data(), corners, 10.0f, 0.1f);
    return rc == 1;
  };
  std::string rotations, keystones, widths;
  for (float r : {0.0f, 2.0f, 4.0f, 6.0f, 8.0f, 12.0f, 25.0f}) rotations += (found(640, r, 1, 1) ? "+" : "-");
  for (float k : {1.0f, 0.95f, 0.9f, 0.85f, 0.8f, 0.7f}) keystones += (found(650, 0, k, 1) ? "+" : "-");
  for (float w : {700.0f, 660.0f, 620.0f, 580.0f, 540.0f, 450.0f}) widths += (found(w, 0, 1, 1) ? "+" : "-");
  std::printf("[ limits ] rotation 0,2,4,6,8,12,25 deg: %s; top edge scale 1,.95,.9,.85,.8,.7: %s; "
              "card width 700,660,620,580,540,450: %s\n",
              rotations.c_str(), keystones.c_str(), widths.c_str());
  EXPECT_EQ(rotations.front(), '+');
  EXPECT_EQ(rotations.back(), '-');   // beyond the 20-degree horizontal class
  EXPECT_EQ(keystones.front(), '+');
  EXPECT_EQ(keystones.back(), '-');
  EXPECT_EQ(widths[1], '+');
  EXPECT_EQ(widths.back(), '-');      // edges far from the frame's border bands
}

// A card of 0.82 of the band's width, turned 2 degrees and a little tilted, on a wooden table, seen by
// the back camera: its edges stand some 170 grey levels above the wood, but the card sits where the
// candidate bands end. The detector finds the right edge nearly whole; its midpoint lies 17 working
// columns from the border in the first pass (the 3 x 3 minimum moves the light card's edges one column
// inward) and 16 in the second, and the bands reach 0.1 x 156 = 15.6 columns, so no pass takes it and
// no corners are found. (The first pass also loses the bottom edge: the detector splits it, and the
// half whose midpoint is 10 rows from the border lies outside the 9.7-row band.) With a wider band the
// same frames give corners.
TEST(EngineDetectionScene, ACardJustOutsideTheRightBandOnWoodIsNotFound) {
  namespace scenes = platform::testing::scenes;
  HandlePtr h(IDCardDetect_CreateHandle(720, 450));
  ASSERT_TRUE(h);
  auto scene = scenes::CardScene::create({.side = scenes::CardSide::Back, .width = 0.82, .rotationDegrees = 2,
                                          .topScale = 0.98, .surface = scenes::Surface::Wood, .noiseSigma = 2,
                                          .motion = scenes::Motion::still()});
  // The right edge in working pixels (the band starts at upright row 415; 156 / 720 working per pixel).
  const auto truth = *scene->truthAt(platform::Duration(0), 1280, 720).cardCorners;
  const double k = 156.0 / 720.0;
  const double rightLength = std::hypot(truth[2].x - truth[1].x, truth[2].y - truth[1].y) * k;
  const double rightX = (truth[1].x + truth[2].x) / 2 * k;
  EXPECT_GT(156 - rightX, 14.0);
  EXPECT_LT(156 - rightX, 15.6);  // the card itself lies inside the band

  int found = 0, foundWider = 0;
  constexpr int kFrames = 10;
  for (int i = 0; i < kFrames; ++i) {
    // Frames a camera would give, a thirtieth of a second apart (the sensor noise differs).
    auto band = engine_test::cardBandOfCameraFrame(*scene, platform::milliseconds(33 * i));
    float corners[8];
    bool any = false;
    for (int call = 0; call < 2; ++call) any |= IDCardDetect_DetectPoints(h.get(), band.data(), corners, 10.0f, 0.1f) == 1;
    found += any;
    any = false;
    for (int call = 0; call < 2; ++call) any |= IDCardDetect_DetectPoints(h.get(), band.data(), corners, 10.0f, 0.12f) == 1;
    foundWider += any;
    if (i > 0) continue;
    // Why, in the first frame: each pass's right edge, as the detector gives it.
    for (int second = 0; second < 2; ++second) {
      lsd_image* img = engine_working_image(h.get(), band.data(), second);
      ASSERT_TRUE(img);
      lsd_tuples* segs = engine_lsd_in(img, nullptr, 0);
      ASSERT_TRUE(segs);
      LineRecord right{};
      for (unsigned t = 0; t < segs->size && t < 100; ++t) {
        LineRecord r;
        if (engine_record_from_tuple(segs->values + t * segs->dim, &r) && r.angle > 70 && r.angle < 110 &&
            r.midX > 78 && r.length > right.length)
          right = r;
      }
      lsd_tuples_free(segs);
      lsd_image_free(img);
      SCOPED_TRACE(second ? "second pass" : "first pass");
      EXPECT_GT(right.length, 0.9 * rightLength);
      EXPECT_EQ(156 - right.midX, second ? 16.0f : 17.0f);
      EXPECT_EQ(engine_admit(&right, 156, 97, 10.0f, 0.1f, second), 0);
      EXPECT_EQ(engine_admit(&right, 156, 97, 10.0f, 0.12f, second), 1);
    }
  }
  std::printf("[ wood, 0.82 wide ] corners found on %d of %d frames (band 0.1), %d with band 0.12\n", found, kFrames,
              foundWider);
  EXPECT_EQ(found, 0);
  EXPECT_GE(foundWider, kFrames / 4);
}
