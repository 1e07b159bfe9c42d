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
#include "platform/ui/TextField.h"
#include "platform/ui/TextView.h"

using namespace platform;

namespace {

// The device-pixel rows and columns where two renderings of the same size differ, grouped into bands
// of neighbouring rows: {first row, last row, first column} each.
struct Band {
  int top, bottom, left;
};
std::vector<Band> differingBands(const Image& a, const Image& b) {
  std::vector<Band> bands;
  const Bitmap &x = *a.bitmap(), &y = *b.bitmap();
  for (int row = 0; row < x.height(); ++row) {
    int left = -1;
    for (int col = 0; col < x.width() && left < 0; ++col) {
      RGBA8 p = x.pixelAt(col, row), q = y.pixelAt(col, row);
      if (std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b) > 24) left = col;
    }
    if (left < 0) continue;
    if (!bands.empty() && bands.back().bottom == row - 1) {
      bands.back().bottom = row;
      bands.back().left = std::min(bands.back().left, left);
    } else {
      bands.push_back({row, row, left});
    }
  }
  return bands;
}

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

// What the input method is composing is underlined wherever it is shown: on every line it wraps onto,
// from where the committed text ends, and nowhere else. The same text committed is the reference, so
// the only difference is the underline.
TEST_F(UiRenderTest, ComposingTextIsUnderlinedOnEveryLineItTakes) {
  struct Case {
    const char* name;
    bool field;  // a one-line text field rather than a text view
    TextAlignment alignment;
    std::string committed, composing;
    size_t lines;  // the lines the composing text takes
  };
  const Case cases[] = {
      {"one line", false, TextAlignment::Left, "张", "三", 1},
      {"wrapped onto a second line", false, TextAlignment::Left, "实名认证", "身份证号码验证中", 2},
      {"wrapped onto three lines", false, TextAlignment::Left, "请", "输入身份证号码以完成实名认证并上传照片", 3},
      {"centred and wrapped", false, TextAlignment::Center, "实名认证", "身份证号码验证中", 2},
      {"text field", true, TextAlignment::Left, "ab", "张三", 1},
  };
  const double scale = 2, inset = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto make = [&](const std::string& text, const std::string& marked) {
      auto root = View::create(Rect::make(0, 0, 150, 120));
      root->setBackgroundColor(Color::whiteColor());
      std::shared_ptr<TextView> t = c.field ? TextField::create(Rect::make(0, 0, 150, 40)) : TextView::create(Rect::make(0, 0, 150, 120));
      t->setBackgroundColor(Color::whiteColor());
      t->setFont(Font::systemFont(17));
      t->setTextAlignment(c.alignment);
      t->setText(text);
      t->setMarkedText(marked);
      root->addSubview(t);
      return renderView(root, scale);
    };
    auto composing = make(c.committed, c.composing), committed = make(c.committed + c.composing, "");
    ASSERT_TRUE(composing && committed);
    auto bands = differingBands(*composing, *committed);
    ASSERT_EQ(bands.size(), c.lines);
    const double committedWidth = textSize(c.committed, Font::systemFont(17)).width;
    for (size_t i = 0; i < bands.size(); ++i) {
      EXPECT_LE(bands[i].bottom - bands[i].top, 2) << "line " << i;  // a one-point rule, not text
      if (i > 0) {
        EXPECT_GT(bands[i].top - bands[i - 1].bottom, 15 * scale) << "line " << i;  // a line further down
      }
    }
    const double firstLeft = bands.front().left / scale;
    if (c.alignment == TextAlignment::Left) {
      EXPECT_NEAR(firstLeft, (c.field ? 0 : inset) + committedWidth, 1.5);
      for (size_t i = 1; i < bands.size(); ++i) EXPECT_NEAR(bands[i].left / scale, inset, 1.5) << "line " << i;
    } else {
      // The full first line starts after the committed text; the short last one well in from the edge.
      EXPECT_GT(firstLeft, inset + committedWidth - 1);
      EXPECT_GT(bands.back().left / scale, inset + 10);
    }
  }
}
