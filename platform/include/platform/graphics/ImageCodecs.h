// Image codecs: JPEG (libjpeg-turbo), PNG (libpng) and Windows bitmaps (decoding only).
//
//   auto decoded = platform::decodeJPEG(bytes);              // Result<Image::Ptr>
//   auto jpeg = platform::encodeJPEG(*decoded.value(), 0.5);  // Result<Data>
//
// Decoders read only the bytes they are given and only what the headers describe; corrupt,
// truncated or oversized input (see kMaxImagePixels) gives an error, never an image with made-up
// rows. Decoded images are bgraPremultiplied() when they have alpha and bgrx() otherwise.
//
// JPEG quality: the fraction q (0…1, values outside clamped, NaN taken as 0) becomes the
// libjpeg quality round(q × 100), at least 1 (libjpeg's own floor); 0.5 → 50, 1 → 100.
// JPEG orientation: decoding reads the EXIF orientation tag (1…8) into the image's orientation;
// encoding writes the image's orientation as an EXIF tag unless it is up or writeOrientation is off.
// Threading: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core/Error.h"
#include "platform/foundation/Data.h"
#include "platform/graphics/Image.h"

namespace platform {

inline constexpr const char* kImageErrorDomain = "BrivanImageErrorDomain";

enum ImageErrorCode : long {
  kImageErrorUnknownFormat = 1,   // not JPEG, PNG or a Windows bitmap
  kImageErrorCorrupt = 2,         // the codec refused the data
  kImageErrorTruncated = 3,       // the data ends before the pixels do
  kImageErrorTooLarge = 4,        // beyond kMaxImageDimension / kMaxImagePixels
  kImageErrorUnsupported = 5,     // a valid file of a kind not supported (bit depth, compression)
  kImageErrorInvalidArgument = 6, // empty input, no image, a bad quality
  kImageErrorEncodeFailed = 7,
};

enum class ImageFormat { Unknown, JPEG, PNG, BMP };

// The format the first bytes announce.
ImageFormat sniffImageFormat(const std::uint8_t* bytes, std::size_t length);

// The EXIF orientation tag (1…8) of an orientation, and the orientation of a tag's value (up for a
// value outside 1…8): what JPEG files and a captured photo's attachments carry.
int exifOrientationOf(ImageOrientation orientation);
ImageOrientation imageOrientationFromExif(int value);

Result<Image::Ptr> decodeImage(const std::uint8_t* bytes, std::size_t length, double scale = 1);
Result<Image::Ptr> decodeJPEG(const std::uint8_t* bytes, std::size_t length, double scale = 1);
Result<Image::Ptr> decodePNG(const std::uint8_t* bytes, std::size_t length, double scale = 1);
// 24- and 32-bit uncompressed (and 32-bit bit-field) bitmaps, bottom-up or top-down, with a 40-byte
// or later information header. A 32-bit bitmap without an alpha mask is opaque (its fourth byte is
// not alpha, as the format says). Bytes after the pixels are ignored.
Result<Image::Ptr> decodeBMP(const std::uint8_t* bytes, std::size_t length, double scale = 1);

// For images from outside: decoded at most maxPixelSize pixels on the long side (smaller images keep
// their size), without the full-size image ever being in memory. JPEG is scaled while it decodes and
// PNG is shrunk row by row (box averages); files that can only be decoded whole (interlaced PNG,
// bitmaps) are refused with kImageErrorTooLarge when their header announces more than
// maxPixelSize × maxPixelSize pixels, before any pixel is decoded.
inline constexpr int kDefaultFittingPixelSize = 2048;
Result<Image::Ptr> decodeImageFitting(const std::uint8_t* bytes, std::size_t length,
                                      int maxPixelSize = kDefaultFittingPixelSize, double scale = 1);
inline Result<Image::Ptr> decodeImageFitting(const Data& d, int maxPixelSize = kDefaultFittingPixelSize, double scale = 1) {
  return decodeImageFitting(d.data(), d.size(), maxPixelSize, scale);
}

inline Result<Image::Ptr> decodeImage(const Data& d, double scale = 1) { return decodeImage(d.data(), d.size(), scale); }
inline Result<Image::Ptr> decodeJPEG(const Data& d, double scale = 1) { return decodeJPEG(d.data(), d.size(), scale); }
inline Result<Image::Ptr> decodePNG(const Data& d, double scale = 1) { return decodePNG(d.data(), d.size(), scale); }
inline Result<Image::Ptr> decodeBMP(const Data& d, double scale = 1) { return decodeBMP(d.data(), d.size(), scale); }

struct JPEGEncodeOptions {
  bool writeOrientation = true;
};

// The libjpeg quality for a 0…1 fraction (see above).
int jpegQualityFromFraction(double quality);
// Baseline JPEG (4:2:0 chroma) of the bitmap's pixels, alpha dropped (transparent areas turn black).
Result<Data> encodeJPEG(const Image& image, double quality, const JPEGEncodeOptions& options = {});
// PNG of the bitmap's pixels: RGBA when the layout has alpha, RGB otherwise. The orientation is not
// recorded (PNG has no such field): draw the image upright first when it matters.
Result<Data> encodePNG(const Image& image);
Result<Data> encodePNG(const Bitmap& bitmap);

}  // namespace platform
