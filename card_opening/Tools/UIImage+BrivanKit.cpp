#include "card_opening/Tools/UIImage+BrivanKit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/device/Device.h"
#include "platform/foundation/Base64.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/ImageCodecs.h"
#include "platform/storage/Bundle.h"

namespace brivan {

using platform::Image;
using platform::ImageOrientation;
using platform::Rect;
using platform::Size;

Image::Ptr bvk_imageNamed(const std::string& name) {
  return Image::named(name, *platform::Bundle::kit(), platform::device::mainScreenScale());
}

Image::Ptr imageWithMaxWidth(const Image::Ptr& image, double limit) {
  if (!image) return nullptr;
  const Size s = image->size();
  const double w = s.width, h = s.height;
  if (std::max(w, h) <= limit) return image;
  // The shorter side becomes the limit.
  if (w >= h) return platform::drawWithSize(*image, {w * limit / h, limit});
  return platform::drawWithSize(*image, {limit, h * limit / w});
}

Image::Ptr socialImage(const Image::Ptr& image) { return imageWithMaxWidth(image, kSocialImageMaxWidth); }

Image::Ptr resizeCardImageWithType(const Image::Ptr& image, std::uint64_t type) {
  return imageWithMaxWidth(image, type == 1 ? kInHandImageMaxWidth : kCardImageMaxWidth);
}

std::string base64String(const Image& image, double quality) {
  auto jpeg = platform::encodeJPEG(image, quality);
  if (!jpeg.ok()) return {};
  return platform::base64::encode(jpeg.value());
}

std::string defaultCardImageBase64String(const Image::Ptr& image) {
  auto resized = resizeCardImageWithType(image, 0);
  return resized ? base64String(*resized, kDefaultImageJPEGQuality) : std::string();
}

std::string defaultInHandImageBase64String(const Image::Ptr& image) {
  auto resized = resizeCardImageWithType(image, 1);
  return resized ? base64String(*resized, kDefaultImageJPEGQuality) : std::string();
}

namespace {

// The centre band of an upright photo of one pixel per point, whose rows all land on whole rows:
// copied row by row (a 12-megapixel photo in a few milliseconds instead of a drawing pass), with
// the same result as drawing it: premultiplied BGRA, the rows outside the photo transparent. Null
// for any other photo.
Image::Ptr copiedBand(const Image& image, double bandHeight, double offset) {
  const platform::Bitmap& b = *image.bitmap();
  const bool opaque = b.format() == platform::PixelFormat::bgrx();
  if (image.orientation() != ImageOrientation::Up || image.scale() != 1 ||
      (!opaque && b.format() != platform::PixelFormat::bgraPremultiplied()) || b.bytesPerRow() % 4 != 0 ||
      !platform::isSupportedImageSize(b.width(), static_cast<std::int64_t>(bandHeight)))
    return nullptr;
  const int w = b.width(), h = b.height(), band = static_cast<int>(bandHeight), shift = static_cast<int>(offset);
  const std::size_t row = std::size_t(w) * 4;
  platform::Data out(row * std::size_t(band), 0);
  for (int y = std::max(0, -shift); y < h && y + shift < band; ++y) {
    const std::uint8_t* from = b.data() + b.bytesPerRow() * std::size_t(y);
    std::uint8_t* to = out.data() + row * std::size_t(y + shift);
    std::memcpy(to, from, row);
    if (opaque)
      for (int x = 0; x < w; ++x) to[4 * x + 3] = 255;  // the unused byte becomes opaque alpha
  }
  return Image::createWithPixels(w, band, row, platform::PixelFormat::bgraPremultiplied(), std::move(out));
}

}  // namespace

Image::Ptr clipInCenterWithRatio(const Image& image, double ratio) {
  if (!(ratio > 0) || !std::isfinite(ratio)) return nullptr;
  const Size s = image.size();
  const double w = s.width, h = s.height;
  const double bandHeight = std::trunc(w / ratio);
  const double offset = -std::trunc((h - bandHeight) * 0.5);
  if (auto copied = copiedBand(image, bandHeight, offset)) return copied;
  auto context = platform::ImageContext::begin({w, bandHeight}, false, 1);
  if (!context) return nullptr;
  context->context().drawImageInRect(image, Rect::make(0, offset, w, h));
  return context->takeImage();
}

}  // namespace brivan
