/*
 * Checks font lookup, text measuring and text drawing against the fonts installed on the machine.
 * The measuring tests compare sizes in points with what the glyph count and the font size predict.
 * The drawing tests open an image context, draw into it and read the pixels back. Most of them go
 * through inkOf, which reduces a picture to the extent of its visible pixels; the colour test
 * looks at pixel values itself.
 */
#include <gtest/gtest.h>

#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Text.h"

using namespace platform;

namespace {

// Columns and rows that hold ink (alpha above half) in an image context's picture.
struct Ink {
  // The starting values are an empty extent: any first pixel lowers the minimum and raises the
  // maximum. A blank picture keeps count 0 with minX above maxX.
  int minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1, count = 0;
};

Ink inkOf(ImageContext& ic) {
  auto image = ic.image();
  const Bitmap& b = *image->bitmap();
  Ink ink;
  // Alpha of exactly 128 does not count, so the faint outer edge of smoothed glyphs is left out.
  // The background must be transparent, since an opaque fill would count as ink everywhere.
  for (int y = 0; y < b.height(); ++y)
    for (int x = 0; x < b.width(); ++x)
      if (b.pixelAt(x, y).a > 128) {
        ink.count++;
        ink.minX = std::min(ink.minX, x); ink.maxX = std::max(ink.maxX, x);
        ink.minY = std::min(ink.minY, y); ink.maxY = std::max(ink.maxY, y);
      }
  return ink;
}

}  // namespace

TEST(GraphicsFont, NamedFontsMapToInstalledFaces) {
  struct Case { const char* name; const char* family; bool bold; bool italic; };
  // The style is expected from the suffix of the asked name and the family from its stem. A
  // Chinese face name also maps to a Latin family, because the Chinese glyphs come from the
  // fallback checked below.
  const Case cases[] = {
      {"Helvetica-BoldOblique", "DejaVu Sans", true, true},
      {"Helvetica", "DejaVu Sans", false, false},
      {"Helvetica-Bold", "DejaVu Sans", true, false},
      {"HelveticaNeue-Light", "DejaVu Sans", false, false},
      {"PingFangSC-Regular", "DejaVu Sans", false, false},
      {"Courier-Bold", "DejaVu Sans Mono", true, false},
      {"TimesNewRomanPS-ItalicMT", "DejaVu Serif", false, true},
      {"DejaVu Serif", "DejaVu Serif", false, false},
  };
  for (const auto& c : cases) {
    auto font = Font::named(c.name, 20);
    ASSERT_TRUE(font) << c.name;
    // familyName() holds the main family followed by fallbacks, so the family is tested as a
    // prefix (rfind at position 0) and the Chinese face anywhere in the string.
    EXPECT_EQ(font->familyName().rfind(c.family, 0), 0u) << c.name << " → " << font->familyName();
    EXPECT_NE(font->familyName().find("Noto Sans CJK SC"), std::string::npos) << "Chinese fallback for " << c.name;
    EXPECT_EQ(font->isBold(), c.bold) << c.name;
    EXPECT_EQ(font->isItalic(), c.italic) << c.name;
    // The font reports the name it was asked for, not the name of the installed face that stands
    // in for it.
    EXPECT_EQ(font->fontName(), c.name);
    EXPECT_EQ(font->pointSize(), 20);
  }
  // An unknown typeface and a size of zero both give no font rather than a default one.
  EXPECT_FALSE(Font::named("NoSuchTypeface-Bold", 12));
  EXPECT_FALSE(Font::named("Helvetica", 0));
  EXPECT_TRUE(Font::boldSystemFont(15).isBold());
  EXPECT_FALSE(Font::systemFont(15).isBold());
}

TEST(GraphicsFont, MetricsScaleWithTheSize) {
  Font small = Font::systemFont(10), large = Font::systemFont(20);
  EXPECT_GT(small.ascender(), 5);
  // Descenders are negative, which is why the line height below is ascender minus descender and
  // not their sum.
  EXPECT_LT(small.descender(), 0);
  EXPECT_NEAR(large.lineHeight(), 2 * small.lineHeight(), 0.5);
  EXPECT_NEAR(large.ascender() - large.descender(), large.lineHeight(), 1e-9);
}

TEST(GraphicsText, MeasuringOneLineAndWrapped) {
  Font f = Font::systemFont(15);
  // Sixteen glyphs as wide as the 15-point size make 240, and about 5 more for the narrow full
  // stop gives 245.
  Size one = textSize("请确认下面所拍图片有较好的清晰度.", f);
  EXPECT_NEAR(one.width, 16 * 15 + 5, 8);  // sixteen full-width glyphs and a full stop
  EXPECT_GE(one.height, 15);
  EXPECT_LT(one.height, 30);
  EXPECT_GT(textSize("WWWW", Font::boldSystemFont(15)).width, textSize("WWWW", f).width);
  EXPECT_NEAR(textSize("ab", f).width * 2, textSize("abab", f).width, 0.5);
  EXPECT_EQ(textSize("", f).width, 0);

  TextAttributes a;
  a.font = f;
  a.numberOfLines = 0;
  // A zero in the size means no bound in that direction, and numberOfLines 0 means no limit on
  // lines, so the text stays on one line.
  Rect unbounded = textBoundingRect("请确认下面所拍图片有较好的清晰度.", a, {0, 0});
  EXPECT_NEAR(unbounded.size.width, one.width, 0.01);
  // A width of 100 holds six glyphs of 15 points (90), so sixteen glyphs need three lines, which
  // is above 2.5 line heights.
  Rect wrapped = textBoundingRect("请确认下面所拍图片有较好的清晰度.", a, {100, 0});
  EXPECT_LE(wrapped.size.width, 100);
  EXPECT_GT(wrapped.size.height, 2.5 * one.height);
  a.numberOfLines = 2;
  Rect two = textBoundingRect("请确认下面所拍图片有较好的清晰度.", a, {100, 0});
  EXPECT_NEAR(two.size.height, 2 * one.height, 2);
  // Two lines need at least 30 points, as one line measures 15 or more, so the height bound of 20
  // is what comes back, exactly.
  Rect capped = textBoundingRect("请确认下面所拍图片有较好的清晰度.", a, {100, 20});
  EXPECT_EQ(capped.size.height, 20);
}

TEST(GraphicsText, ChineseIsDrawnWithTheCJKFace) {
  auto ic = ImageContext::begin({200, 40}, false, 1);
  ASSERT_TRUE(ic);
  TextAttributes a;
  a.font = Font::systemFont(20);
  drawText(ic->context(), "身份证信息", Rect::make(0, 0, 200, 40), a);
  Ink ink = inkOf(*ic);
  // Five glyphs of 20 points, none of them the empty boxes of a missing face.
  EXPECT_GT(ink.count, 300);
  // Five glyphs of 20 points advance 100; the tolerance covers the blank margin at the sides of
  // the outer glyphs.
  EXPECT_NEAR(ink.maxX - ink.minX, 100, 8);
  EXPECT_GT(ink.maxY - ink.minY, 14);
}

TEST(GraphicsText, AlignmentVerticalCentringAndClipping) {
  TextAttributes a;
  a.font = Font::systemFont(16);
  struct Case { TextAlignment alignment; int minX, maxX; };
  const double width = textSize("取消", a.font).width;
  // The expected left edge comes from the measured width. If the two glyphs measure 32, centring
  // allows 31 to 38 and right alignment 65 to 72. The few pixels of slack allow for the blank
  // margin inside the first glyph.
  for (const auto& c : {Case{TextAlignment::Left, 0, 4}, {TextAlignment::Center, int(100 - width) / 2 - 3, int(100 - width) / 2 + 4},
                        {TextAlignment::Right, int(100 - width) - 3, int(100 - width) + 4}}) {
    auto ic = ImageContext::begin({100, 40}, false, 1);
    a.alignment = c.alignment;
    drawText(ic->context(), "取消", Rect::make(0, 0, 100, 40), a);
    Ink ink = inkOf(*ic);
    EXPECT_GE(ink.minX, c.minX) << static_cast<int>(c.alignment);
    EXPECT_LE(ink.minX, c.maxX) << static_cast<int>(c.alignment);
    EXPECT_NEAR((ink.minY + ink.maxY) / 2.0, 20, 3);  // centred vertically like a label
  }
  // Nothing outside the rectangle.
  auto ic = ImageContext::begin({100, 40}, false, 1);
  a.alignment = TextAlignment::Left;
  a.lineBreakMode = LineBreakMode::Clipping;
  // Fifteen glyphs of 16 points would run to about 240, far past the 50 available. The rectangle
  // covers columns 10 to 59 and rows 10 to 29, hence the strict upper bounds.
  drawText(ic->context(), "一段很长很长很长很长很长的文字", Rect::make(10, 10, 50, 20), a);
  Ink ink = inkOf(*ic);
  EXPECT_GE(ink.minX, 10);
  EXPECT_LT(ink.maxX, 60);
  EXPECT_GE(ink.minY, 10);
  EXPECT_LT(ink.maxY, 30);
}

TEST(GraphicsText, ColourAndPointDrawing) {
  auto ic = ImageContext::begin({60, 30}, true, 1);
  // The white fill makes every pixel opaque, so alpha cannot tell text from background here and
  // the test searches for the colour instead.
  ic->context().setFillColor(Color::whiteColor());
  ic->context().fillRect(Rect::make(0, 0, 60, 30));
  drawTextAtPoint(ic->context(), "确定", {5, 5}, Font::boldSystemFont(18), Color::rgba(3 / 255.0, 168 / 255.0, 158 / 255.0));
  auto image = ic->image();
  bool teal = false;
  for (int y = 0; y < 30 && !teal; ++y)
    for (int x = 0; x < 60 && !teal; ++x) {
      auto p = image->bitmap()->pixelAt(x, y);
      // The limits surround the drawn colour (3, 168, 158). A smoothed edge mixes in white, which
      // soon lifts red past 20, so a match comes from the nearly solid middle of a stroke.
      teal = p.r < 20 && p.g > 150 && p.g < 185 && p.b > 140 && p.b < 175;
    }
  EXPECT_TRUE(teal);
}
