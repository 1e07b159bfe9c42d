// Rendering to images and PNG files: what lands where (colours, clipping, alpha, transforms).
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/ImageCodecs.h"
#include "platform/testing/TestEnvironment.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Renderer.h"

using namespace platform;

namespace {

class UiRenderTest : public uitest::UiTest {};

RGBA8 pixel(const Image& img, double x, double y) {
  return img.bitmap()->pixelAt(static_cast<int>(x * img.scale()), static_cast<int>(y * img.scale()));
}

TEST_F(UiRenderTest, DrawsBackgroundsClipsAlphaAndTransforms) {
  auto root = View::create(Rect::make(0, 0, 100, 100));
  root->setBackgroundColor(Color::whiteColor());
  auto clipper = View::create(Rect::make(0, 0, 50, 50));
  clipper->setClipsToBounds(true);
  auto red = View::create(Rect::make(0, 0, 100, 100));  // reaches beyond its clipping parent
  red->setBackgroundColor(Color::rgba(1, 0, 0));
  clipper->addSubview(red);
  root->addSubview(clipper);
  auto faded = View::create(Rect::make(60, 0, 40, 40));
  faded->setBackgroundColor(Color::black());
  faded->setAlpha(0.5);
  root->addSubview(faded);
  auto moved = View::create(Rect::make(60, 60, 40, 40));
  moved->setBackgroundColor(Color::rgba(0, 0, 1));
  moved->setTransform(AffineTransform::scale(0.5, 0.5));  // now 70…90
  root->addSubview(moved);
  auto img = renderView(root, 1);
  ASSERT_TRUE(img);
  EXPECT_EQ(pixel(*img, 10, 10), (RGBA8{255, 0, 0, 255}));
  EXPECT_EQ(pixel(*img, 10, 70), (RGBA8{255, 255, 255, 255}));
  RGBA8 grey = pixel(*img, 80, 20);
  EXPECT_NEAR(grey.r, 128, 2);
  EXPECT_EQ(pixel(*img, 80, 80), (RGBA8{0, 0, 255, 255}));
  EXPECT_EQ(pixel(*img, 65, 65), (RGBA8{255, 255, 255, 255}));
}

TEST_F(UiRenderTest, WritesAPNGWithChineseText) {
  auto root = View::create(Rect::make(0, 0, 200, 60));
  root->setBackgroundColor(Color::whiteColor());
  auto label = Label::create(Rect::make(0, 0, 200, 60));
  label->setText("身份证信息");
  label->setFont(Font::systemFont(24));
  label->setTextAlignment(TextAlignment::Center);
  root->addSubview(label);
  auto path = platform::testing::scratchDirectory() / "label.png";
  ASSERT_TRUE(renderViewToPNG(root, path, 2).ok());
  auto img = Image::contentsOfFile(path);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->pixelWidth(), 400);
  // The glyphs put dark pixels in the middle band and none at the edges.
  int dark = 0, darkAtEdge = 0;
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 400; ++x) {
      bool d = img->bitmap()->pixelAt(x, y).r < 100;
      dark += d;
      if (d && (x < 20 || x > 380)) ++darkAtEdge;
    }
  EXPECT_GT(dark, 500);
  EXPECT_EQ(darkAtEdge, 0);
}

// Darkens everything but a window, as a camera mask does.
class Mask : public View {
 public:
  static std::shared_ptr<Mask> create(Rect f) { return std::shared_ptr<Mask>(new Mask(f)); }
  void drawRect(BitmapContext& ctx, Rect rect) override {
    ctx.setFillColor(Color::black().withAlpha(0.5));
    ctx.fillRect(rect);
    ctx.clearRect(Rect::make(20, 20, 40, 40));
  }

 private:
  explicit Mask(Rect f) : View(f) {}
};

TEST_F(UiRenderTest, ImagesOverflowOnlyViewsThatDoNotClip) {
  auto root = View::create(Rect::make(0, 0, 100, 100));
  root->setBackgroundColor(Color::whiteColor());
  auto frame = View::create(Rect::make(0, 0, 50, 100));
  frame->setClipsToBounds(true);
  root->addSubview(frame);
  Data red(40 * 10 * 4, 0);
  for (size_t i = 0; i < red.size(); i += 4) red[i + 2] = red[i + 3] = 255;
  auto image = Image::createWithPixels(40, 10, 160, PixelFormat::bgraPremultiplied(), red);
  // Aspect fill of a 4:1 image into 20 × 20 gives 80 × 20 about the view's centre (x −10…70).
  auto iv = ImageView::create(Rect::make(20, 0, 20, 20));
  iv->setImage(image);
  iv->setContentMode(ContentMode::ScaleAspectFill);
  frame->addSubview(iv);
  auto img = renderView(root, 1);
  ASSERT_TRUE(img);
  EXPECT_EQ(pixel(*img, 5, 10), (RGBA8{255, 0, 0, 255}));     // beyond the image view, inside the frame
  EXPECT_EQ(pixel(*img, 60, 10), (RGBA8{255, 255, 255, 255}));  // cut by the clipping frame
  iv->setClipsToBounds(true);
  img = renderView(root, 1);
  EXPECT_EQ(pixel(*img, 5, 10), (RGBA8{255, 255, 255, 255}));
  EXPECT_EQ(pixel(*img, 30, 10), (RGBA8{255, 0, 0, 255}));
}

TEST_F(UiRenderTest, CustomDrawingClearsOnlyItsOwnPixels) {
  auto root = View::create(Rect::make(0, 0, 100, 100));
  root->setBackgroundColor(Color::rgba(0, 1, 0));
  root->addSubview(Mask::create(root->bounds()));
  auto above = Layer::create();  // added after the mask: over it
  above->setFrame(Rect::make(80, 80, 10, 10));
  above->setBackgroundColor(Color::rgba(0, 0, 1));
  root->layer()->addSublayer(above);
  auto below = Layer::create();  // inserted at the bottom: under the mask
  below->setFrame(Rect::make(80, 0, 10, 10));
  below->setBackgroundColor(Color::rgba(0, 0, 1));
  root->layer()->insertSublayer_atIndex(below, 0);
  auto img = renderView(root, 1);
  ASSERT_TRUE(img);
  EXPECT_EQ(pixel(*img, 40, 40), (RGBA8{0, 255, 0, 255}));  // the green below shows through the window
  RGBA8 dark = pixel(*img, 5, 5);
  EXPECT_NEAR(dark.g, 128, 2);
  EXPECT_EQ(pixel(*img, 85, 85), (RGBA8{0, 0, 255, 255}));
  EXPECT_NEAR(pixel(*img, 85, 5).b, 128, 2);
}

}  // namespace
