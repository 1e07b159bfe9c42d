// The camera scenes: the sensor convention, determinism, sizes, and the truth they report (checked
// against the pixels, the face detector's tests and the card engine).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "IDCardDetect.h"
#include "platform/testing/CameraScenes.h"
#include "platform/testing/CardSceneGenerator.h"

using namespace platform;
using namespace platform::testing::scenes;

namespace {

struct Frame {
  int width, height;
  std::size_t stride;
  std::vector<std::uint8_t> bytes;
  const std::uint8_t* at(int x, int y) const { return &bytes[std::size_t(y) * stride + std::size_t(x) * 4]; }
  int grey(Point p) const {
    const auto* px = at(std::clamp(int(p.x), 0, width - 1), std::clamp(int(p.y), 0, height - 1));
    return (px[0] + px[1] + px[2]) / 3;
  }
};

Frame render(platform::testing::CameraScene& scene, int width, int height, double t, std::size_t padding = 0) {
  Frame f{width, height, std::size_t(width) * 4 + padding, {}};
  f.bytes.assign(f.stride * std::size_t(height), 0xAB);
  scene.renderFrame(seconds(t), f.bytes.data(), width, height, f.stride);
  return f;
}

}  // namespace

TEST(CameraScenes, TheUprightPictureIsTheFrameTurnedAQuarterTurnClockwise) {
  // The upright top-left corner is the frame's bottom-left; its top-right corner the frame's top-left.
  const Point a = framePointFromUpright({0, 0}, 1280, 720), b = framePointFromUpright({720, 0}, 1280, 720);
  EXPECT_EQ(a.x, 0);
  EXPECT_EQ(a.y, 720);
  EXPECT_EQ(b.x, 0);
  EXPECT_EQ(b.y, 0);
  const Point c = uprightPointFromFrame(framePointFromUpright({100.5, 900.25}, 1280, 720), 1280, 720);
  EXPECT_DOUBLE_EQ(c.x, 100.5);
  EXPECT_DOUBLE_EQ(c.y, 900.25);
  // In the detector's coordinates the sides trade places.
  EXPECT_EQ(detectorRectFromUpright(Rect::make(400, 100, 200, 150), 1280, 720), Rect::make(100, 400, 150, 200));
  // A face high in the upright picture lies in the frame's left half.
  auto face = FacePhotoScene::create({.faceCenterY = 0.2, .faceWidth = 0.3});
  const Rect r = face->truthAt(seconds(0), 1280, 720).faces.at(0);
  EXPECT_LT(r.maxX(), 640);
  EXPECT_NEAR(r.midX(), 0.2 * 1280, 12);
  EXPECT_NEAR(r.midY(), 0.5 * 720, 12);
}

TEST(CameraScenes, FramesDependOnlyOnTheTimeAndSwayWithIt) {
  auto swaying = CardScene::create({});
  auto still = CardScene::create({.motion = Motion::still()});
  auto noisy = EmptyRoomScene::create(1, 3.0);
  EXPECT_EQ(render(*swaying, 1280, 720, 0.4).bytes, render(*CardScene::create({}), 1280, 720, 0.4).bytes);
  EXPECT_NE(render(*swaying, 1280, 720, 0.0).bytes, render(*swaying, 1280, 720, 0.4).bytes);
  EXPECT_EQ(render(*still, 1280, 720, 0.0).bytes, render(*still, 1280, 720, 0.9).bytes);
  EXPECT_NE(render(*noisy, 352, 288, 0.0).bytes, render(*noisy, 352, 288, 0.5).bytes);
  // The sway is slight: corners move by a few pixels between frames a thirtieth of a second apart.
  const auto c0 = *swaying->truthAt(seconds(1.0), 1280, 720).cardCorners;
  const auto c1 = *swaying->truthAt(seconds(1.0 + 1.0 / 30), 1280, 720).cardCorners;
  double moved = 0;
  for (int i = 0; i < 4; ++i) moved = std::max(moved, std::hypot(c0[i].x - c1[i].x, c0[i].y - c1[i].y));
  EXPECT_GT(moved, 0.0);
  EXPECT_LT(moved, 4.0);
}

TEST(CameraScenes, EveryPresetSizeIsFilledWithinItsRowsAndTheTruthScales) {
  auto still = CardScene::create({.motion = Motion::still()});
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{640, 480}, std::pair{352, 288}}) {
    const Frame f = render(*still, w, h, 0, 12);
    for (int y = 0; y < h; ++y) {
      EXPECT_EQ(f.at(w - 1, y)[3], 255);
      for (std::size_t pad = std::size_t(w) * 4; pad < f.stride; ++pad) ASSERT_EQ(f.bytes[std::size_t(y) * f.stride + pad], 0xAB);
    }
    // Places scale with the upright picture's sides; the card keeps its shape, sized by the width.
    auto centre = [](const std::array<Point, 4>& q) {
      return Point{(q[0].x + q[1].x + q[2].x + q[3].x) / 4, (q[0].y + q[1].y + q[2].y + q[3].y) / 4};
    };
    const auto big = *still->truthAt(seconds(0), 1280, 720).cardCorners;
    const auto small = *still->truthAt(seconds(0), w, h).cardCorners;
    EXPECT_NEAR(centre(small).x, centre(big).x * h / 720.0, 1e-3);
    EXPECT_NEAR(centre(small).y, centre(big).y * w / 1280.0, 1e-3);
    EXPECT_NEAR(small[1].x - small[0].x, (big[1].x - big[0].x) * h / 720.0, 1e-3);
  }
}

TEST(CameraScenes, TheCardCornersOfTheTruthAreWhereTheCardIsDrawn) {
  for (auto side : {CardSide::Front, CardSide::Back}) {
    auto scene = CardScene::create({.side = side, .rotationDegrees = 6, .topScale = 0.95});
    const Frame f = render(*scene, 1280, 720, 0.7);
    const auto truth = scene->truthAt(seconds(0.7), 1280, 720);
    ASSERT_TRUE(truth.cardCorners);
    Point centre{0, 0};
    for (const Point& p : *truth.cardCorners) centre = {centre.x + p.x / 4, centre.y + p.y / 4};
    for (const Point& corner : *truth.cardCorners) {
      const double dx = centre.x - corner.x, dy = centre.y - corner.y, len = std::hypot(dx, dy);
      const Point inside{corner.x + dx / len * 10, corner.y + dy / len * 10};
      const Point outside{corner.x - dx / len * 10, corner.y - dy / len * 10};
      EXPECT_GT(f.grey(framePointFromUpright(inside, 1280, 720)), 170);   // the card's light ground
      EXPECT_LT(f.grey(framePointFromUpright(outside, 1280, 720)), 140);  // the desk
    }
    EXPECT_EQ(truth.faces.size(), side == CardSide::Front ? 1u : 0u);
  }
  auto held = HandHeldCardScene::create({});
  const auto truth = held->truthAt(seconds(0), 1280, 720);
  ASSERT_EQ(truth.faces.size(), 2u);
  EXPECT_GT(truth.faces[0].width(), truth.faces[1].width());
  EXPECT_TRUE(truth.cardCorners);
  EXPECT_TRUE(EmptyRoomScene::create()->truthAt(seconds(0), 1280, 720).faces.empty());
}

TEST(CameraScenes, TheCardEngineFindsTheCardInTheScreensBandOfAFrame) {
  // What the card screens do: turn the frame upright, cut the band (0, 415, 720, 450), make a
  // bottom-up bitmap file and ask the engine for the corners.
  auto scene = CardScene::create({.rotationDegrees = 2});
  const double t = 0.5;
  const Frame f = render(*scene, 1280, 720, t);
  std::vector<std::uint8_t> bitmap = makeBitmap(720, 450, 32, 0);
  for (int row = 0; row < 450; ++row)
    for (int col = 0; col < 720; ++col) {
      // Upright pixel (col, 415 + row) is frame pixel (415 + row, 719 − col).
      std::memcpy(pixelAt(bitmap, col, 449 - row), f.at(415 + row, 719 - col), 4);
    }
  IDCardDetectHandle* handle = IDCardDetect_CreateHandle(720, 450);
  ASSERT_NE(handle, nullptr);
  CardCorners corners{};
  const int rc = IDCardDetect_DetectPoints(handle, bitmap.data(), corners, 10.0f, 0.1f);
  IDCardDetect_DeleteHandle(handle);
  ASSERT_EQ(rc, 1);
  // The truth in the engine's terms: band pixels, stored rows (picture bottom first), corners in the
  // order top-left, top-right, bottom-left, bottom-right of the stored rows.
  const auto c = *scene->truthAt(seconds(t), 1280, 720).cardCorners;  // upright TL, TR, BR, BL
  auto stored = [](Point p) { return Point{p.x, 450 - (p.y - 415)}; };
  const Point truth[4] = {stored(c[3]), stored(c[2]), stored(c[0]), stored(c[1])};
  // The engine widens what it finds by a margin of about 20 pixels (and clamps to the band): every
  // corner lies outward of the card's, and near it.
  for (int i = 0; i < 4; ++i) {
    const double fx = corners[2 * i], fy = corners[2 * i + 1];
    EXPECT_LT(std::hypot(fx - truth[i].x, fy - truth[i].y), 40.0) << i;
    EXPECT_TRUE(i % 2 == 0 ? fx <= truth[i].x + 2 : fx >= truth[i].x - 2) << i << ": " << fx << " vs " << truth[i].x;
    EXPECT_TRUE(i < 2 ? fy <= truth[i].y + 2 : fy >= truth[i].y - 2) << i << ": " << fy << " vs " << truth[i].y;
  }
}
