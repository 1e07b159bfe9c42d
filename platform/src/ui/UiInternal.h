// Helpers shared by the user-interface sources: transform inversion, interface-file values.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Json.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"

namespace platform::ui_internal {

AffineTransform invert(const AffineTransform& t);
// The bounding box of a rectangle under a transform.
Rect applyToRect(const AffineTransform& t, const Rect& r);

// Interface-file values: colours as "#rrggbb", "#rrggbbaa", "clear", a name ("white", "black",
// "orange", "red", "green", "blue", "gray", "lightGray", "darkGray") or [r, g, b(, a)] in 0…1 or
// 0…255 when any component is above 1; rectangles as [x, y, w, h]; points and sizes as pairs.
std::optional<Color> parseColor(const Json& value);
std::optional<Rect> parseRect(const Json& value);
std::optional<Point> parsePoint(const Json& value);

}  // namespace platform::ui_internal
