// Drawing an image into a new one: the scaling and uprighting that both sides of the kit's photo
// paths share (a card photo scaled down, a captured frame scaled or stood upright).
//
//   auto small = platform::drawWithSize(*photo, {940, 705});   // upright, one pixel per point
//   auto upright = platform::adjustOrientation(frame);         // the same pixels, orientation up
//
// Threading: any thread (images are immutable values; each call draws into a context of its own).
#pragma once

#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"

namespace platform {

// The image drawn (orientation applied) into a new bitmap of that size at scale 1, stretched to
// fill it; sides that are not whole pixels are rounded up. Null when a side is not above zero or the
// bitmap would be too large.
Image::Ptr drawWithSize(const Image& image, Size size);

// The image redrawn upright from its pixel data (the same object when it is already up, null for
// null), in a bitmap of its displayed size with the bit depth, colour space and layout of its pixels.
Image::Ptr adjustOrientation(const Image::Ptr& image);

}  // namespace platform
