// The card-opening side's image operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "GraphicsTestSupport.h"
#include "card_opening/Tools/UIImage+BrivanKit.h"
#include "platform/device/Device.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Settings.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/ImageCodecs.h"
#include "platform/storage/Bundle.h"
#include "platform/testing/TestEnvironment.h"

using namespace platform;
using namespace graphics_test;

namespace {

// A flat grey picture for tests that look at sizes only. w and h are the stored size, so with a
// quarter-turn orientation the displayed size is h × w.
Image::Ptr blank(int w, int h, ImageOrientation o = ImageOrientation::Up) {
  return Image::create(Bitmap::create(w, h, 0, PixelFormat::bgrx(), Data(std::size_t(w) * h * 4, 0x80)), 1, o);
}

// Four horizontal bands, top to bottom red, green, blue, white.
Image::Ptr bands(int w, int h) {
  // Rectangles are in points from the top left, so for h = 4000 the bands begin at rows 0, 1000,
  // 2000 and 3000.
  auto ctx = ImageContext::begin({double(w), double(h)}, true, 1);
  const Color colours[] = {Color::rgba(1, 0, 0), Color::rgba(0, 1, 0), Color::rgba(0, 0, 1), Color::rgba(1, 1, 1)};
  for (int i = 0; i < 4; ++i) {
    ctx->context().setFillColor(colours[i]);
    ctx->context().fillRect(Rect::make(0, h / 4.0 * i, w, h / 4.0));
  }
  return ctx->image();
}

}  // namespace

TEST(GraphicsKitImage, ScalingMakesTheShorterSideTheLimit) {
  auto small = blank(900, 600);
  // Both sides are within 940, so nothing is scaled. The 1000 × 500 picture below has a longer
  // side above the limit and is therefore resized, even though that enlarges it.
  EXPECT_EQ(brivan::imageWithMaxWidth(small, 940), small);  // the same object

  struct Case { int w, h; ImageOrientation o; double limit; Size expected; };
  // The factor is the limit over the shorter displayed side: 940 / 500 = 1.88 turns 1000 × 500
  // into 1880 × 940, and 1000 / 2000 halves 2000 × 4000.
  const Case cases[] = {
      {1000, 500, ImageOrientation::Up, 940, {1880, 940}},      // enlarged: the shorter side was below the limit
      {2000, 4000, ImageOrientation::Up, 1000, {1000, 2000}},
      {4032, 3024, ImageOrientation::Up, 940, {1254, 940}},     // 1253.33 rounded up to whole pixels
      {4000, 2000, ImageOrientation::Right, 1000, {1000, 2000}},  // displayed 2000 × 4000
  };
  for (const auto& c : cases) {
    auto scaled = brivan::imageWithMaxWidth(blank(c.w, c.h, c.o), c.limit);
    ASSERT_TRUE(scaled) << c.w << "x" << c.h;
    EXPECT_EQ(scaled->size(), c.expected) << c.w << "x" << c.h;
    EXPECT_EQ(scaled->scale(), 1);
    // The turn has been drawn into the pixels; an orientation left on the result would turn it a
    // second time.
    EXPECT_EQ(scaled->orientation(), ImageOrientation::Up);
  }
  EXPECT_FALSE(brivan::imageWithMaxWidth(nullptr, 940));
  EXPECT_FALSE(brivan::imageWithMaxWidth(blank(10, 10), 0));
}

TEST(GraphicsKitImage, LimitsByType) {
  // Both sides are above 2048, the largest limit used here, so no call can hand the photo back
  // unscaled. The height is the shorter side and becomes the limit itself.
  auto photo = blank(3000, 2500);
  EXPECT_EQ(brivan::socialImage(photo)->size().height, 640);
  EXPECT_EQ(brivan::resizeCardImageWithType(photo, 0)->size().height, 940);
  EXPECT_EQ(brivan::resizeCardImageWithType(photo, 1)->size().height, 2048);
  // A type of 7 gets the same limit as type 0.
  EXPECT_EQ(brivan::resizeCardImageWithType(photo, 7)->size().height, 940);
}

TEST(GraphicsKitImage, CentreBandOfATallPhoto) {
  auto photo = bands(3000, 4000);
  // The ratio is width over height and the width is kept: 3000 / 1.5 = 2000 rows, with (4000 −
  // 2000) / 2 = 1000 cut off above and below.
  auto band = brivan::clipInCenterWithRatio(*photo, 1.5);
  ASSERT_TRUE(band);
  EXPECT_EQ(band->size(), (Size{3000, 2000}));
  const Bitmap& b = *band->bitmap();
  // The middle half: rows 1000–2999 of the photo, its green and blue bands.
  EXPECT_EQ(b.pixelAt(10, 0), kGreen);
  // Rows 999 and 1000 lie on either side of the green and blue border, photo row 2000, so a shift
  // by one row would be noticed.
  EXPECT_EQ(b.pixelAt(2990, 999), kGreen);
  EXPECT_EQ(b.pixelAt(10, 1000), kBlue);
  EXPECT_EQ(b.pixelAt(1500, 1999), kBlue);
}

TEST(GraphicsKitImage, CentreBandTallerThanThePhotoLeavesTransparentBands) {
  auto photo = bands(3000, 4000);
  // 3000 / 0.5 = 6000 rows are wanted and the photo has 4000, so 1000 stay empty above it and 1000
  // below.
  auto band = brivan::clipInCenterWithRatio(*photo, 0.5);
  ASSERT_TRUE(band);
  EXPECT_EQ(band->size(), (Size{3000, 6000}));
  const Bitmap& b = *band->bitmap();
  for (int y : {0, 500, 999, 5000, 5500, 5999}) EXPECT_EQ(b.pixelAt(1500, y), kClear) << y;
  // Photo row 0 lies at row 1000 of the result, so the red band fills rows 1000 to 1999.
  EXPECT_EQ(b.pixelAt(0, 1000), kRed);
  EXPECT_EQ(b.pixelAt(2999, 1999), kRed);
  EXPECT_EQ(b.pixelAt(1500, 2000), kGreen);
  EXPECT_EQ(b.pixelAt(1500, 4999), kWhite);
  // No height can be worked out from a ratio of zero or less, so there is no picture.
  EXPECT_FALSE(brivan::clipInCenterWithRatio(*photo, 0));
  EXPECT_FALSE(brivan::clipInCenterWithRatio(*photo, -2));
}

TEST(GraphicsKitImage, CentreBandKeepsTheFullWidthOfAnOrientedPhoto) {
  // A phone photo held upright: 1280 × 720 pixels, shown 720 × 1280.
  auto photo = Image::create(quadrants(1280, 720), 1, ImageOrientation::Right);
  auto band = brivan::clipInCenterWithRatio(*photo, 375.0 / 600.0);
  ASSERT_TRUE(band);
  // The displayed width counts: 720 / 0.625 = 1152. The stored width of 1280 would have given 2048
  // rows.
  EXPECT_EQ(band->size(), (Size{720, 1152}));
  // Upright, the top half is blue then red from left to right.
  EXPECT_EQ(band->bitmap()->pixelAt(100, 100), kBlue);
  EXPECT_EQ(band->bitmap()->pixelAt(620, 100), kRed);
  EXPECT_EQ(band->bitmap()->pixelAt(620, 1100), kGreen);
}

TEST(GraphicsKitImage, Base64JPEGAtHalfQualityWithoutLineBreaks) {
  auto photo = Image::create(quadrants(2000, 1000));
  std::string text = brivan::defaultCardImageBase64String(photo);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  auto bytes = base64::decodeStrict(text);  // standard alphabet with padding, nothing else
  ASSERT_TRUE(bytes);
  auto decoded = decodeJPEG(*bytes);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value()->size(), (Size{1880, 940}));
  // Exactly the encoder's quality-0.5 output of the resized picture.
  auto resized = brivan::resizeCardImageWithType(photo, 0);
  // Comparing bytes pins down both the quality and the order of steps, first the resizing and then
  // the encoding.
  EXPECT_EQ(*bytes, encodeJPEG(*resized, 0.5).value());
  EXPECT_EQ(text, brivan::base64String(*resized, 0.5));

  // The in-hand picture has the larger limit: its shorter side goes from 2500 to 2048.
  auto hand = brivan::defaultInHandImageBase64String(Image::create(quadrants(3000, 2500)));
  EXPECT_EQ(decodeJPEG(*base64::decodeStrict(hand)).value()->size().height, 2048);
  // A null image gives an empty string, so callers can test the text alone.
  EXPECT_EQ(brivan::defaultCardImageBase64String(nullptr), "");
}

TEST(GraphicsKitImage, NamedImagesComeFromTheKitBundleForTheScreenScale) {
  auto dir = platform::testing::scratchDirectory() / "Kit.bundle";
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, int w) {
    Data png = encodePNG(*Image::create(quadrants(w, w))).value();
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<long>(png.size()));
  };
  write("camera_flashlight_on.png", 10);
  // Only the "on" picture gets a second variant; "off" exists at scale 1 alone and has to be found
  // on a 2× screen too.
  write("camera_flashlight_on@2x.png", 20);
  write("camera_flashlight_off.png", 12);
  // The path is set before the bundle is reset, so that the next lookup starts from the new
  // directory.
  Settings::shared().set(settings::kKitBundlePath, dir.string());
  Bundle::resetForTesting();
  auto on = brivan::bvk_imageNamed("camera_flashlight_on");
  auto off = brivan::bvk_imageNamed("camera_flashlight_off");
  // Undone before the first ASSERT, because a failing ASSERT leaves the test at once and later
  // tests would then keep the scratch directory as their kit.
  Settings::shared().reset(settings::kKitBundlePath);
  Bundle::resetForTesting();
  ASSERT_TRUE(on);
  ASSERT_TRUE(off);
  // The main screen is a 2× screen unless told otherwise: the @2x variant, 10 points.
  EXPECT_EQ(on->scale(), device::mainScreenScale() >= 1.5 ? 2 : 1);
  EXPECT_EQ(on->size().width, 10);
  EXPECT_EQ(off->scale(), 1);
  EXPECT_EQ(off->size().width, 12);
  EXPECT_FALSE(brivan::bvk_imageNamed("no_such_image"));
}
