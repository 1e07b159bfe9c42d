// The form in which the verification service takes an image: JPEG in Base64 without line breaks.
// Threading: any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/graphics/Image.h"

namespace brivan {

// None when there is no image or it cannot be encoded.
std::optional<std::string> yvJPEGBase64(const platform::Image::Ptr& image, double quality);

}  // namespace brivan
