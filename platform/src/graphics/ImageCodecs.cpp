/*
 * Recognises an image format from its first bytes and hands the data to the matching decoder, at
 * full size or under a size limit. It also translates orientations to and from their EXIF tag
 * values and turns a quality fraction into the JPEG scale. Nothing is kept between calls, and
 * decoding failures come back as errors in the Result.
 */
#include "platform/graphics/ImageCodecs.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "ImageReduce.h"

namespace platform {

namespace {
// The tag's value for each orientation, in the order of the raw values (up, down, left, right, then
// the four mirrored ones).
constexpr int kExifOrientations[] = {1, 3, 8, 6, 2, 4, 5, 7};
}  // namespace

int exifOrientationOf(ImageOrientation orientation) {
  // A negative raw value turns into a huge unsigned one, so the single range test below covers
  // both ends.
  const auto raw = static_cast<std::size_t>(orientation);
  return raw < std::size(kExifOrientations) ? kExifOrientations[raw] : 1;
}

// Searches the same table backwards: 6 sits at index 3, which is right. Values not in the table,
// such as 0 or 9, give Up.
ImageOrientation imageOrientationFromExif(int value) {
  for (std::size_t raw = 0; raw < std::size(kExifOrientations); ++raw)
    if (kExifOrientations[raw] == value) return static_cast<ImageOrientation>(raw);
  return ImageOrientation::Up;
}

// Each length test comes before the bytes it covers are read, so short input falls through to
// Unknown.
ImageFormat sniffImageFormat(const std::uint8_t* b, std::size_t n) {
  if (!b) return ImageFormat::Unknown;
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::JPEG;
  if (n >= 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G' && b[4] == 0x0D && b[5] == 0x0A &&
      b[6] == 0x1A && b[7] == 0x0A)
    return ImageFormat::PNG;
  if (n >= 2 && b[0] == 'B' && b[1] == 'M') return ImageFormat::BMP;
  return ImageFormat::Unknown;
}

Result<Image::Ptr> decodeImage(const std::uint8_t* bytes, std::size_t length, double scale) {
  if (!bytes || length == 0) return Error::make(kImageErrorDomain, kImageErrorInvalidArgument, "no image data");
  switch (sniffImageFormat(bytes, length)) {
    case ImageFormat::JPEG: return decodeJPEG(bytes, length, scale);
    case ImageFormat::PNG: return decodePNG(bytes, length, scale);
    case ImageFormat::BMP: return decodeBMP(bytes, length, scale);
    default: return Error::make(kImageErrorDomain, kImageErrorUnknownFormat, "not a JPEG, PNG or bitmap image");
  }
}

Result<Image::Ptr> decodeImageFitting(const std::uint8_t* bytes, std::size_t length, int maxPixelSize, double scale) {
  if (!bytes || length == 0) return Error::make(kImageErrorDomain, kImageErrorInvalidArgument, "no image data");
  // Zero must be refused here because decodeJPEGFitting takes it to mean no limit.
  if (maxPixelSize <= 0) return Error::make(kImageErrorDomain, kImageErrorInvalidArgument, "the size limit must be above zero");
  switch (sniffImageFormat(bytes, length)) {
    case ImageFormat::JPEG: return graphics_detail::decodeJPEGFitting(bytes, length, scale, maxPixelSize);
    case ImageFormat::PNG: return graphics_detail::decodePNGFitting(bytes, length, scale, maxPixelSize);
    case ImageFormat::BMP: {
      // Width and height of the information header (the height's sign only tells the row order).
      if (length >= 26) {
        auto le32 = [&](std::size_t at) {
          return static_cast<std::int32_t>(std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
                                           std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24);
        };
        // 64 bits hold both the negated height and the product, even when a field is the lowest
        // 32-bit value.
        const std::int64_t w = le32(18), h = le32(22);
        // The limit is on area, not on the longer side: with 1000, a 2000 by 500 bitmap just
        // passes.
        if (w * (h < 0 ? -h : h) > std::int64_t{maxPixelSize} * maxPixelSize)
          return Error::make(kImageErrorDomain, kImageErrorTooLarge, "bitmap is too large to decode here");
      }
      return decodeBMP(bytes, length, scale);
    }
    default: return Error::make(kImageErrorDomain, kImageErrorUnknownFormat, "not a JPEG, PNG or bitmap image");
  }
}

int jpegQualityFromFraction(double quality) {
  // NaN would pass through clamp unchanged, and rounding it gives no defined number.
  if (std::isnan(quality)) quality = 0;
  quality = std::clamp(quality, 0.0, 1.0);
  // The result runs from 1 to 100: 0.8 gives 80, and 0.004 rounds to 0 and is raised to 1.
  return std::max(1, static_cast<int>(std::lround(quality * 100)));
}

// Only the bitmap is passed on, so the image's scale and orientation do not reach the encoder.
Result<Data> encodePNG(const Image& image) { return encodePNG(*image.bitmap()); }

}  // namespace platform
