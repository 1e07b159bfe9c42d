/*
 * Maps a connection's orientation and mirroring to an image orientation, and resamples BGRA frames
 * to turn or zoom them. Both resamplers walk the output and fetch from the source, so no output
 * pixel is left unwritten. The source is never changed: the result is a new buffer, or the
 * caller's own one when there is nothing to do, the format is not BGRA32 or the new buffer is
 * refused. A caller must therefore not take the result for a private copy.
 */
#include "FrameTransforms.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::media_detail {

ImageOrientation imageOrientationFor(VideoOrientation orientation, bool mirrored) {
  // The sensor's own orientation is landscape right; a mirrored picture is the upright one flipped
  // left to right.
  switch (orientation) {
    case VideoOrientation::Portrait: return mirrored ? ImageOrientation::LeftMirrored : ImageOrientation::Right;
    case VideoOrientation::PortraitUpsideDown: return mirrored ? ImageOrientation::RightMirrored : ImageOrientation::Left;
    case VideoOrientation::LandscapeLeft: return mirrored ? ImageOrientation::DownMirrored : ImageOrientation::Down;
    // Matches the sensor, so no turn is needed; the return below also gives every path out of the
    // switch a value.
    case VideoOrientation::LandscapeRight: break;
  }
  return mirrored ? ImageOrientation::UpMirrored : ImageOrientation::Up;
}

std::shared_ptr<const PixelBuffer> orientedFrame(const std::shared_ptr<const PixelBuffer>& frame,
                                                 ImageOrientation orientation) {
  if (!frame || orientation == ImageOrientation::Up || frame->format() != PixelBuffer::Format::BGRA32) return frame;
  const int w = frame->width(), h = frame->height();
  const bool swap = orientationSwapsSides(orientation);
  // A quarter turn swaps the sides: a 640 × 480 frame turned Right becomes 480 × 640, which keeps
  // u below w and v below h in the cases below.
  const int ow = swap ? h : w, oh = swap ? w : h;
  auto created = PixelBuffer::create(PixelBuffer::Format::BGRA32, ow, oh);
  if (!created.ok()) return frame;
  auto out = created.value();
  // The image's orientation transform maps source (u, v) to displayed (x, y); walk the output and
  // fetch through its inverse, written out per case.
  const std::uint8_t* src = frame->baseAddress(0);
  const std::size_t sstride = frame->bytesPerRow(0);
  for (int y = 0; y < oh; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(out->mutableBaseAddress(0) + std::size_t(y) * out->bytesPerRow(0));
    for (int x = 0; x < ow; ++x) {
      int u = x, v = y;
      switch (orientation) {
        case ImageOrientation::Up: break;
        case ImageOrientation::Down: u = w - 1 - x, v = h - 1 - y; break;
        case ImageOrientation::Left: u = w - 1 - y, v = x; break;              // (x, y) = (v, w − u)
        // The formulas in the margin speak of edges; pixel indices need the extra − 1. With w = 4
        // and h = 2, output (0, 0) fetches source (0, 1) and output (1, 0) fetches (0, 0): the
        // left column, read upwards, becomes the top row.
        case ImageOrientation::Right: u = y, v = h - 1 - x; break;             // (x, y) = (h − v, u)
        case ImageOrientation::UpMirrored: u = w - 1 - x; break;
        case ImageOrientation::DownMirrored: v = h - 1 - y; break;
        case ImageOrientation::LeftMirrored: u = y, v = x; break;              // (x, y) = (v, u)
        case ImageOrientation::RightMirrored: u = w - 1 - y, v = h - 1 - x; break;  // (h − v, w − u)
      }
      std::uint32_t px;
      std::memcpy(&px, src + std::size_t(v) * sstride + std::size_t(u) * 4, 4);
      row[x] = px;
    }
  }
  return out;
}

std::shared_ptr<const PixelBuffer> zoomedFrame(const std::shared_ptr<const PixelBuffer>& frame, double factor) {
  // Written as a negation so that a NaN factor also returns the frame unchanged.
  if (!frame || !(factor > 1) || frame->format() != PixelBuffer::Format::BGRA32) return frame;
  const int w = frame->width(), h = frame->height();
  auto created = PixelBuffer::create(PixelBuffer::Format::BGRA32, w, h);
  if (!created.ok()) return frame;
  auto out = created.value();
  const double cw = w / factor, ch = h / factor, x0 = (w - cw) / 2, y0 = (h - ch) / 2;
  const std::uint8_t* src = frame->baseAddress(0);
  const std::size_t sstride = frame->bytesPerRow(0);
  for (int y = 0; y < h; ++y) {
    const double sy = std::clamp(y0 + (y + 0.5) * ch / h - 0.5, 0.0, h - 1.0);
    const int y1 = int(sy), y2 = std::min(y1 + 1, h - 1);
    const double fy = sy - y1;
    std::uint8_t* row = out->mutableBaseAddress(0) + std::size_t(y) * out->bytesPerRow(0);
    for (int x = 0; x < w; ++x) {
      // The halves align pixel centres. With w = 640 and factor 2, cw is 320 and x0 is 160, so x =
      // 0 samples 159.75: a quarter of pixel 159 and three quarters of pixel 160. The clamp and
      // the min for x2 keep both reads inside the row.
      const double sx = std::clamp(x0 + (x + 0.5) * cw / w - 0.5, 0.0, w - 1.0);
      const int x1 = int(sx), x2 = std::min(x1 + 1, w - 1);
      const double fx = sx - x1;
      const std::uint8_t* a = src + std::size_t(y1) * sstride + std::size_t(x1) * 4;
      const std::uint8_t* b = src + std::size_t(y1) * sstride + std::size_t(x2) * 4;
      const std::uint8_t* c = src + std::size_t(y2) * sstride + std::size_t(x1) * 4;
      const std::uint8_t* d = src + std::size_t(y2) * sstride + std::size_t(x2) * 4;
      for (int k = 0; k < 4; ++k) {
        const double top = a[k] + (b[k] - a[k]) * fx, bottom = c[k] + (d[k] - c[k]) * fx;
        // A blend of bytes stays within 0 to 255, so the cast cannot wrap.
        row[4 * x + k] = std::uint8_t(std::lround(top + (bottom - top) * fy));
      }
    }
  }
  return out;
}

}  // namespace platform::media_detail
