// The face detector on the fixture photographs, on the camera scenes, and with every orientation.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <vector>

#include "platform/media/PixelBuffer.h"
#include "platform/testing/CameraScenes.h"
#include "platform/vision/CIImage.h"
#include "platform/vision/FaceDetector.h"

using namespace platform;
using namespace platform::testing::scenes;

namespace {

// Clamping each side at zero matters for rectangles apart on both axes, where two negative lengths
// would multiply to a positive area. Two 10 by 10 squares shifted by 5 along one axis share 50 of
// 150, giving a third. Position and size both count, so a box of the right place but twice the
// area scores at most 0.5.
double overlap(const Rect& a, const Rect& b) {  // intersection over union
  const double ix = std::max(0.0, std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX()));
  const double iy = std::max(0.0, std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY()));
  const double inter = ix * iy;
  return inter / (a.width() * a.height() + b.width() * b.height() - inter);
}

// The scene draws four-byte pixels, so the frame is first made as BGRA and converted afterwards if
// the planar format is wanted. Both formats thus show the same picture for the same time.
std::shared_ptr<PixelBuffer> render(platform::testing::CameraScene& scene, int width, int height, double atSeconds = 0,
                                    PixelBuffer::Format format = PixelBuffer::Format::BGRA32) {
  auto buffer = PixelBuffer::create(PixelBuffer::Format::BGRA32, width, height).value();
  scene.renderFrame(seconds(atSeconds), buffer->mutableBaseAddress(0), width, height, buffer->bytesPerRow(0));
  if (format == PixelBuffer::Format::BGRA32) return buffer;
  return buffer->convertedToYpCbCr420().value();
}

// Orientation 6 is the default because the scenes' frames hold the upright picture turned a
// quarter turn. The bounds that come back refer to the unturned frame, as the scenes' truth does.
std::vector<FaceFeature> detect(const std::shared_ptr<const PixelBuffer>& frame, int orientation = 6,
                                DetectorAccuracy accuracy = DetectorAccuracy::Low) {
  auto detector = FaceDetector::create({accuracy});
  return detector->featuresInImage_options(*CIImage::imageWithCVPixelBuffer_options(frame), {orientation});
}

// The upright photograph stored so that turning it by `orientation` stands it upright again.
Bitmap::Ptr storedForOrientation(const Image& upright, int orientation) {
  // One known four-byte layout lets the loop below copy whole pixels, whatever format the
  // photograph came in.
  const auto src = upright.bitmap()->converted(PixelFormat::bgrx());
  // Orientations 5 to 8 include a quarter turn, so the sides trade places: an upright 300 by 400
  // picture is stored as 400 by 300.
  const bool swap = orientation >= 5;
  const int w = swap ? src->height() : src->width(), h = swap ? src->width() : src->height();
  Data bytes(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Each stored pixel asks where it belongs in the upright picture, so no stored pixel is left
      // unfilled. Its centre is used, with y flipped to count from the bottom: row 0 of 480
      // becomes y = 479.5. Starting from centres keeps the truncation below away from pixel
      // borders.
      const Point u = FaceDetector::uprightPointFromImage({x + 0.5, h - (y + 0.5)}, w, h, orientation);
      const int ux = std::clamp(int(u.x), 0, src->width() - 1), uy = std::clamp(int(u.y), 0, src->height() - 1);
      std::memcpy(&bytes[(std::size_t(y) * w + x) * 4], src->data() + std::size_t(uy) * src->bytesPerRow() + std::size_t(ux) * 4, 4);
    }
  return Bitmap::create(w, h, std::size_t(w) * 4, PixelFormat::bgrx(), std::move(bytes));
}

class FaceDetectorTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests on this fixture can create a
  // detector without asking first. The mapping test at the end uses plain TEST because it needs
  // only the coordinate functions.
  void SetUp() override {
    if (!FaceDetector::isAvailable()) GTEST_SKIP() << "no face detector in this build";
  }
};

}  // namespace

TEST_F(FaceDetectorTest, FindsTheFaceInEachFixturePhotographAndNoneInTheNegatives) {
  struct Case {
    Photo photo;
    bool hasFace;
  };
  for (const Case c : {Case{Photo::Astronaut, true}, Case{Photo::GraceHopper, true}, Case{Photo::Coffee, false},
                       Case{Photo::Cat, false}}) {
    const FixturePhoto& photo = fixturePhoto(c.photo);
    ASSERT_TRUE(photo.image) << int(c.photo);
    for (auto accuracy : {DetectorAccuracy::Low, DetectorAccuracy::High}) {
      // High accuracy looks for faces down to a tenth of the picture and takes the cat and the cup's
      // handle for small faces: the negatives hold for the accuracy the screens use.
      if (!c.hasFace && accuracy == DetectorAccuracy::High) continue;
      // No orientation is passed, which counts as upright, the way the photographs are stored.
      auto faces = FaceDetector::create({accuracy})->featuresInImage_options(*CIImage::imageWithImage(*photo.image));
      if (!c.hasFace) {
        EXPECT_TRUE(faces.empty()) << int(c.photo) << " found " << faces.size();
        continue;
      }
      // The fatal check must come before faces[0], which would be out of range on an empty result.
      ASSERT_EQ(faces.size(), 1u) << int(c.photo);
      // The truth is top-left based; the detector's bounds are bottom-left based.
      const Rect t = *photo.face;
      // The lower edge in bottom-left terms is the height minus the top-left based maxY: in a
      // picture 500 high, a face from 100 to 250 down starts at y = 250.
      const Rect expected = Rect::make(t.minX(), photo.image->pixelHeight() - t.maxY(), t.width(), t.height());
      EXPECT_GT(overlap(faces[0].bounds, expected), 0.6) << int(c.photo);
      EXPECT_EQ(faces[0].type(), "Face");
    }
  }
}

TEST_F(FaceDetectorTest, EveryOrientationTurnsThePictureUprightAndReportsUnturnedBounds) {
  const FixturePhoto& photo = fixturePhoto(Photo::GraceHopper);
  ASSERT_TRUE(photo.image);
  const Rect f = *photo.face;  // upright, top-left based
  const int pw = photo.image->pixelWidth(), ph = photo.image->pixelHeight();
  for (int orientation = 1; orientation <= 8; ++orientation) {
    // The stored picture is built with the detector's own point mapping, so an error there would
    // produce a wrong picture here. The hand-written rectangles below are what would expose it.
    const auto stored = storedForOrientation(*photo.image, orientation);
    const auto image = CIImage::imageWithCGImage(stored);
    const int W = stored->width(), H = stored->height();
    auto faces = FaceDetector::create()->featuresInImage_options(*image, {orientation});
    ASSERT_EQ(faces.size(), 1u) << "orientation " << orientation;
    // Independent of the detector's own mapping: where the upright face lies in the stored image.
    Rect expected;
    // pw and ph are the upright sides, W and H the stored ones, and results count y from the
    // bottom. Take case 6 with an upright 300 by 400 picture and a face at x 100 to 160, y 50 to
    // 130: stored x is the upright y and stored y the upright x, giving origin (50, 100) and size
    // 80 by 60. From case 5 on, width and height are exchanged.
    switch (orientation) {
      case 1: expected = Rect::make(f.minX(), ph - f.maxY(), f.width(), f.height()); break;
      case 2: expected = Rect::make(pw - f.maxX(), ph - f.maxY(), f.width(), f.height()); break;
      case 3: expected = Rect::make(pw - f.maxX(), f.minY(), f.width(), f.height()); break;
      case 4: expected = Rect::make(f.minX(), f.minY(), f.width(), f.height()); break;
      case 5: expected = Rect::make(f.minY(), H - f.maxX(), f.height(), f.width()); break;
      case 6: expected = Rect::make(f.minY(), f.minX(), f.height(), f.width()); break;
      case 7: expected = Rect::make(W - f.maxY(), f.minX(), f.height(), f.width()); break;
      case 8: expected = Rect::make(W - f.maxY(), H - f.maxX(), f.height(), f.width()); break;
    }
    EXPECT_GT(overlap(faces[0].bounds, expected), 0.6) << "orientation " << orientation;
  }
  // The option matters: a quarter-turned picture read as upright shows no upright face.
  const auto turned = CIImage::imageWithCGImage(storedForOrientation(*photo.image, 6));
  // Passing 1 and passing nothing must agree, which also pins the default to upright.
  EXPECT_TRUE(FaceDetector::create()->featuresInImage_options(*turned, {1}).empty());
  EXPECT_TRUE(FaceDetector::create()->featuresInImage_options(*turned).empty());
  // Values outside 1…8 count as upright.
  const auto upright = CIImage::imageWithImage(*photo.image);
  EXPECT_EQ(FaceDetector::create()->featuresInImage_options(*upright, {0}).size(), 1u);
  EXPECT_EQ(FaceDetector::create()->featuresInImage_options(*upright, {9}).size(), 1u);
}

TEST_F(FaceDetectorTest, FindsTheFaceOfAFacePhotoSceneWhereTheTruthSaysInBothFrameFormats) {
  struct Case {
    int width, height;
    PixelBuffer::Format format;
    FacePhotoScene::Params params;
  };
  // The cases vary the frame size, pixel format, photograph, face place and size, and tilt, so a
  // fault tied to one of these shows up in its own case.
  const Case cases[] = {
      {1280, 720, PixelBuffer::Format::BGRA32, {}},
      {1280, 720, PixelBuffer::Format::YpCbCr420BiPlanarFullRange, {.faceCenterX = 0.35, .faceCenterY = 0.6, .faceWidth = 0.3}},
      {352, 288, PixelBuffer::Format::BGRA32, {.photo = Photo::GraceHopper, .faceWidth = 0.55}},
      {640, 480, PixelBuffer::Format::BGRA32, {.faceCenterX = 0.6, .faceCenterY = 0.3, .faceWidth = 0.4, .rotationDegrees = 8}},
  };
  for (const Case& c : cases) {
    auto scene = FacePhotoScene::create(c.params);
    for (double t : {0.0, 0.4}) {
      auto faces = detect(render(*scene, c.width, c.height, t, c.format));
      const auto truth = scene->truthAt(seconds(t), c.width, c.height);
      ASSERT_EQ(truth.faces.size(), 1u);
      ASSERT_EQ(faces.size(), 1u) << c.width << "x" << c.height << " at " << t;
      // The truth is already in the detector's coordinates for the unturned frame, so unlike the
      // photographs' boxes it needs no flip.
      EXPECT_GT(overlap(faces[0].bounds, truth.faces[0]), 0.5) << c.width << "x" << c.height;
    }
  }
}

TEST_F(FaceDetectorTest, TheScreensFaceRulesHoldOnTheirScenes) {
  // Card front: one portrait, inside the card band on the card's right half.
  auto front = CardScene::create({.side = CardSide::Front});
  for (double t : {0.0, 0.5, 1.0}) {
    auto faces = detect(render(*front, 1280, 720, t));
    ASSERT_EQ(faces.size(), 1u) << t;
    const Rect b = faces[0].bounds;
    EXPECT_GT(overlap(b, front->truthAt(seconds(t), 1280, 720).faces.at(0)), 0.5);
    // Frame x runs down the upright picture and frame y runs across it from the left. So x from
    // 415 to 865 is the card band, 450 high, and y above 360 is the right half of the 720 wide
    // picture.
    EXPECT_TRUE(b.origin.x > 415 && b.origin.y > 360 && b.origin.x + b.size.height < 865 && b.size.width > 100 &&
                b.size.height > 100 && b.origin.y + b.size.width < 720)
        << b.origin.x << "," << b.origin.y << " " << b.size.width << "x" << b.size.height;
  }
  // Card back and an empty room: no face.
  EXPECT_TRUE(detect(render(*CardScene::create({.side = CardSide::Back}), 1280, 720)).empty());
  EXPECT_TRUE(detect(render(*EmptyRoomScene::create(), 1280, 720)).empty());
  EXPECT_TRUE(detect(render(*EmptyRoomScene::create(3, 2.0), 352, 288)).empty());
  // Hand-held card, in every frame of a second of sway (the card's small portrait is the face most
  // easily lost): the person's face first and wider than 400, the card's portrait wider than 150.
  auto held = HandHeldCardScene::create({});
  // Times run from 0 to 14/15 of a second in steps of a fifteenth.
  for (int i = 0; i < 15; ++i) {
    const double t = i / 15.0;
    auto faces = detect(render(*held, 1280, 720, t));
    ASSERT_EQ(faces.size(), 2u) << "frame " << i;
    EXPECT_GT(faces[0].bounds.size.width, faces[1].bounds.size.width);
    EXPECT_GT(faces[0].bounds.size.width, 400);
    EXPECT_GT(faces[0].bounds.size.height, 400);
    EXPECT_GT(faces[1].bounds.size.width, 150);
    EXPECT_GT(faces[1].bounds.size.height, 150);
    const auto truth = held->truthAt(seconds(t), 1280, 720);
    // Comparing index by index also checks the order: the larger face has to come first in both
    // lists.
    EXPECT_GT(overlap(faces[0].bounds, truth.faces.at(0)), 0.5) << "frame " << i;
    EXPECT_GT(overlap(faces[1].bounds, truth.faces.at(1)), 0.5) << "frame " << i;
  }
}

TEST_F(FaceDetectorTest, OneDetectorServesSeveralQueuesAtOnce) {
  auto detector = FaceDetector::create();
  auto scene = FacePhotoScene::create({});
  auto frame = render(*scene, 1280, 720);
  auto empty = render(*EmptyRoomScene::create(), 1280, 720);
  // Declared after the detector and the frames, so it is destroyed before them. A future from
  // std::async waits for its task on destruction, which keeps the objects the tasks hold by
  // reference alive until they finish.
  std::vector<std::future<bool>> runs;
  // The index is captured by value because the loop changes it while tasks are running.
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [&, i] {
      for (int k = 0; k < 5; ++k) {
        // The parity staggers the tasks: at k = 0, tasks 0 and 2 look at the face while 1 and 3
        // look at the empty room. A result leaking from one call into another would then give a
        // wrong count.
        const bool withFace = (i + k) % 2 == 0;
        auto faces = detector->featuresInImage_options(*CIImage::imageWithCVPixelBuffer_options(withFace ? frame : empty), {6});
        // A mismatch is returned as false, leaving the assertions to the test's own thread.
        if (faces.size() != (withFace ? 1u : 0u)) return false;
      }
      return true;
    }));
  for (auto& run : runs) {
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(run.get());
  }
}

TEST(FaceDetectorMapping, UprightAndImagePointsAreInversesForEveryOrientation) {
  // 0 and 9 lie just outside the valid orientations and must round-trip too.
  for (int o = 0; o <= 9; ++o) {
    // Unequal coordinates in a picture that isn't square keep a swapped axis or a missed mirror
    // from cancelling out by chance.
    const Point p{123.5, 45.25};
    // Both calls take the stored size, 640 by 480, even where the upright picture is 480 by 640.
    const Point u = FaceDetector::uprightPointFromImage(p, 640, 480, o);
    const Point back = FaceDetector::imagePointFromUpright(u, 640, 480, o);
    EXPECT_NEAR(back.x, p.x, 1e-9) << o;
    EXPECT_NEAR(back.y, p.y, 1e-9) << o;
  }
  // Orientation 6: the stored top row is the upright picture's right edge.
  const Point topLeftStored = FaceDetector::uprightPointFromImage({0, 480}, 640, 480, 6);
  // A round trip alone would also pass with both functions turned the wrong way, so this fixes the
  // direction. The stored top-left is (0, 480) from the bottom and must land on the upright
  // top-right, (480, 0) from the top.
  EXPECT_DOUBLE_EQ(topLeftStored.x, 480);
  EXPECT_DOUBLE_EQ(topLeftStored.y, 0);
}
