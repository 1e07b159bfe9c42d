// Images: immutable bitmaps (pixels of 8 bits per component with their layout) and images that add
// a scale and one of the eight display orientations to a bitmap.
//
//   auto image = platform::Image::fromData(jpegBytes);       // orientation read from EXIF
//   platform::Size points = image->size();                      // orientation and scale applied
//
// A Bitmap's rows are stored top row first. Its layout uses the raw values callers written for phone
// bitmaps pass (alpha info 0…7, byte order 32-bit little = 2 << 12, big = 4 << 12): with 32 bits per
// pixel the components are read as one 32-bit word in that byte order, alpha first (ARGB) or last
// (RGBA).
// PixelFormat::bgraPremultiplied() — bytes blue, green, red, alpha — is the layout every decoder and
// bitmap context produces for images with alpha, bgrx() for opaque images; both draw without copying.
// Threading: immutable values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/graphics/Geometry.h"

namespace platform {

class Bundle;

// Raw values as callers written for phone images expect them.
enum class ImageOrientation : int {
  Up = 0,
  Down = 1,           // rotated by 180°
  Left = 2,           // to be rotated 90° counter-clockwise to stand upright
  Right = 3,          // to be rotated 90° clockwise to stand upright (a phone photo held upright)
  UpMirrored = 4,
  DownMirrored = 5,
  LeftMirrored = 6,
  RightMirrored = 7,
};

// True for the four orientations whose displayed width is the bitmap's height.
inline bool orientationSwapsSides(ImageOrientation o) {
  return o == ImageOrientation::Left || o == ImageOrientation::Right || o == ImageOrientation::LeftMirrored ||
         o == ImageOrientation::RightMirrored;
}

enum class ColorSpace { DeviceRGB, DeviceGray };

enum class AlphaInfo : std::uint32_t {
  None = 0,
  PremultipliedLast = 1,
  PremultipliedFirst = 2,
  Last = 3,
  First = 4,
  NoneSkipLast = 5,
  NoneSkipFirst = 6,
  Only = 7,
};

enum class ByteOrder : std::uint32_t { Default = 0, Little32 = 2u << 12, Big32 = 4u << 12 };

struct PixelFormat {
  int bitsPerComponent = 8;
  int bitsPerPixel = 32;
  ColorSpace colorSpace = ColorSpace::DeviceRGB;
  AlphaInfo alphaInfo = AlphaInfo::PremultipliedFirst;
  ByteOrder byteOrder = ByteOrder::Little32;

  // Bytes B, G, R, A in memory, premultiplied: the kit's frame format and the drawing format.
  static PixelFormat bgraPremultiplied() { return {8, 32, ColorSpace::DeviceRGB, AlphaInfo::PremultipliedFirst, ByteOrder::Little32}; }
  // Bytes B, G, R and one unused byte.
  static PixelFormat bgrx() { return {8, 32, ColorSpace::DeviceRGB, AlphaInfo::NoneSkipFirst, ByteOrder::Little32}; }
  // Bytes R, G, B, A, premultiplied.
  static PixelFormat rgbaPremultiplied() { return {8, 32, ColorSpace::DeviceRGB, AlphaInfo::PremultipliedLast, ByteOrder::Big32}; }
  // Bytes R, G, B, A, not premultiplied.
  static PixelFormat rgba() { return {8, 32, ColorSpace::DeviceRGB, AlphaInfo::Last, ByteOrder::Big32}; }
  // Bytes R, G, B and one unused byte.
  static PixelFormat rgbx() { return {8, 32, ColorSpace::DeviceRGB, AlphaInfo::NoneSkipLast, ByteOrder::Big32}; }
  // Bytes R, G, B.
  static PixelFormat rgb() { return {8, 24, ColorSpace::DeviceRGB, AlphaInfo::None, ByteOrder::Default}; }
  // One grey byte.
  static PixelFormat gray() { return {8, 8, ColorSpace::DeviceGray, AlphaInfo::None, ByteOrder::Default}; }

  // Layouts a Bitmap can hold: 8 bits per component; RGB with 32 bits (any alpha info but Only, any
  // byte order) or 24 bits (None); grey with 8 bits (None) or alpha only with 8 bits (Only).
  bool isValid() const;
  bool hasAlpha() const;
  bool isPremultiplied() const;
  int bytesPerPixel() const { return bitsPerPixel / 8; }
  // Alpha info | byte order in one word, as callers written for phone bitmaps read it.
  std::uint32_t bitmapInfo() const { return static_cast<std::uint32_t>(alphaInfo) | static_cast<std::uint32_t>(byteOrder); }
  bool operator==(const PixelFormat& o) const {
    return bitsPerComponent == o.bitsPerComponent && bitsPerPixel == o.bitsPerPixel && colorSpace == o.colorSpace &&
           alphaInfo == o.alphaInfo && byteOrder == o.byteOrder;
  }
};

// One pixel, not premultiplied.
struct RGBA8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const RGBA8& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

// Limits that every decoder and constructor enforces (cairo draws at most 32767 pixels a side).
inline constexpr int kMaxImageDimension = 32767;
inline constexpr std::int64_t kMaxImagePixels = std::int64_t{1} << 26;  // 67 megapixels

// True when width × height is a size the platform can hold (both above zero, within the limits).
bool isSupportedImageSize(std::int64_t width, std::int64_t height);

class Bitmap {
 public:
  using Ptr = std::shared_ptr<const Bitmap>;

  // A bitmap that owns the bytes; null when the size, bytes per row, format or byte count do not fit
  // (bytes must hold bytesPerRow × (height − 1) + width × bytes per pixel; bytesPerRow 0 means tight).
  static Ptr create(int width, int height, std::size_t bytesPerRow, PixelFormat format, Data bytes);
  static Ptr copy(int width, int height, std::size_t bytesPerRow, PixelFormat format, const std::uint8_t* bytes,
                  std::size_t length);

  int width() const { return m_width; }
  int height() const { return m_height; }
  std::size_t bytesPerRow() const { return m_bytesPerRow; }
  const PixelFormat& format() const { return m_format; }
  int bitsPerComponent() const { return m_format.bitsPerComponent; }
  int bitsPerPixel() const { return m_format.bitsPerPixel; }
  ColorSpace colorSpace() const { return m_format.colorSpace; }
  AlphaInfo alphaInfo() const { return m_format.alphaInfo; }
  ByteOrder byteOrder() const { return m_format.byteOrder; }
  std::uint32_t bitmapInfo() const { return m_format.bitmapInfo(); }
  bool hasAlpha() const { return m_format.hasAlpha(); }

  const std::uint8_t* data() const { return m_bytes.data(); }
  std::size_t dataSize() const { return m_bytes.size(); }
  const Data& bytes() const { return m_bytes; }

  // The pixel at column x of stored row y, not premultiplied (opaque layouts give alpha 255).
  // Outside the bitmap: all zero.
  RGBA8 pixelAt(int x, int y) const;
  // The pixels of a rectangle (stored rows and columns), clipped to the bitmap; null when that is
  // empty.
  Ptr cropped(int x, int y, int width, int height) const;
  // The same pixels in another layout (alpha premultiplied or dropped as the layout asks).
  Ptr converted(const PixelFormat& format) const;

 private:
  Bitmap(int width, int height, std::size_t bytesPerRow, PixelFormat format, Data bytes);
  int m_width;
  int m_height;
  std::size_t m_bytesPerRow;
  PixelFormat m_format;
  Data m_bytes;
};

class Image {
 public:
  using Ptr = std::shared_ptr<Image>;

  // An image of a bitmap with a scale (pixels per point, above zero) and an orientation; null
  // without a bitmap or with a scale that is not above zero.
  static Ptr create(Bitmap::Ptr bitmap, double scale = 1, ImageOrientation orientation = ImageOrientation::Up);
  // An image of raw pixels (RGBA, BGRA, grey… as the format says); null when they do not fit.
  static Ptr createWithPixels(int width, int height, std::size_t bytesPerRow, PixelFormat format, Data bytes,
                              double scale = 1, ImageOrientation orientation = ImageOrientation::Up);
  // JPEG, PNG or Windows bitmap data; null when it cannot be decoded (see ImageCodecs.h for errors).
  static Ptr fromData(const Data& data, double scale = 1);
  static Ptr fromData(const std::uint8_t* bytes, std::size_t length, double scale = 1);
  // A file; its scale is 2 or 3 when its name ends in "@2x" or "@3x" before the extension.
  static Ptr contentsOfFile(const std::filesystem::path& path);
  // A named image of a bundle for a screen scale: "<name>@3x.png", "<name>@2x.png", "<name>.png" (the
  // variant nearest the screen's scale first, then the others), then "<name>.jpg"; a name that carries
  // its extension is looked up as given. Null when there is none.
  static Ptr named(const std::string& name, const Bundle& bundle, double screenScale);

  // The displayed size in points: the bitmap's size with the sides swapped for the left and right
  // orientations, divided by the scale.
  Size size() const;
  int pixelWidth() const { return m_bitmap->width(); }
  int pixelHeight() const { return m_bitmap->height(); }
  double scale() const { return m_scale; }
  ImageOrientation orientation() const { return m_orientation; }
  // The underlying bitmap, as stored: orientation not applied.
  const Bitmap::Ptr& bitmap() const { return m_bitmap; }
  int bitsPerComponent() const { return m_bitmap->bitsPerComponent(); }
  int bitsPerPixel() const { return m_bitmap->bitsPerPixel(); }
  std::size_t bytesPerRow() const { return m_bitmap->bytesPerRow(); }
  ColorSpace colorSpace() const { return m_bitmap->colorSpace(); }
  AlphaInfo alphaInfo() const { return m_bitmap->alphaInfo(); }
  ByteOrder byteOrder() const { return m_bitmap->byteOrder(); }
  std::uint32_t bitmapInfo() const { return m_bitmap->bitmapInfo(); }

  // The same pixels with another scale or orientation.
  Ptr withOrientation(ImageOrientation orientation) const;
  Ptr withScale(double scale) const;

  // The transform from the bitmap's pixel space (x right, y down, rows as stored) to the displayed
  // image in pixels (x right, y down): what drawing applies so that the image stands upright.
  AffineTransform orientationTransform() const;

 private:
  Image(Bitmap::Ptr bitmap, double scale, ImageOrientation orientation);
  Bitmap::Ptr m_bitmap;
  double m_scale;
  ImageOrientation m_orientation;
};

}  // namespace platform
