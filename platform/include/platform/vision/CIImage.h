// An image for analysis: the pixels of a camera frame (a pixel buffer, either format) or of a bitmap,
// with the frame's attachments as its properties.
// Its extent is in pixels and its coordinates have their origin at the bottom left, y upwards, so
// that the point (x, y) lies in stored row height − 1 − y (rounded down) of the top-down buffer.
// Face features (FaceDetector.h) come back in these coordinates.
//
//   auto image = platform::CIImage::imageWithCVPixelBuffer_options(frame, attachments);
//   platform::Rect all = image->extent();                         // (0, 0, 1280, 720)
//   auto band = image->createCGImage_fromRect(platform::Rect::make(0, 0, 1280, 360));  // lower half
//
// Threading: immutable; any thread (a frame queue makes one per frame).
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"
#include "platform/media/PixelBuffer.h"

namespace platform {

class CIImage {
 public:
  using Ptr = std::shared_ptr<const CIImage>;

  // A frame's pixels with its attachments (an object of name → value, or null); null without a buffer.
  static Ptr imageWithCVPixelBuffer_options(std::shared_ptr<const PixelBuffer> buffer,
                                            const nlohmann::json& options = nullptr);
  // A bitmap's pixels (its stored top row is the image's top); null without a bitmap.
  static Ptr imageWithCGImage(Bitmap::Ptr bitmap);
  // An image's bitmap as stored: its orientation is not applied (the face detector takes the
  // orientation as an option instead).
  static Ptr imageWithImage(const Image& image) { return imageWithCGImage(image.bitmap()); }

  // (0, 0, width, height) in pixels.
  Rect extent() const;
  int width() const;
  int height() const;
  // The attachments given at creation (an empty object when there were none).
  const nlohmann::json& properties() const { return m_properties; }
  // Exactly one of these is set.
  const std::shared_ptr<const PixelBuffer>& pixelBuffer() const { return m_buffer; }
  const Bitmap::Ptr& bitmap() const { return m_bitmap; }

  // The pixels of a rectangle in the image's bottom-left coordinates, rounded outwards to whole pixels
  // and clipped to the extent, as an opaque bitmap (bytes B, G, R, unused; rows top-down). Null when
  // nothing of the extent is left.
  Bitmap::Ptr createCGImage_fromRect(Rect rect) const;

 private:
  CIImage(std::shared_ptr<const PixelBuffer> buffer, Bitmap::Ptr bitmap, nlohmann::json properties);
  std::shared_ptr<const PixelBuffer> m_buffer;
  Bitmap::Ptr m_bitmap;
  nlohmann::json m_properties;
};

}  // namespace platform
