// A camera frame's pixels: one 32-bit B,G,R,A plane, or the two planes of 4:2:0 bi-planar full-range
// video (a luma plane, then an interleaved Cb,Cr plane at half width and half height). Rows are stored
// top row first, `bytesPerRow(plane)` apart. A pixel buffer is filled once by whoever makes it and then
// shared read-only (frames travel between the camera thread, the frame queues and the main thread).
//
//   auto buffer = platform::PixelBuffer::create(platform::PixelBuffer::Format::BGRA32, 1280, 720);
//   std::uint8_t* row0 = buffer->mutableBaseAddress(0);   // only while nobody else holds it
//
// Threading: any thread; the pixels must not change once the buffer has been handed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/core/Error.h"

namespace platform {

class PixelBuffer {
 public:
  // Four-character codes, 'BGRA' and '420f', so that a frame's format is also its sample's media subtype.
  enum class Format : std::uint32_t { BGRA32 = 0x42475241u, YpCbCr420BiPlanarFullRange = 0x34323066u };

  // Width and height at least 1 and at most 16384; the bi-planar format needs even sizes.
  static Result<std::shared_ptr<PixelBuffer>> create(Format format, int width, int height);
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  Format format() const { return m_format; }
  int width() const { return m_width; }
  int height() const { return m_height; }
  int planeCount() const { return m_format == Format::BGRA32 ? 1 : 2; }
  int widthOfPlane(int plane) const;
  int heightOfPlane(int plane) const;
  std::size_t bytesPerRow(int plane = 0) const;
  const std::uint8_t* baseAddress(int plane = 0) const;
  std::uint8_t* mutableBaseAddress(int plane = 0);

  // A 4:2:0 full-range copy of a BGRA buffer (BT.601 coefficients), or an error for other formats.
  Result<std::shared_ptr<PixelBuffer>> convertedToYpCbCr420() const;
  // A BGRA copy (alpha 255) of either format.
  Result<std::shared_ptr<PixelBuffer>> convertedToBGRA() const;

 private:
  PixelBuffer(Format format, int width, int height);
  Format m_format;
  int m_width;
  int m_height;
  std::size_t m_offsets[2] = {0, 0};
  std::size_t m_strides[2] = {0, 0};
  std::vector<std::uint8_t> m_bytes;
};

}  // namespace platform
