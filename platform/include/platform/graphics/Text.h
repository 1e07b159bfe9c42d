// Text measuring and drawing (pango on cairo), in points, for labels, buttons and drawn notices.
//
//   platform::Size one = platform::textSize("请确认下面所拍图片", platform::Font::systemFont(15));
//   platform::drawText(ctx, "取消", platform::Rect::make(0, 0, 70, 40), attrs);   // y-down user space
//
// A line's height is the font's line height (ascent + descent); widths are the logical advance of
// the text. Text is UTF-8 and laid out with its script's font (Chinese through the CJK face).
// Drawing expects a y-down user space (an ImageContext, or a flipped bitmap context).
// Threading: any thread; a context only on the thread that uses it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/graphics/Color.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/Geometry.h"

namespace platform {

class BitmapContext;

// Raw values as interface files and callers written for phone labels give them.
enum class TextAlignment { Left = 0, Center = 1, Right = 2, Justified = 3, Natural = 4 };
enum class LineBreakMode { WordWrapping = 0, CharWrapping = 1, Clipping = 2, TruncatingHead = 3, TruncatingTail = 4, TruncatingMiddle = 5 };

struct TextAttributes {
  Font font = Font::systemFont(17);
  Color color = Color::black();
  TextAlignment alignment = TextAlignment::Natural;
  LineBreakMode lineBreakMode = LineBreakMode::TruncatingTail;
  // 0: as many lines as the height allows (unlimited when measuring).
  int numberOfLines = 1;
};

// The size of the text on one line (no wrapping; line breaks in the text still start new lines).
Size textSize(std::string_view text, const Font& font);
// The rectangle the text takes when laid out within the width of `constraint` (a width of 0 or
// below, or infinite, means one line per paragraph), at most numberOfLines lines; the origin is (0, 0)
// and the height never exceeds constraint.height when that is above zero.
Rect textBoundingRect(std::string_view text, const TextAttributes& attributes, Size constraint);
// Draws the text in the rectangle: wrapped to its width when numberOfLines is not 1, aligned
// horizontally, vertically centred as a label does, clipped to the rectangle.
void drawText(BitmapContext& context, std::string_view text, const Rect& rect, const TextAttributes& attributes);
// Where the bytes [start, end) of the text stand when drawText draws it in the rectangle: one
// rectangle per line they take (a line's logical height, the range's extent on it), in order, cut to
// the rectangle. Text hidden by an ellipsis is where the ellipsis is. Empty for an empty range.
std::vector<Rect> textRangeRects(std::string_view text, std::size_t start, std::size_t end, const Rect& rect,
                                 const TextAttributes& attributes);
// Draws the text on one line with its top-left corner at the point (no clipping).
void drawTextAtPoint(BitmapContext& context, std::string_view text, Point point, const Font& font, const Color& color);

}  // namespace platform
