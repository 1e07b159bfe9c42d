/*
 * Turns text and its attributes into Pango layouts, then measures them, paints them through Cairo
 * or finds the rectangles of a byte range. These paths share makeLayout, which repairs the UTF-8
 * and applies font, width, ellipsis and alignment. Painting creates a Pango context from the
 * target's Cairo context, while measuring borrows one kept per thread; both get the same font
 * options. drawText and textRangeRects also share layoutOrigin, so the rectangles line up with the
 * painted glyphs. Pango counts in 1/PANGO_SCALE units, so lengths are multiplied on the way in and
 * divided on the way out.
 */
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "CairoGraphics.h"
#include "PangoText.h"
#include "platform/graphics/Text.h"

namespace platform {

namespace graphics_detail {

PangoFontDescription* fontDescription(const Font& font) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, font.familyName().c_str());
  // The number is passed straight through, so the weight enum has to use Pango's scale, where bold
  // is 700.
  pango_font_description_set_weight(d, static_cast<PangoWeight>(static_cast<int>(font.weight())));
  pango_font_description_set_style(d, font.isItalic() ? PANGO_STYLE_OBLIQUE : PANGO_STYLE_NORMAL);
  // An absolute size isn't scaled by the context's resolution: 12 becomes 12 * 1024 = 12288 Pango
  // units, whatever the DPI.
  pango_font_description_set_absolute_size(d, font.pointSize() * PANGO_SCALE);
  return d;
}

void applyTextOptions(PangoContext* context) {
  cairo_font_options_t* options = cairo_font_options_create();
  // Without metric hinting, advances aren't rounded to whole pixels, so text widths scale evenly
  // with the font size.
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  // Pango keeps its own copy, which is why the options can be destroyed straight after.
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
}

namespace {

// A small surface per thread to lay text out for measuring.
struct Measurer {
  // Members are initialised in the order they are declared, so surface has to stay above cr, which
  // is created from it.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  PangoContext* context = nullptr;
  Measurer() {
    context = pango_cairo_create_context(cr);
    applyTextOptions(context);
  }
  ~Measurer() {
    g_object_unref(context);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
};

// Built on a thread's first use and destroyed when that thread ends. As no two threads share a
// context, measuring needs no lock.
Measurer& measurer() {
  thread_local Measurer m;
  return m;
}

}  // namespace

FontMetrics fontMetrics(const Font& font) {
  PangoFontDescription* d = fontDescription(font);
  PangoFontMetrics* m = pango_context_get_metrics(measurer().context, d, nullptr);
  FontMetrics out{pango_font_metrics_get_ascent(m) / double(PANGO_SCALE),
                  pango_font_metrics_get_descent(m) / double(PANGO_SCALE)};
  pango_font_metrics_unref(m);
  pango_font_description_free(d);
  return out;
}

}  // namespace graphics_detail

namespace {

using graphics_detail::fontDescription;

struct LayoutDeleter {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutDeleter>;

// Each invalid part is replaced by U+FFFD, which takes three bytes, so the result can be longer
// than the input. Offsets into the original text therefore can't be used in the layout as they
// are; textRangeRects converts them.
std::string validText(std::string_view text, bool oneLine) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string s(valid);
  g_free(valid);
  // Swaps one byte for one byte, so the length doesn't change; "\r\n" becomes two spaces.
  if (oneLine) std::replace_if(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return s;
}

// The wrapping modes and Clipping have no ellipsis and fall to the default.
PangoEllipsizeMode ellipsizeFor(LineBreakMode mode) {
  switch (mode) {
    case LineBreakMode::TruncatingHead: return PANGO_ELLIPSIZE_START;
    case LineBreakMode::TruncatingMiddle: return PANGO_ELLIPSIZE_MIDDLE;
    case LineBreakMode::TruncatingTail: return PANGO_ELLIPSIZE_END;
    default: return PANGO_ELLIPSIZE_NONE;
  }
}

// Lays the text out for a width (≤ 0: none) and a height (≤ 0: none).
LayoutPtr makeLayout(PangoContext* context, std::string_view text, const TextAttributes& a, double width, double height) {
  LayoutPtr layout(pango_layout_new(context));
  PangoFontDescription* d = fontDescription(a.font);
  pango_layout_set_font_description(layout.get(), d);
  pango_font_description_free(d);
  const bool oneLine = a.numberOfLines == 1;
  std::string s = validText(text, oneLine);
  pango_layout_set_text(layout.get(), s.c_str(), static_cast<int>(s.size()));
  const bool bounded = width > 0 && std::isfinite(width);
  PangoEllipsizeMode ellipsize = ellipsizeFor(a.lineBreakMode);
  // A single line without an ellipsis gets no width, as Pango would wrap it. It may run past the
  // edge, where drawText clips it, and layoutOrigin does its alignment.
  if (bounded && (!oneLine || ellipsize != PANGO_ELLIPSIZE_NONE)) {
    pango_layout_set_width(layout.get(), static_cast<int>(std::lround(width * PANGO_SCALE)));
    pango_layout_set_wrap(layout.get(), a.lineBreakMode == LineBreakMode::CharWrapping ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
    if (ellipsize != PANGO_ELLIPSIZE_NONE) {
      pango_layout_set_ellipsize(layout.get(), ellipsize);
      // A negative height is a number of lines per paragraph, a positive one is in Pango units.
      // With -2, two paragraphs can still make four lines, so layoutSize and drawText count the
      // lines again.
      if (a.numberOfLines > 0) pango_layout_set_height(layout.get(), -a.numberOfLines);
      else if (height > 0 && std::isfinite(height))
        pango_layout_set_height(layout.get(), static_cast<int>(std::lround(height * PANGO_SCALE)));
    }
    switch (a.alignment) {
      case TextAlignment::Center: pango_layout_set_alignment(layout.get(), PANGO_ALIGN_CENTER); break;
      case TextAlignment::Right: pango_layout_set_alignment(layout.get(), PANGO_ALIGN_RIGHT); break;
      case TextAlignment::Justified: pango_layout_set_justify(layout.get(), TRUE); break;
      default: pango_layout_set_alignment(layout.get(), PANGO_ALIGN_LEFT); break;
    }
  }
  return layout;
}

// The logical size of the first `lines` lines (all when 0).
Size layoutSize(PangoLayout* layout, int lines) {
  PangoRectangle logical;
  // The logical box includes the font's ascent and descent, so the height doesn't depend on which
  // letters occur.
  pango_layout_get_extents(layout, nullptr, &logical);
  double w = logical.width / double(PANGO_SCALE), h = logical.height / double(PANGO_SCALE);
  int count = pango_layout_get_line_count(layout);
  if (lines > 0 && count > lines) {
    // Height up to the bottom of the last line kept; width of the widest kept line.
    PangoLayoutIter* it = pango_layout_get_iter(layout);
    double maxW = 0, bottom = 0;
    for (int i = 0; i < lines; ++i) {
      PangoRectangle line;
      pango_layout_iter_get_line_extents(it, nullptr, &line);
      maxW = std::max(maxW, line.width / double(PANGO_SCALE));
      int y0, y1;
      // The range is measured from the top of the layout, so the last y1 is the total height kept:
      // with three lines of 20 and a limit of two, bottom goes 20, 40 and the height is 40.
      pango_layout_iter_get_line_yrange(it, &y0, &y1);
      bottom = y1 / double(PANGO_SCALE);
      if (!pango_layout_iter_next_line(it)) break;
    }
    pango_layout_iter_free(it);
    w = maxW;
    h = bottom;
  }
  return {w, h};
}

// Where drawText puts the layout's origin in the rectangle: aligned by hand when the layout has no
// width, centred vertically as a label is.
Point layoutOrigin(PangoLayout* layout, const Rect& rect, const TextAttributes& a) {
  Size s = layoutSize(layout, a.numberOfLines);
  double x = rect.minX();
  // A negative width means none was set. Otherwise Pango has already aligned the lines inside the
  // width, and shifting here would do it twice. For text 40 wide in a rectangle 100 wide at x =
  // 10, centring gives 40 and right alignment 70.
  if (pango_layout_get_width(layout) < 0) {
    if (a.alignment == TextAlignment::Center) x += (rect.width() - s.width) / 2;
    else if (a.alignment == TextAlignment::Right) x += rect.width() - s.width;
  }
  // Text taller than the rectangle gets a negative offset and sticks out equally above and below.
  return {x, rect.minY() + (rect.height() - s.height) / 2};
}

}  // namespace

Size textSize(std::string_view text, const Font& font) {
  TextAttributes a;
  a.font = font;
  a.numberOfLines = 0;
  a.lineBreakMode = LineBreakMode::Clipping;
  // A width and height of 0 leave the layout unbounded, so lines break only where the text itself
  // has breaks.
  LayoutPtr layout = makeLayout(graphics_detail::measurer().context, text, a, 0, 0);
  return layoutSize(layout.get(), 0);
}

Rect textBoundingRect(std::string_view text, const TextAttributes& attributes, Size constraint) {
  TextAttributes a = attributes;
  // The truncating modes are replaced because an ellipsis would shorten the text being measured.
  if (a.lineBreakMode != LineBreakMode::CharWrapping) a.lineBreakMode = LineBreakMode::WordWrapping;
  // Measuring wraps without truncation; numberOfLines then cuts the height.
  int lines = a.numberOfLines;
  a.numberOfLines = lines == 1 ? 0 : lines;
  LayoutPtr layout = makeLayout(graphics_detail::measurer().context, text, a, lines == 1 ? 0 : constraint.width, 0);
  Size s = layoutSize(layout.get(), lines == 1 ? 0 : lines);
  if (lines == 1 && constraint.width > 0 && std::isfinite(constraint.width)) s.width = std::min(s.width, constraint.width);
  if (constraint.height > 0 && std::isfinite(constraint.height)) s.height = std::min(s.height, constraint.height);
  return Rect{{0, 0}, s};
}

void drawText(BitmapContext& context, std::string_view text, const Rect& rect, const TextAttributes& a) {
  if (rect.width() <= 0 || rect.height() <= 0 || text.empty()) return;
  cairo_t* cr = graphics_detail::cairoContext(context);
  cairo_save(cr);
  // cairo_save doesn't cover the current path, so a leftover one would otherwise become part of
  // the clip.
  cairo_new_path(cr);
  cairo_rectangle(cr, rect.minX(), rect.minY(), rect.width(), rect.height());
  cairo_clip(cr);
  PangoContext* pc = pango_cairo_create_context(cr);
  graphics_detail::applyTextOptions(pc);
  LayoutPtr layout = makeLayout(pc, text, a, rect.width(), rect.height());
  // The layout holds its own reference to the context, so this one can be dropped before drawing.
  g_object_unref(pc);
  const Point origin = layoutOrigin(layout.get(), rect, a);
  const double x = origin.x, y = origin.y;
  const Color& c = a.color;
  // The colour's alpha is multiplied by the context's own: 0.5 under a context alpha of 0.5 paints
  // at 0.25.
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * context.cairoState().alpha);
  cairo_move_to(cr, x, y);
  if (a.numberOfLines > 0 && pango_layout_get_line_count(layout.get()) > a.numberOfLines) {
    // Only the lines that fit the count.
    PangoLayoutIter* it = pango_layout_get_iter(layout.get());
    for (int i = 0; i < a.numberOfLines; ++i) {
      PangoRectangle line;
      pango_layout_iter_get_line_extents(it, nullptr, &line);
      int baseline = pango_layout_iter_get_baseline(it);
      // pango_cairo_show_layout_line starts from the left end of the baseline, while
      // pango_cairo_show_layout starts from the top left corner, so each line needs its own move.
      // line.x carries the alignment offset within the layout's width.
      cairo_move_to(cr, x + line.x / double(PANGO_SCALE), y + baseline / double(PANGO_SCALE));
      pango_cairo_show_layout_line(cr, pango_layout_iter_get_line_readonly(it));
      if (!pango_layout_iter_next_line(it)) break;
    }
    pango_layout_iter_free(it);
  } else {
    pango_cairo_show_layout(cr, layout.get());
  }
  cairo_restore(cr);
}

std::vector<Rect> textRangeRects(std::string_view text, std::size_t start, std::size_t end, const Rect& rect,
                                 const TextAttributes& a) {
  std::vector<Rect> out;
  end = std::min(end, text.size());
  if (start >= end || rect.width() <= 0 || rect.height() <= 0) return out;
  // Byte positions in the text as laid out (invalid bytes are replaced before layout).
  const bool oneLine = a.numberOfLines == 1;
  // Repairing just the part before the offset gives its position in the repaired text. In "a", one
  // invalid byte, "b", offset 2 becomes 1 + 3 = 4. Offsets should fall between characters, since
  // the bytes of a split character would be replaced and counted differently.
  const int first = static_cast<int>(validText(text.substr(0, start), oneLine).size());
  const int last = static_cast<int>(validText(text.substr(0, end), oneLine).size());
  LayoutPtr layout = makeLayout(graphics_detail::measurer().context, text, a, rect.width(), rect.height());
  const Point origin = layoutOrigin(layout.get(), rect, a);
  PangoLayoutIter* it = pango_layout_get_iter(layout.get());
  for (int line = 0; a.numberOfLines <= 0 || line < a.numberOfLines; ++line) {
    PangoLayoutLine* l = pango_layout_iter_get_line_readonly(it);
    // The part of the range on this line. A line's length leaves out its paragraph break, so a
    // range holding only a newline yields no rectangle.
    const int from = std::max(first, l->start_index), to = std::min(last, l->start_index + l->length);
    if (from < to) {
      int y0 = 0, y1 = 0;
      pango_layout_iter_get_line_yrange(it, &y0, &y1);
      int* ranges = nullptr;
      int n = 0;
      // Text of mixed direction can split one byte range into several stretches on a line. They
      // come as n pairs of start and end, in an array the caller must free.
      pango_layout_line_get_x_ranges(l, from, to, &ranges, &n);
      for (int i = 0; i < n; ++i) {
        // Cut to rect just as drawText clips, so text outside it gets no rectangle.
        const double x0 = std::max(rect.minX(), origin.x + ranges[2 * i] / double(PANGO_SCALE));
        const double x1 = std::min(rect.maxX(), origin.x + ranges[2 * i + 1] / double(PANGO_SCALE));
        const double top = std::max(rect.minY(), origin.y + y0 / double(PANGO_SCALE));
        const double bottom = std::min(rect.maxY(), origin.y + y1 / double(PANGO_SCALE));
        if (x1 > x0 && bottom > top) out.push_back(Rect::make(x0, top, x1 - x0, bottom - top));
      }
      g_free(ranges);
    }
    if (!pango_layout_iter_next_line(it)) break;
  }
  pango_layout_iter_free(it);
  return out;
}

// The point is the top left corner of the layout, not the baseline. No clip or width is set, so
// long lines run on.
void drawTextAtPoint(BitmapContext& context, std::string_view text, Point point, const Font& font, const Color& color) {
  if (text.empty()) return;
  cairo_t* cr = graphics_detail::cairoContext(context);
  cairo_save(cr);
  PangoContext* pc = pango_cairo_create_context(cr);
  graphics_detail::applyTextOptions(pc);
  TextAttributes a;
  a.font = font;
  a.numberOfLines = 0;
  a.lineBreakMode = LineBreakMode::Clipping;
  LayoutPtr layout = makeLayout(pc, text, a, 0, 0);
  g_object_unref(pc);
  cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha * context.cairoState().alpha);
  cairo_move_to(cr, point.x, point.y);
  pango_cairo_show_layout(cr, layout.get());
  cairo_restore(cr);
}

}  // namespace platform
