// Shrinks an image by a whole factor while its rows arrive, so that a large picture never exists in
// memory at full size: each output pixel is the mean of a factor × factor box of input pixels (the
// boxes of the last column and row may be smaller). Rows are 4 bytes a pixel, any channel order;
// premultiplied alpha averages correctly.
// Threading: one object per decoding.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/core/Error.h"
#include "platform/foundation/Data.h"
#include "platform/graphics/Image.h"

namespace platform::graphics_detail {

// The smallest whole factor that brings the long side of width × height to at most `maxSide`
// (1 when it fits already or maxSide is 0).
inline int reductionFactor(std::int64_t width, std::int64_t height, int maxSide) {
  const std::int64_t longSide = width > height ? width : height;
  if (maxSide <= 0 || longSide <= maxSide) return 1;
  return static_cast<int>((longSide + maxSide - 1) / maxSide);
}

class RowReducer {
 public:
  RowReducer(int width, int height, int factor)
      : m_width(width), m_factor(factor < 1 ? 1 : factor),
        m_outWidth((width + m_factor - 1) / m_factor), m_outHeight((height + m_factor - 1) / m_factor),
        m_sums(static_cast<std::size_t>(m_outWidth) * 4, 0),
        m_pixels(static_cast<std::size_t>(m_outWidth) * 4 * static_cast<std::size_t>(m_outHeight)) {}

  int outputWidth() const { return m_outWidth; }
  int outputHeight() const { return m_outHeight; }
  std::size_t outputStride() const { return static_cast<std::size_t>(m_outWidth) * 4; }

  // The next input row (width × 4 bytes); `last` for the image's final row.
  void addRow(const std::uint8_t* row, bool last) {
    if (m_outRow >= m_outHeight) return;
    std::uint8_t* out = m_pixels.data() + outputStride() * static_cast<std::size_t>(m_outRow);
    if (m_factor == 1) {
      std::memcpy(out, row, outputStride());
      ++m_outRow;
      return;
    }
    for (int x = 0; x < m_width; ++x) {
      std::uint64_t* sum = &m_sums[static_cast<std::size_t>(x / m_factor) * 4];
      const std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
      sum[0] += p[0];
      sum[1] += p[1];
      sum[2] += p[2];
      sum[3] += p[3];
    }
    if (++m_rowsInBox < m_factor && !last) return;
    for (int ox = 0; ox < m_outWidth; ++ox) {
      const int columns = ox == m_outWidth - 1 ? m_width - ox * m_factor : m_factor;
      const auto count = static_cast<std::uint64_t>(columns) * static_cast<std::uint64_t>(m_rowsInBox);
      for (int c = 0; c < 4; ++c) {
        std::uint64_t& sum = m_sums[static_cast<std::size_t>(ox) * 4 + static_cast<std::size_t>(c)];
        out[static_cast<std::size_t>(ox) * 4 + static_cast<std::size_t>(c)] = static_cast<std::uint8_t>((sum + count / 2) / count);
        sum = 0;
      }
    }
    m_rowsInBox = 0;
    ++m_outRow;
  }

  Data takePixels() { return std::move(m_pixels); }

 private:
  int m_width, m_factor, m_outWidth, m_outHeight;
  int m_rowsInBox = 0, m_outRow = 0;
  std::vector<std::uint64_t> m_sums;
  Data m_pixels;
};

// The decoders behind decodeImageFitting (maxPixelSize 0: full size).
Result<Image::Ptr> decodeJPEGFitting(const std::uint8_t* bytes, std::size_t length, double scale, int maxPixelSize);
Result<Image::Ptr> decodePNGFitting(const std::uint8_t* bytes, std::size_t length, double scale, int maxPixelSize);

}  // namespace platform::graphics_detail
