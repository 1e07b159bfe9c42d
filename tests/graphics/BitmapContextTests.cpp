/*
 * Checks what two drawing surfaces leave in their pixels. BitmapContext has a user space with y =
 * 0 at the bottom, while ImageContext works in points from the top left and multiplies them by a
 * scale. The tests draw plain rectangles or a picture of four coloured quadrants, take a bitmap or
 * image out and look at chosen pixels: flat colours must match exactly, half-transparent ones
 * within 1 to 3 steps. ImageContext also keeps a current context that nests, so the blocks in
 * those tests decide when one ends and the outer one returns.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "GraphicsTestSupport.h"
#include "platform/graphics/BitmapContext.h"

using namespace platform;
using namespace graphics_test;

namespace {
// Blending at half alpha has no exact byte value (255 / 2 = 127.5), so a result may land on either
// side of it; 2 steps per channel allow for that and still catch a wrong colour.
void expectNearPixel(const RGBA8& got, const RGBA8& want) {
  EXPECT_NEAR(got.r, want.r, 2) << describe(got);
  EXPECT_NEAR(got.g, want.g, 2) << describe(got);
  EXPECT_NEAR(got.b, want.b, 2) << describe(got);
  EXPECT_NEAR(got.a, want.a, 2) << describe(got);
}

// Makes a new bitmap for the look, so the pixel reflects the drawing so far. Note that pixelAt
// counts y from the first stored row, the top, against the direction of the context's user space.
RGBA8 at(BitmapContext& ctx, int x, int y) {
  auto bitmap = ctx.makeBitmap();
  return bitmap->pixelAt(x, y);
}
}  // namespace

TEST(GraphicsBitmapContext, UserSpaceIsBottomUpAndBitmapsDrawUpright) {
  auto ctx = BitmapContext::create(8, 6, 0, PixelFormat::bgraPremultiplied());
  ASSERT_TRUE(ctx);
  // A row length of 0 leaves the choice to the context, here 8 pixels of 4 bytes without padding.
  EXPECT_EQ(ctx->bytesPerRow(), 32u);
  EXPECT_EQ(at(*ctx, 0, 0), kClear);  // starts cleared
  ctx->setFillColor(Color::rgba(1, 0, 0));
  ctx->fillRect(Rect::make(0, 0, 8, 1));  // y = 0 is the bottom: the last stored row
  auto filled = ctx->makeBitmap();
  EXPECT_EQ(filled->pixelAt(3, 5), kRed);
  EXPECT_EQ(filled->pixelAt(3, 0), kClear);

  ctx->clearRect(Rect::make(0, 0, 8, 6));
  // The picture's first row goes to the rectangle's upper edge, y = 6, which is stored row 0. An
  // upright result therefore needs no flip by the caller although y runs upwards.
  ctx->drawBitmap(Rect::make(0, 0, 8, 6), *quadrants(8, 6));
  EXPECT_TRUE(standsUpright(*ctx->makeBitmap(), kUpright[0]));
}

TEST(GraphicsBitmapContext, FlippedDrawingStoresRowsBottomUp) {
  // The frame bitmap's recipe: translate by the height, scale y by −1.
  auto ctx = BitmapContext::create(8, 6, 8, 8 * 4, ColorSpace::DeviceRGB, AlphaInfo::PremultipliedFirst, ByteOrder::Little32);
  ASSERT_TRUE(ctx);
  // The scale acts on a point first and the translation second, so y becomes 6 − y: the rectangle
  // still covers the bitmap, but its upper edge lands at the bottom. With the scale alone the
  // picture would lie between y = −6 and 0, outside the bitmap.
  ctx->translateCTM(0, 6);
  ctx->scaleCTM(1, -1);
  ctx->drawBitmap(Rect::make(0, 0, 8, 6), *quadrants(8, 6));
  const std::uint8_t* px = ctx->data();
  // First stored row: the picture's bottom (blue, then white), bytes B, G, R, A.
  EXPECT_EQ(px[0], 255); EXPECT_EQ(px[1], 0); EXPECT_EQ(px[2], 0); EXPECT_EQ(px[3], 255);
  // Row 5 of 6, at 32 bytes a row. Red is at index 2 because the little-endian layout with alpha
  // first puts the bytes in memory as B, G, R, A.
  const std::uint8_t* lastRow = px + 5 * 32;
  EXPECT_EQ(lastRow[2], 255); EXPECT_EQ(lastRow[1], 0); EXPECT_EQ(lastRow[0], 0);  // red at the top-left
}

TEST(GraphicsBitmapContext, ImagesStandUprightInEveryOrientation) {
  auto pixels = quadrants(8, 4);
  for (const auto& q : kUpright) {
    auto image = Image::create(pixels, 1, q.orientation);
    // size() is the displayed size: for a quarter turn it is 4 × 8 while the stored pixels are 8 ×
    // 4. A context made from the stored size would have the picture squeezed into the wrong shape.
    auto ic = ImageContext::begin(image->size(), false, 1);
    ASSERT_TRUE(ic);
    ic->context().drawImageInRect(*image, Rect{{0, 0}, image->size()});
    auto drawn = ic->image();
    EXPECT_EQ(drawn->size(), image->size()) << q.name;
    EXPECT_TRUE(standsUpright(*drawn->bitmap(), q));
  }
}

TEST(GraphicsBitmapContext, OtherLayoutsAreConvertedOnTheWayOut) {
  auto ctx = BitmapContext::create(2, 2, 0, PixelFormat::rgbaPremultiplied());
  ASSERT_TRUE(ctx);
  // Red at half alpha is premultiplied to 1 × 0.5 × 255 = 127.5, so both the red and the alpha
  // byte are expected at 128 give or take 1.
  ctx->setFillColor(Color::rgba(1, 0, 0, 0.5));
  ctx->fillRect(Rect::make(0, 0, 2, 2));
  const std::uint8_t* px = ctx->data();
  EXPECT_NEAR(px[0], 128, 1);  // R first, premultiplied
  EXPECT_EQ(px[1], 0);
  EXPECT_EQ(px[2], 0);
  EXPECT_NEAR(px[3], 128, 1);
  auto image = ctx->makeImage();
  EXPECT_EQ(image->bitmap()->format(), PixelFormat::rgbaPremultiplied());
  // Drawing goes on from what data() handed out.
  ctx->clearRect(Rect::make(0, 0, 1, 2));
  // Byte 0 belongs to the cleared left column and byte 4 to the pixel right of it, which keeps its
  // half red. data() is called again because the earlier pointer was handed out before the
  // clearing.
  EXPECT_EQ(ctx->data()[0], 0);
  EXPECT_NEAR(ctx->data()[4], 128, 1);
}

// A refusal comes back as an empty pointer, so a caller has to test the result before drawing.
TEST(GraphicsBitmapContext, RefusesLayoutsAndSizesItCannotDraw) {
  EXPECT_FALSE(BitmapContext::create(0, 10, 0, PixelFormat::bgrx()));
  EXPECT_FALSE(BitmapContext::create(10, -3, 0, PixelFormat::bgrx()));
  // The whole bitmap would take only 40000 × 10 × 4 = 1.6 MB, so this case is about the length of
  // a side and not about memory.
  EXPECT_FALSE(BitmapContext::create(40000, 10, 0, PixelFormat::bgrx()));
  EXPECT_FALSE(BitmapContext::create(10, 10, 39, PixelFormat::bgrx()));  // rows shorter than the pixels
  EXPECT_FALSE(BitmapContext::create(10, 10, 0, PixelFormat::rgba()));   // unpremultiplied alpha
  EXPECT_FALSE(BitmapContext::create(10, 10, 0, PixelFormat::rgb()));
  EXPECT_FALSE(BitmapContext::create(10, 10, 0, PixelFormat::gray()));
  EXPECT_TRUE(BitmapContext::create(10, 10, 64, PixelFormat::bgrx()));  // padded rows
}

TEST(GraphicsBitmapContext, TransformsComposeInYUpSpaceAndRestoringTakesBackColourAndMatrix) {
  auto ctx = BitmapContext::create(10, 10, 0, PixelFormat::bgraPremultiplied());
  ctx->translateCTM(10, 0);
  ctx->rotateCTM(M_PI_2);  // user x now runs up the picture from its right edge... in y-up space
  AffineTransform ctm = ctx->ctm();
  // The rotation acts before the translation: (1, 0) turns a quarter counter-clockwise to (0, 1),
  // then moves by (10, 0) to (10, 1).
  Point p = ctm.apply({1, 0});
  EXPECT_NEAR(p.x, 10, 1e-9);
  EXPECT_NEAR(p.y, 1, 1e-9);
  ctx->saveGState();
  ctx->scaleCTM(2, 2);
  ctx->setFillColor(Color::rgba(0, 0, 1));
  ctx->restoreGState();
  EXPECT_EQ(ctx->ctm(), ctm);
  // The fill colour went back to the default black with the state.
  ctx->concatCTM(AffineTransform::identity());
  // A fresh context still has the identity matrix, so the fill covers all 16 pixels and the colour
  // can be read anywhere.
  auto back = BitmapContext::create(4, 4, 0, PixelFormat::bgraPremultiplied());
  back->saveGState();
  back->setFillColor(Color::rgba(0, 0, 1));
  back->restoreGState();
  back->fillRect(Rect::make(0, 0, 4, 4));
  EXPECT_EQ(at(*back, 1, 1), (RGBA8{0, 0, 0, 255}));
  back->setAlpha(0.5);
  back->setFillColor(Color::rgba(1, 1, 1));
  // Copy replaces the pixel instead of blending with it. White at alpha 0.5 over the opaque black
  // thus leaves alpha 128, where normal blending would have kept 255.
  back->setBlendMode(BlendMode::Copy);
  back->fillRect(Rect::make(0, 0, 4, 4));
  EXPECT_NEAR(at(*back, 1, 1).a, 128, 1);
}

TEST(GraphicsImageContext, SizeScaleOpacityAndTheCurrentContext) {
  EXPECT_EQ(ImageContext::current(), nullptr);
  {
    // Points times scale give the pixels: 10.5 × 2 = 21 and 4 × 2 = 8. The half point must survive
    // in the image's size, since 21 / 2 is 10.5 again.
    auto ic = ImageContext::begin({10.5, 4}, false, 2);
    ASSERT_TRUE(ic);
    EXPECT_EQ(ImageContext::current(), &ic->context());
    EXPECT_EQ(ic->context().width(), 21);
    EXPECT_EQ(ic->context().height(), 8);
    ic->context().setFillColor(Color::rgba(0, 1, 0));
    ic->context().fillRect(Rect::make(0, 0, 1, 1));  // points, from the top left
    auto image = ic->image();
    EXPECT_EQ(image->scale(), 2);
    EXPECT_EQ(image->size(), (Size{10.5, 4}));
    // One point is 2 × 2 pixels at this scale, so (1, 1) is the last pixel of the square and (2,
    // 2) the first one outside it on the diagonal.
    EXPECT_EQ(image->bitmap()->pixelAt(1, 1), kGreen);
    EXPECT_EQ(image->bitmap()->pixelAt(2, 2), kClear);
    {
      // The inner context is current until the end of this block, and then the outer one is again.
      // Contexts end here in the reverse of the order in which they began. An opaque one starts
      // black and has no alpha.
      auto inner = ImageContext::begin({1, 1}, true, 1);
      EXPECT_EQ(ImageContext::current(), &inner->context());
      EXPECT_FALSE(inner->image()->bitmap()->hasAlpha());
      EXPECT_EQ(inner->image()->bitmap()->pixelAt(0, 0), (RGBA8{0, 0, 0, 255}));
    }
    EXPECT_EQ(ImageContext::current(), &ic->context());
  }
  EXPECT_EQ(ImageContext::current(), nullptr);
  EXPECT_FALSE(ImageContext::begin({0, 10}, false, 1));
  EXPECT_FALSE(ImageContext::begin({10, -1}, false, 1));
  // NaN compares false with any number, so a check like "width <= 0" alone would let it pass.
  EXPECT_FALSE(ImageContext::begin({NAN, 1}, false, 1));
  // A size that arithmetic has left a hair above a whole number must not gain a pixel; plain
  // rounding up would give 1881.
  auto whole = ImageContext::begin({1880.0000000001, 940}, false, 1);
  EXPECT_EQ(whole->context().width(), 1880);
}

TEST(GraphicsImageContext, StretchesAndBlendsImages) {
  auto ic = ImageContext::begin({16, 8}, false, 1);
  auto image = Image::create(quadrants(8, 4));
  ic->context().drawImageInRect(*image, Rect::make(0, 0, 16, 8));
  EXPECT_TRUE(standsUpright(*ic->image()->bitmap(), kUpright[0]));
  // Without interpolation even a tiny source keeps hard edges.
  ic->context().setInterpolationQuality(InterpolationQuality::None);
  // Each of the four source pixels becomes a block of 8 × 4, with no mixed colours between them.
  ic->context().drawImageInRect(*Image::create(quadrants(2, 2)), Rect::make(0, 0, 16, 8));
  EXPECT_TRUE(standsUpright(*ic->image()->bitmap(), kUpright[0]));
  // Clear empties the rectangle whatever the image's colours are. The next draw relies on that:
  // half opacity over empty pixels gives alpha 128, over the old opaque ones it would give 255.
  ic->context().drawImageInRect(*image, Rect::make(0, 0, 16, 8), BlendMode::Clear);
  EXPECT_EQ(ic->image()->bitmap()->pixelAt(4, 4), kClear);
  ic->context().drawImageInRect(*image, Rect::make(0, 0, 16, 8), BlendMode::Normal, 0.5);
  EXPECT_NEAR(ic->image()->bitmap()->pixelAt(2, 2).a, 128, 1);
}

TEST(GraphicsImageContext, TakingTheImageStartsTheContextAgain) {
  auto ic = ImageContext::begin({4, 4}, false, 2);
  ic->context().setFillColor(Color::rgba(1, 0, 0));
  // Moves the square by one point, to pixels 2 and 3 at scale 2. After the take the same rectangle
  // lands on pixels 0 and 1, which shows that the matrix went back too.
  ic->context().translateCTM(1, 1);
  ic->context().fillRect(Rect::make(0, 0, 1, 1));
  auto first = ic->takeImage();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->scale(), 2);
  EXPECT_EQ(first->bitmap()->pixelAt(2, 2), kRed);
  EXPECT_EQ(first->bitmap()->pixelAt(0, 0), kClear);
  // Cleared, back to top-left points at scale 2, default black fill; the taken image is untouched.
  ic->context().fillRect(Rect::make(0, 0, 1, 1));
  auto second = ic->image();
  EXPECT_EQ(second->bitmap()->pixelAt(0, 0), (RGBA8{0, 0, 0, 255}));
  EXPECT_EQ(second->bitmap()->pixelAt(2, 2), kClear);
  EXPECT_EQ(first->bitmap()->pixelAt(2, 2), kRed);

  auto ctx = BitmapContext::create(2, 2, 0, PixelFormat::rgbaPremultiplied());
  ctx->setFillColor(Color::rgba(0, 1, 0));
  ctx->fillRect(Rect::make(0, 0, 2, 2));
  auto taken = ctx->takeBitmap();
  EXPECT_EQ(taken->pixelAt(1, 1), kGreen);
  EXPECT_TRUE(ctx->ctm().isIdentity());
  // Byte 1 is green in R, G, B, A order. It held 255 before the bitmap was taken, so 0 means that
  // the context was cleared.
  EXPECT_EQ(ctx->data()[1], 0);
}

TEST(GraphicsImageContext, LargeReductionsAverageAndKeepPlacement) {
  // One-pixel checks reduced eight times: every pixel is mid grey (sampling would give black or white).
  Data px(256 * 128 * 4);
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 256; ++x) {
      // Black and white alternate in both directions, so a block of 8 × 8 holds 32 of each and its
      // mean is 127.5.
      std::uint8_t v = (x + y) % 2 ? 255 : 0;
      std::uint8_t* p = px.data() + (std::size_t(y) * 256 + x) * 4;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  auto checks = Image::createWithPixels(256, 128, 0, PixelFormat::bgrx(), px);
  auto ic = ImageContext::begin({32, 16}, false, 1);
  ic->context().drawImageInRect(*checks, Rect::make(0, 0, 32, 16));
  auto small = ic->image();
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) {
      auto p = small->bitmap()->pixelAt(x, y);
      ASSERT_NEAR(p.g, 128, 3) << x << "," << y;
      ASSERT_EQ(p.a, 255) << x << "," << y;
    }
  // Quadrants and corners stay where they were, an orientation applied.
  auto photo = Image::create(quadrants(400, 200), 1, ImageOrientation::Right);
  // Stored as 400 × 200 and displayed as 200 × 400, the photo is reduced ten times here with its
  // proportions kept.
  auto thumb = ImageContext::begin({20, 40}, false, 1);
  thumb->context().drawImageInRect(*photo, Rect::make(0, 0, 20, 40));
  EXPECT_TRUE(standsUpright(*thumb->image()->bitmap(), kUpright[3]));
}

TEST(GraphicsBitmapContext, WholePixelDrawingBlendsAndHonoursTheClip) {
  // Half-transparent red over white, drawn without scaling (the whole-pixel path) and turned.
  Data px{0, 0, 128, 128,  0, 0, 128, 128,  0, 0, 0, 0,  0, 0, 255, 255};  // premultiplied B, G, R, A
  auto image = Image::createWithPixels(2, 2, 0, PixelFormat::bgraPremultiplied(), px, 1, ImageOrientation::Right);
  for (bool opaque : {false, true}) {
    auto ic = ImageContext::begin({2, 2}, opaque, 1);
    ic->context().setFillColor(Color::whiteColor());
    ic->context().fillRect(Rect::make(0, 0, 2, 2));
    // For half red over white, premultiplied: red is 128 + 255 × (1 − 128 / 255) = 255, green and
    // blue are 0 + 127. The white ground makes the result the same for both kinds of context.
    ic->context().drawImageInRect(*image, Rect::make(0, 0, 2, 2));
    auto drawn = ic->image();
    const Bitmap& b = *drawn->bitmap();
    // Right: stored (0,0) shows at the top right, stored (0,1) at the top left.
    expectNearPixel(b.pixelAt(1, 0), RGBA8{255, 127, 127, 255});
    EXPECT_EQ(b.pixelAt(0, 0), kWhite);   // fully transparent source pixel
    EXPECT_EQ(b.pixelAt(0, 1), kRed);     // opaque source pixel
    expectNearPixel(b.pixelAt(1, 1), RGBA8{255, 127, 127, 255});
  }
  // A clip keeps the drawing inside it.
  auto ic = ImageContext::begin({8, 4}, false, 1);
  // At scale 1 the clip covers columns 2 to 4 and rows 1 to 2. The pixels read below lie just
  // inside its edges, (2, 1) and (4, 2), or just outside them.
  ic->context().clipToRect(Rect::make(2, 1, 3, 2));
  ic->context().drawImageInRect(*Image::create(quadrants(8, 4)), Rect::make(0, 0, 8, 4));
  auto clipped = ic->image();
  const Bitmap& b = *clipped->bitmap();
  EXPECT_EQ(b.pixelAt(1, 1), kClear);
  EXPECT_EQ(b.pixelAt(2, 1), kRed);
  EXPECT_EQ(b.pixelAt(4, 2), kWhite);
  EXPECT_EQ(b.pixelAt(5, 2), kClear);
  EXPECT_EQ(b.pixelAt(3, 3), kClear);
}
