// Platform-internal pango helpers shared by fonts and text.
#pragma once

#include <pango/pangocairo.h>

#include "platform/graphics/Font.h"

namespace platform::graphics_detail {

struct FontMetrics {
  double ascent = 0;
  double descent = 0;
};

// Metrics of the font's primary face, in points.
FontMetrics fontMetrics(const Font& font);
// A pango font description for the font (free with pango_font_description_free).
PangoFontDescription* fontDescription(const Font& font);
// Font options used everywhere, so that measuring and drawing agree: metrics not hinted.
void applyTextOptions(PangoContext* context);

}  // namespace platform::graphics_detail
