#include <gtest/gtest.h>

#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Text.h"

using namespace platform;

TEST(Text, ChineseIsDrawnWithInk) {
  auto ic = ImageContext::begin({200, 40}, false, 1);
  ASSERT_TRUE(ic);
  TextAttributes a;
  a.font = Font::systemFont(20);
  drawText(ic->context(), "身份证信息", Rect::make(0, 0, 200, 40), a);
  auto image = ic->image();
  int inked = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 200; ++x) inked += image->bitmap()->pixelAt(x, y).a > 128;
  EXPECT_GT(inked, 100);
  Size s = textSize("身份证信息", a.font);
  EXPECT_NEAR(s.width, 100, 6);  // five full-width glyphs of 20 points
}
