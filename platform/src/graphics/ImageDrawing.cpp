#include "platform/graphics/ImageDrawing.h"

#include <cmath>

#include "platform/graphics/BitmapContext.h"

namespace platform {

Image::Ptr drawWithSize(const Image& image, Size size) {
  const ImageOrientation o = image.orientation();
  if (o != ImageOrientation::Up && image.bitmap()) {
    // Scaled as stored, then turned or mirrored by whole pixels: resampling through a quarter turn
    // has no fast path in the renderer and costs many times more (a card photo's turn to 940).
    const Size stored = orientationSwapsSides(o) ? Size{size.height, size.width} : size;
    auto scaled = drawWithSize(*Image::create(image.bitmap(), 1, ImageOrientation::Up), stored);
    if (!scaled) return nullptr;
    auto turned = Image::create(scaled->bitmap(), 1, o);
    auto context = ImageContext::begin(turned->size(), false, 1);
    if (!context) return nullptr;
    context->context().drawImageInRect(*turned, Rect{{0, 0}, turned->size()});
    return context->takeImage();
  }
  auto context = ImageContext::begin(size, false, 1);
  if (!context) return nullptr;
  context->context().drawImageInRect(image, Rect{{0, 0}, size});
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

  const Bitmap& pixels = *image->bitmap();
  // The source's own layout; one a context cannot draw into (24-bit, grey, unpremultiplied
  // alpha) is replaced by the nearest drawable one rather than giving no image at all.
  auto context = BitmapContext::create(static_cast<int>(w), static_cast<int>(h), pixels.bitsPerComponent(), 0,
                                       pixels.colorSpace(), pixels.alphaInfo(), pixels.byteOrder());
  if (!context) {
    context = BitmapContext::create(static_cast<int>(w), static_cast<int>(h), 0,
                                    pixels.hasAlpha() ? PixelFormat::bgraPremultiplied() : PixelFormat::bgrx());
  }
  if (!context) return nullptr;
  context->concatCTM(t);
  if (orientationSwapsSides(o)) context->drawBitmap(Rect::make(0, 0, h, w), pixels);
  else context->drawBitmap(Rect::make(0, 0, w, h), pixels);
  return context->takeImage(1, ImageOrientation::Up);
}

}  // namespace platform
