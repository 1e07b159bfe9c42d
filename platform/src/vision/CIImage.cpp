/*
 * Wraps either a pixel buffer or a bitmap as one image type and cuts rectangles out of it as
 * bitmaps. Size queries go to whichever source is present. Rectangles are given with the origin at
 * the bottom left, while pixels are stored top row first, so cropping flips the vertical range.
 */
#include "platform/vision/CIImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform {

// The factories pass exactly one non-null source, which width() and height() rely on when they
// fall back to the bitmap.
CIImage::CIImage(std::shared_ptr<const PixelBuffer> buffer, Bitmap::Ptr bitmap, nlohmann::json properties)
    : m_buffer(std::move(buffer)), m_bitmap(std::move(bitmap)), m_properties(std::move(properties)) {}

CIImage::Ptr CIImage::imageWithCVPixelBuffer_options(std::shared_ptr<const PixelBuffer> buffer,
                                                     const nlohmann::json& options) {
  if (!buffer) return nullptr;
  // Options that are not a JSON object are replaced by an empty one, so the properties are always
  // an object.
  nlohmann::json properties = options.is_object() ? options : nlohmann::json::object();
  return Ptr(new CIImage(std::move(buffer), nullptr, std::move(properties)));
}

CIImage::Ptr CIImage::imageWithCGImage(Bitmap::Ptr bitmap) {
  if (!bitmap) return nullptr;
  return Ptr(new CIImage(nullptr, std::move(bitmap), nlohmann::json::object()));
}

int CIImage::width() const { return m_buffer ? m_buffer->width() : m_bitmap->width(); }
int CIImage::height() const { return m_buffer ? m_buffer->height() : m_bitmap->height(); }
Rect CIImage::extent() const { return Rect::make(0, 0, width(), height()); }

Bitmap::Ptr CIImage::createCGImage_fromRect(Rect rect) const {
  const int w = width(), h = height();
  // NaN and infinite edges are refused here; the clamping below could otherwise turn them into the
  // image's own edges and return pixels.
  if (!std::isfinite(rect.minX()) || !std::isfinite(rect.maxX()) || !std::isfinite(rect.minY()) ||
      !std::isfinite(rect.maxY()))
    return nullptr;
  // Edges round outward to whole pixels, then clamp to the image. In an image 80 high, y from 10
  // to 30.5 becomes 10 to 31, so the crop starts at stored row 49 and has 21 rows.
  const double x0 = std::max(0.0, std::floor(rect.minX())), x1 = std::min(double(w), std::ceil(rect.maxX()));
  const double y0 = std::max(0.0, std::floor(rect.minY())), y1 = std::min(double(h), std::ceil(rect.maxY()));
  if (x1 <= x0 || y1 <= y0) return nullptr;
  // Bottom-left rows y0…y1 are the stored rows h − y1 … h − y0.
  const int cx = int(x0), cw = int(x1 - x0), cy = h - int(y1), ch = int(y1 - y0);
  if (m_bitmap) {
    auto cropped = m_bitmap->cropped(cx, cy, cw, ch);
    return cropped ? cropped->converted(PixelFormat::bgrx()) : nullptr;
  }
  std::shared_ptr<const PixelBuffer> bgra = m_buffer;
  if (m_buffer->format() != PixelBuffer::Format::BGRA32) {
    auto converted = m_buffer->convertedToBGRA();
    if (!converted) return nullptr;
    bgra = converted.value();
  }
  const std::size_t rowBytes = std::size_t(cw) * 4;
  Data bytes(rowBytes * std::size_t(ch));
  // Copied row by row because source rows may be padded, while the result is packed at four bytes
  // per pixel.
  for (int row = 0; row < ch; ++row)
    std::memcpy(bytes.data() + std::size_t(row) * rowBytes,
                bgra->baseAddress(0) + std::size_t(cy + row) * bgra->bytesPerRow(0) + std::size_t(cx) * 4, rowBytes);
  return Bitmap::create(cw, ch, rowBytes, PixelFormat::bgrx(), std::move(bytes));
}

}  // namespace platform
