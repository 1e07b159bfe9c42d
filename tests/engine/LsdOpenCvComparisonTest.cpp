// Our LSD against OpenCV's on the same working images (OpenCV is a test-only reference here): the long
// segments, the card's edges among them, agree to within two pixels at both ends.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "SceneGenerator.h"
#include "lsd.h"

namespace {

// The engine's darkest-channel working image of a 720 x 450 frame: nearest sampling to 156 x 97 in
// picture orientation, the smallest channel, a 3 x 3 erosion, border rows and columns copied inward.
cv::Mat workingImage(const std::vector<uint8_t>& bmp) {
  const int W = 720, H = 450, wp = 156, hp = 97;
  const float t = static_cast<float>(W / 156.0);
  cv::Mat g(hp, wp, CV_8UC1);
  for (int y = 0; y < hp; ++y)
    for (int x = 0; x < wp; ++x) {
      int row = std::min(static_cast<int>(static_cast<double>(t * static_cast<float>(y)) + 0.5), H - 1);
      int col = std::min(static_cast<int>(static_cast<double>(t * static_cast<float>(x)) + 0.5), W - 1);
      const uint8_t* p = engine_test::pixelAt(bmp, col, H - 1 - row);
      g.at<uint8_t>(y, x) = std::min({p[0], p[1], p[2]});
    }
  cv::Mat e = g.clone();
  for (int y = 1; y < hp - 1; ++y)
    for (int x = 1; x < wp - 1; ++x) {
      uint8_t m = 255;
      for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) m = std::min(m, g.at<uint8_t>(y + j, x + i));
      e.at<uint8_t>(y, x) = m;
    }
  e.row(1).copyTo(e.row(0));
  e.row(hp - 2).copyTo(e.row(hp - 1));
  e.col(1).copyTo(e.col(0));
  e.col(wp - 2).copyTo(e.col(wp - 1));
  return e;
}

float endError(const float* a, const cv::Vec4f& b) {
  auto d = [](float x0, float y0, float x1, float y1) { return std::hypot(x0 - x1, y0 - y1); };
  float same = std::max(d(a[0], a[1], b[0], b[1]), d(a[2], a[3], b[2], b[3]));
  float swapped = std::max(d(a[0], a[1], b[2], b[3]), d(a[2], a[3], b[0], b[1]));
  return std::min(same, swapped);
}

}  // namespace

TEST(EngineLsdVersusOpenCv, LongSegmentsAndCardEdgesAgree) {
  // the standard refinement is the published algorithm's; REFINE_NONE would skip it
  auto reference = cv::createLineSegmentDetector(cv::LSD_REFINE_STD, 0.8, 0.6, 2.0, 22.5, 0.0, 0.7, 1024);
  const float placements[][4] = {{650, 0, 1, 1}, {640, 1.5f, 0.95f, 1}, {660, -1.0f, 1.03f, 0.97f}, {630, 2.0f, 1, 1.03f}};
  int longSegments = 0, matched = 0, cardEdges = 0, cardMatched = 0;
  float worst = 0;
  for (int bgi = 0; bgi < 3; ++bgi)
    for (const auto& pl : placements) {
      engine_test::SceneParams p;
      p.card = engine_test::placeCard(360, 225, pl[0], pl[1], pl[2], pl[3]);
      p.background = static_cast<engine_test::Background>(bgi);
      p.seed = static_cast<uint32_t>(bgi * 10 + 3);
      auto scene = engine_test::makeScene(p);
      cv::Mat work = workingImage(scene.bitmap);
      std::vector<cv::Vec4f> theirs;
      reference->detect(work, theirs);
      lsd_image* img = lsd_image_new(156, 97);
      for (int i = 0; i < 156 * 97; ++i) img->data[i] = static_cast<float>(work.data[i]);
      lsd_tuples* ours = lsd(img);
      ASSERT_NE(ours, nullptr);
      for (const auto& s : theirs) {
        const float len = std::hypot(s[2] - s[0], s[3] - s[1]);
        if (len < 30) continue;
        ++longSegments;
        float best = 1e9f;
        for (unsigned i = 0; i < ours->size; ++i) best = std::min(best, endError(ours->values + 5 * i, s));
        if (best <= 2.0f) ++matched;
        // a card edge: long and near the border of the working image
        const float mx = (s[0] + s[2]) / 2, my = (s[1] + s[3]) / 2;
        if (len > 50 && (mx < 20 || mx > 136 || my < 15 || my > 82)) {
          ++cardEdges;
          worst = std::max(worst, best);
          if (best <= 2.0f) ++cardMatched;
        }
      }
      lsd_tuples_free(ours);
      lsd_image_free(img);
    }
  std::printf("[ opencv ] long segments %d, matched within 2 px %d; card edges %d, matched %d, worst %.2f px\n",
              longSegments, matched, cardEdges, cardMatched, static_cast<double>(worst));
  ASSERT_GT(cardEdges, 30);
  EXPECT_GE(cardMatched * 10, cardEdges * 9);
  EXPECT_GE(matched * 10, longSegments * 8);
}
