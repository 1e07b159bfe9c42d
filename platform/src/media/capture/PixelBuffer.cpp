/*
 * Holds a picture in one block of bytes, either as BGRA or as a luma plane followed by a plane of
 * interleaved Cb, Cr pairs, and converts between the two. create() checks size and format first,
 * because the constructor derives strides and offsets without any checks. Rows are padded, so code
 * that walks a plane must step by bytesPerRow(), not by the width. Conversions fill a new buffer
 * and leave the source alone.
 */
#include "platform/media/PixelBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform {
namespace {

// The largest BGRA buffer is thus 16384 rows of 65536 bytes, 1 GiB.
constexpr int kMaxSide = 16384;

// Rows aligned to 64 bytes, as camera buffers usually are, so a row never shares a cache line.
std::size_t alignedRow(std::size_t bytes) { return (bytes + 63) & ~std::size_t{63}; }

// Rounds before clamping, so 255.5 becomes 256 and then 255 instead of wrapping to 0.
std::uint8_t clampByte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

PixelBuffer::PixelBuffer(Format format, int width, int height) : m_format(format), m_width(width), m_height(height) {
  if (format == Format::BGRA32) {
    m_strides[0] = alignedRow(static_cast<std::size_t>(width) * 4);
    m_bytes.resize(m_strides[0] * static_cast<std::size_t>(height));
  } else {
    m_strides[0] = alignedRow(static_cast<std::size_t>(width));
    m_strides[1] = alignedRow(static_cast<std::size_t>(width));  // width / 2 pairs of Cb, Cr
    // Chroma starts right after the last padded luma row. For 640 × 480 the stride is 640, the
    // offset 307200, and 240 chroma rows bring the total to 460800 bytes.
    m_offsets[1] = m_strides[0] * static_cast<std::size_t>(height);
    m_bytes.resize(m_offsets[1] + m_strides[1] * static_cast<std::size_t>(height / 2));
  }
}

Result<std::shared_ptr<PixelBuffer>> PixelBuffer::create(Format format, int width, int height) {
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide)
    return Error::make("PixelBuffer", 1, "pixel buffer size out of range");
  if (format != Format::BGRA32 && format != Format::YpCbCr420BiPlanarFullRange)
    return Error::make("PixelBuffer", 2, "unsupported pixel format");
  // One chroma pair covers a 2 × 2 block, so an odd side would leave its last column or row
  // without chroma.
  if (format == Format::YpCbCr420BiPlanarFullRange && (width % 2 != 0 || height % 2 != 0))
    return Error::make("PixelBuffer", 3, "4:2:0 buffers need an even width and height");
  return std::shared_ptr<PixelBuffer>(new PixelBuffer(format, width, height));
}

// For the chroma plane this counts pairs, not bytes: 320 for a picture 640 wide, whose chroma rows
// hold 640 bytes.
int PixelBuffer::widthOfPlane(int plane) const { return plane == 0 ? m_width : m_width / 2; }
int PixelBuffer::heightOfPlane(int plane) const { return plane == 0 ? m_height : m_height / 2; }
std::size_t PixelBuffer::bytesPerRow(int plane) const { return plane >= 0 && plane < planeCount() ? m_strides[plane] : 0; }

// A plane number the format does not have gives null here and a stride of 0 from bytesPerRow().
const std::uint8_t* PixelBuffer::baseAddress(int plane) const {
  return plane >= 0 && plane < planeCount() ? m_bytes.data() + m_offsets[plane] : nullptr;
}
std::uint8_t* PixelBuffer::mutableBaseAddress(int plane) {
  return plane >= 0 && plane < planeCount() ? m_bytes.data() + m_offsets[plane] : nullptr;
}

Result<std::shared_ptr<PixelBuffer>> PixelBuffer::convertedToYpCbCr420() const {
  if (m_format != Format::BGRA32) return Error::make("PixelBuffer", 2, "only BGRA buffers convert to 4:2:0");
  // Rounding down drops an odd last column or row: 641 × 481 becomes 640 × 480. A side of 1
  // becomes 0, which create() refuses, and that error is returned.
  auto made = create(Format::YpCbCr420BiPlanarFullRange, m_width & ~1, m_height & ~1);
  if (!made.ok()) return made.error();
  auto out = made.value();
  const int w = out->width(), h = out->height();
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = baseAddress() + static_cast<std::size_t>(y) * m_strides[0];
    std::uint8_t* luma = out->mutableBaseAddress(0) + static_cast<std::size_t>(y) * out->bytesPerRow(0);
    for (int x = 0; x < w; ++x) {
      const double b = src[4 * x], g = src[4 * x + 1], r = src[4 * x + 2];
      luma[x] = clampByte(0.299 * r + 0.587 * g + 0.114 * b);
    }
  }
  // Chroma from the mean of each 2 × 2 block (full range: 128 is zero).
  for (int y = 0; y < h / 2; ++y) {
    const std::uint8_t* r0 = baseAddress() + static_cast<std::size_t>(2 * y) * m_strides[0];
    const std::uint8_t* r1 = r0 + m_strides[0];
    std::uint8_t* chroma = out->mutableBaseAddress(1) + static_cast<std::size_t>(y) * out->bytesPerRow(1);
    for (int x = 0; x < w / 2; ++x) {
      double b = 0, g = 0, r = 0;
      // Two neighbouring pixels in each of two rows, at 4 bytes a pixel: x = 3 reads pixels 6 and
      // 7, at bytes 24 and 28.
      for (const std::uint8_t* p : {r0 + 8 * x, r0 + 8 * x + 4, r1 + 8 * x, r1 + 8 * x + 4}) {
        b += p[0];
        g += p[1];
        r += p[2];
      }
      b /= 4;
      g /= 4;
      r /= 4;
      // The three weights cancel for grey, which gives 128. Pure blue gives 128 + 127.5 = 255.5,
      // which clampByte() brings to 255.
      chroma[2 * x] = clampByte(128 - 0.168736 * r - 0.331264 * g + 0.5 * b);
      chroma[2 * x + 1] = clampByte(128 + 0.5 * r - 0.418688 * g - 0.081312 * b);
    }
  }
  return out;
}

Result<std::shared_ptr<PixelBuffer>> PixelBuffer::convertedToBGRA() const {
  auto made = create(Format::BGRA32, m_width, m_height);
  if (!made.ok()) return made.error();
  auto out = made.value();
  for (int y = 0; y < m_height; ++y) {
    std::uint8_t* dst = out->mutableBaseAddress(0) + static_cast<std::size_t>(y) * out->bytesPerRow(0);
    if (m_format == Format::BGRA32) {
      // Copies the pixels without the padding and keeps their fourth byte, whereas the 4:2:0 path
      // below sets it to 255.
      std::memcpy(dst, baseAddress() + static_cast<std::size_t>(y) * m_strides[0], static_cast<std::size_t>(m_width) * 4);
      continue;
    }
    const std::uint8_t* luma = baseAddress(0) + static_cast<std::size_t>(y) * m_strides[0];
    const std::uint8_t* chroma = baseAddress(1) + static_cast<std::size_t>(y / 2) * m_strides[1];
    for (int x = 0; x < m_width; ++x) {
      // Halving and doubling x picks the shared pair: pixels 4 and 5 both read bytes 4 and 5 of
      // the chroma row.
      const double l = luma[x], cb = chroma[2 * (x / 2)] - 128.0, cr = chroma[2 * (x / 2) + 1] - 128.0;
      dst[4 * x] = clampByte(l + 1.772 * cb);
      dst[4 * x + 1] = clampByte(l - 0.344136 * cb - 0.714136 * cr);
      dst[4 * x + 2] = clampByte(l + 1.402 * cr);
      dst[4 * x + 3] = 255;
    }
  }
  return out;
}

}  // namespace platform
