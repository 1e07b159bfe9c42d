/*
 * Chains the JPEG encoder and the Base64 encoder, giving no value as soon as the image or its
 * encoding is missing.
 */
#include "verification/Tools/YVImageData.h"

#include "platform/foundation/Base64.h"
#include "platform/graphics/ImageCodecs.h"

namespace brivan {

std::optional<std::string> yvJPEGBase64(const platform::Image::Ptr& image, double quality) {
  if (!image) return std::nullopt;
  auto jpeg = platform::encodeJPEG(*image, quality);
  if (!jpeg.ok()) return std::nullopt;
  return platform::base64::encode(jpeg.value());
}

}  // namespace brivan
