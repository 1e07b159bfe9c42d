#include "card_opening/Tools/UIImage+BrivanKit.h"

#include <algorithm>
#include <cmath>

#include "platform/device/Device.h"
#include "platform/foundation/Base64.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/ImageCodecs.h"
#include "platform/storage/Bundle.h"

namespace brivan {

using platform::AffineTransform;
using platform::Image;
using platform::ImageOrientation;
using platform::Rect;
using platform::Size;

Image::Ptr bvk_imageNamed(const std::string& name) {
  return Image::named(name, *platform::Bundle::kit(), platform::device::mainScreenScale());
}

Image::Ptr drawWithSize(const Image& image, Size size) {
  auto context = platform::ImageContext::begin(size, false, 1);
  if (!context) return nullptr;
  context->context().drawImageInRect(image, Rect{{0, 0}, size});
  return context->takeImage();
}

Image::Ptr imageWithMaxWidth(const Image::Ptr& image, double limit) {
  if (!image) return nullptr;
  const Size s = image->size();
  const double w = s.width, h = s.height;
  if (std::max(w, h) <= limit) return image;
  // The shorter side becomes the limit.
  if (w >= h) return drawWithSize(*image, {w * limit / h, limit});
  return drawWithSize(*image, {limit, h * limit / w});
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

Image::Ptr clipInCenterWithRatio(const Image& image, double ratio) {
  if (!(ratio > 0) || !std::isfinite(ratio)) return nullptr;
  const Size s = image.size();
  const double w = s.width, h = s.height;
  const double bandHeight = std::trunc(w / ratio);
  const double offset = -std::trunc((h - bandHeight) * 0.5);
  auto context = platform::ImageContext::begin({w, bandHeight}, false, 1);
  if (!context) return nullptr;
  context->context().drawImageInRect(image, Rect::make(0, offset, w, h));
  return context->takeImage();
}

Image::Ptr adjustOrientation(const Image::Ptr& image) {
  if (!image) return nullptr;
  const ImageOrientation o = image->orientation();
  if (o == ImageOrientation::Up) return image;
  const Size s = image->size();
  const double w = s.width, h = s.height;

  AffineTransform t = AffineTransform::identity();
  switch (o) {
    case ImageOrientation::Down:
    case ImageOrientation::DownMirrored:
      t = t.translatedBy(w, h).rotatedBy(M_PI);
      break;
    case ImageOrientation::Left:
    case ImageOrientation::LeftMirrored:
      t = t.translatedBy(w, 0).rotatedBy(M_PI_2);
      break;
    case ImageOrientation::Right:
    case ImageOrientation::RightMirrored:
      t = t.translatedBy(0, h).rotatedBy(-M_PI_2);
      break;
    default:
      break;
  }
  switch (o) {
    case ImageOrientation::UpMirrored:
    case ImageOrientation::DownMirrored:
      t = t.translatedBy(w, 0).scaledBy(-1, 1);
      break;
    case ImageOrientation::LeftMirrored:
    case ImageOrientation::RightMirrored:
      t = t.translatedBy(h, 0).scaledBy(-1, 1);
      break;
    default:
      break;
  }

  const platform::Bitmap& pixels = *image->bitmap();
  // The source's own layout; one a context cannot draw into (24-bit, grey, unpremultiplied
  // alpha) is replaced by the nearest drawable one rather than giving no image at all.
  auto context = platform::BitmapContext::create(static_cast<int>(w), static_cast<int>(h), pixels.bitsPerComponent(), 0,
                                                 pixels.colorSpace(), pixels.alphaInfo(), pixels.byteOrder());
  if (!context) {
    context = platform::BitmapContext::create(static_cast<int>(w), static_cast<int>(h), 0,
                                              pixels.hasAlpha() ? platform::PixelFormat::bgraPremultiplied()
                                                                : platform::PixelFormat::bgrx());
  }
  if (!context) return nullptr;
  context->concatCTM(t);
  if (platform::orientationSwapsSides(o)) context->drawBitmap(Rect::make(0, 0, h, w), pixels);
  else context->drawBitmap(Rect::make(0, 0, w, h), pixels);
  return context->takeImage(1, ImageOrientation::Up);
}

}  // namespace brivan
