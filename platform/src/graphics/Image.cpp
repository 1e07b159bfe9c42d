/*
 * Holds pixel buffers in several layouts, converts between them, and wraps them as images with a
 * scale and an orientation. Factories check their arguments and return null on failure, so later
 * code can rely on a valid format, positive sides and whole rows. Conversions meet in one native
 * layout, a 32-bit word with alpha in the top byte, then red, green and blue, premultiplied as
 * cairo wants it. Loading goes from a resource name to a file, then to bytes and a decoder. The
 * orientation is kept beside the pixels, which are not turned.
 */
#include "platform/graphics/Image.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "CairoGraphics.h"
#include "platform/graphics/ImageCodecs.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/FileManager.h"

namespace platform {

// Cairo's native words are host-endian; the in-place layouts assume a little-endian host.
static_assert(std::endian::native == std::endian::little, "the graphics area assumes a little-endian host");

namespace {

// True when alpha or filler sits in the top byte of the 32-bit word. That is about the word, not
// memory: with Little32 order the same byte comes last in memory.
bool alphaFirst(AlphaInfo a) {
  return a == AlphaInfo::PremultipliedFirst || a == AlphaInfo::First || a == AlphaInfo::NoneSkipFirst;
}

std::size_t minimumBytes(int width, int height, std::size_t bytesPerRow, int bytesPerPixel) {
  return bytesPerRow * static_cast<std::size_t>(height - 1) + static_cast<std::size_t>(width) * bytesPerPixel;
}

// Rounded c * a / 255 without a division: 200 at alpha 128 gives t = 25728, then (25728 + 100) >>
// 8 = 100.
inline std::uint8_t premul(std::uint32_t c, std::uint32_t a) {
  std::uint32_t t = c * a + 128;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

// Inverse of premul, but rounding loses detail: 100 at alpha 128 comes back as 199, not 200.
// Colour above its alpha would exceed 255 and is capped; alpha 0 has no colour to recover and
// gives 0.
inline std::uint8_t unpremul(std::uint32_t c, std::uint32_t a) {
  if (a == 0) return 0;
  std::uint32_t v = (c * 255 + a / 2) / a;
  return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

}  // namespace

// Grey is one byte holding either luminance or alpha; 24 bits leave no room for alpha; 32 bits
// must say what the fourth byte is, so None is refused there. Byte order applies only to 32-bit
// words.
bool PixelFormat::isValid() const {
  if (bitsPerComponent != 8) return false;
  if (colorSpace == ColorSpace::DeviceGray) {
    return bitsPerPixel == 8 && (alphaInfo == AlphaInfo::None || alphaInfo == AlphaInfo::Only) &&
           byteOrder == ByteOrder::Default;
  }
  if (bitsPerPixel == 24) return alphaInfo == AlphaInfo::None && byteOrder == ByteOrder::Default;
  if (bitsPerPixel == 32) return alphaInfo != AlphaInfo::None && alphaInfo != AlphaInfo::Only;
  return false;
}

bool PixelFormat::hasAlpha() const {
  switch (alphaInfo) {
    case AlphaInfo::PremultipliedLast:
    case AlphaInfo::PremultipliedFirst:
    case AlphaInfo::Last:
    case AlphaInfo::First:
    case AlphaInfo::Only:
      return true;
    default:
      return false;
  }
}

bool PixelFormat::isPremultiplied() const {
  return alphaInfo == AlphaInfo::PremultipliedFirst || alphaInfo == AlphaInfo::PremultipliedLast;
}

bool isSupportedImageSize(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= kMaxImageDimension && height <= kMaxImageDimension &&
         width * height <= kMaxImagePixels;
}

// ---------------------------------------------------------------------------------------------
// Pixel conversion

namespace graphics_detail {

bool isNativeLayout(const PixelFormat& f) {
  return f == PixelFormat::bgraPremultiplied() || f == PixelFormat::bgrx();
}

// Writes one native word per pixel. Both strides may be 0 for a single row, as in pixelAt(); each
// row of dst needs width * 4 bytes, aligned for 32-bit access.
void convertToNative(const std::uint8_t* src, std::size_t srcStride, const PixelFormat& f, std::uint8_t* dst,
                     std::size_t dstStride, int width, int height) {
  const bool little = f.byteOrder == ByteOrder::Little32;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* s = src + srcStride * static_cast<std::size_t>(y);
    auto* d = reinterpret_cast<std::uint32_t*>(dst + dstStride * static_cast<std::size_t>(y));
    if (f.colorSpace == ColorSpace::DeviceGray) {
      for (int x = 0; x < width; ++x) {
        std::uint32_t v = s[x];
        // An alpha-only pixel becomes black at that opacity, 0x80 giving 0x80000000; a luminance
        // pixel becomes opaque grey, 0x80 giving 0xff808080.
        d[x] = f.alphaInfo == AlphaInfo::Only ? (v << 24) : (0xff000000u | v << 16 | v << 8 | v);
      }
      continue;
    }
    if (f.bitsPerPixel == 24) {
      for (int x = 0; x < width; ++x, s += 3) d[x] = 0xff000000u | std::uint32_t{s[0]} << 16 | std::uint32_t{s[1]} << 8 | s[2];
      continue;
    }
    if (isNativeLayout(f)) {
      std::memcpy(d, s, static_cast<std::size_t>(width) * 4);
      // Filler bytes may hold anything, so they are set to 255; pixelAt() divides by this byte and
      // would read black where it was 0.
      if (f.alphaInfo == AlphaInfo::NoneSkipFirst)
        for (int x = 0; x < width; ++x) d[x] |= 0xff000000u;
      continue;
    }
    const bool first = alphaFirst(f.alphaInfo);
    for (int x = 0; x < width; ++x, s += 4) {
      // Assembling the word first lets one set of shifts serve both byte orders: bytes 10 20 30 ff
      // in Little32 order make 0xff302010, which alpha-first reads as red 30, green 20, blue 10.
      std::uint32_t w = little ? (std::uint32_t{s[0]} | std::uint32_t{s[1]} << 8 | std::uint32_t{s[2]} << 16 | std::uint32_t{s[3]} << 24)
                               : (std::uint32_t{s[0]} << 24 | std::uint32_t{s[1]} << 16 | std::uint32_t{s[2]} << 8 | s[3]);
      std::uint32_t a, r, g, b;
      if (first) {
        a = w >> 24; r = (w >> 16) & 0xff; g = (w >> 8) & 0xff; b = w & 0xff;
      } else {
        r = w >> 24; g = (w >> 16) & 0xff; b = (w >> 8) & 0xff; a = w & 0xff;
      }
      switch (f.alphaInfo) {
        case AlphaInfo::NoneSkipFirst:
        case AlphaInfo::NoneSkipLast:
          a = 255;
          break;
        case AlphaInfo::First:
        case AlphaInfo::Last:
          r = premul(r, a); g = premul(g, a); b = premul(b, a);
          break;
        default:  // premultiplied: keep the colour within the alpha, as cairo requires
          r = std::min(r, a); g = std::min(g, a); b = std::min(b, a);
          break;
      }
      d[x] = a << 24 | r << 16 | g << 8 | b;
    }
  }
}

void convertFromNative(const std::uint8_t* src, std::size_t srcStride, std::uint8_t* dst, std::size_t dstStride,
                       const PixelFormat& f, int width, int height) {
  const bool little = f.byteOrder == ByteOrder::Little32;
  const bool first = alphaFirst(f.alphaInfo);
  for (int y = 0; y < height; ++y) {
    const auto* s = reinterpret_cast<const std::uint32_t*>(src + srcStride * static_cast<std::size_t>(y));
    std::uint8_t* d = dst + dstStride * static_cast<std::size_t>(y);
    if (isNativeLayout(f)) {
      std::memcpy(d, s, static_cast<std::size_t>(width) * 4);
      continue;
    }
    for (int x = 0; x < width; ++x) {
      std::uint32_t p = s[x];
      std::uint32_t a = p >> 24, r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      if (f.colorSpace == ColorSpace::DeviceGray) {
        if (f.alphaInfo == AlphaInfo::Only) {
          d[x] = static_cast<std::uint8_t>(a);
        } else {
          // A grey target has no alpha, so the colour is brought back to full strength:
          // half-transparent white, 0x80808080, becomes 255 and not 128. Alpha 0 gives black.
          if (a != 255) { r = unpremul(r, a); g = unpremul(g, a); b = unpremul(b, a); }
          // Integer luma with weights adding up to 1000 and 500 for rounding: white stays 255, and
          // pure red gives (76245 + 500) / 1000 = 76.
          d[x] = static_cast<std::uint8_t>((r * 299 + g * 587 + b * 114 + 500) / 1000);
        }
        continue;
      }
      if (f.bitsPerPixel == 24) {
        if (a != 255) { r = unpremul(r, a); g = unpremul(g, a); b = unpremul(b, a); }
        d[3 * x] = static_cast<std::uint8_t>(r);
        d[3 * x + 1] = static_cast<std::uint8_t>(g);
        d[3 * x + 2] = static_cast<std::uint8_t>(b);
        continue;
      }
      switch (f.alphaInfo) {
        case AlphaInfo::NoneSkipFirst:
        case AlphaInfo::NoneSkipLast:
          if (a != 255 && a != 0) { r = unpremul(r, a); g = unpremul(g, a); b = unpremul(b, a); }
          a = 255;
          break;
        case AlphaInfo::First:
        case AlphaInfo::Last:
          r = unpremul(r, a); g = unpremul(g, a); b = unpremul(b, a);
          break;
        default:
          break;
      }
      std::uint32_t w = first ? (a << 24 | r << 16 | g << 8 | b) : (r << 24 | g << 16 | b << 8 | a);
      std::uint8_t* o = d + 4 * x;
      // Bytes are picked out by shifts, so the layout follows byteOrder: the alpha-last word
      // 0x302010ff is stored as 30 20 10 ff by default and as ff 10 20 30 in Little32.
      if (little) {
        o[0] = static_cast<std::uint8_t>(w); o[1] = static_cast<std::uint8_t>(w >> 8);
        o[2] = static_cast<std::uint8_t>(w >> 16); o[3] = static_cast<std::uint8_t>(w >> 24);
      } else {
        o[0] = static_cast<std::uint8_t>(w >> 24); o[1] = static_cast<std::uint8_t>(w >> 16);
        o[2] = static_cast<std::uint8_t>(w >> 8); o[3] = static_cast<std::uint8_t>(w);
      }
    }
  }
}

}  // namespace graphics_detail

// ---------------------------------------------------------------------------------------------
// Bitmap

Bitmap::Bitmap(int width, int height, std::size_t bytesPerRow, PixelFormat format, Data bytes)
    : m_width(width), m_height(height), m_bytesPerRow(bytesPerRow), m_format(format), m_bytes(std::move(bytes)) {}

// Takes over the bytes after checking them; null means a bad format, size, stride or length. A
// stride of 0 asks for rows without padding.
Bitmap::Ptr Bitmap::create(int width, int height, std::size_t bytesPerRow, PixelFormat format, Data bytes) {
  if (!format.isValid() || !isSupportedImageSize(width, height)) return nullptr;
  const std::size_t tight = static_cast<std::size_t>(width) * format.bytesPerPixel();
  if (bytesPerRow == 0) bytesPerRow = tight;
  if (bytesPerRow < tight) return nullptr;
  // Padding of the last row may be missing: 10 x 3 pixels of 4 bytes with stride 48 need 2 * 48 +
  // 40 = 136 bytes, and the buffer is then filled up to 144.
  if (bytes.size() < minimumBytes(width, height, bytesPerRow, format.bytesPerPixel())) return nullptr;
  // Whole rows, so that readers that go by the stride never step past the end.
  const std::size_t full = bytesPerRow * static_cast<std::size_t>(height);
  if (bytes.size() < full) bytes.resize(full, 0);
  return Ptr(new Bitmap(width, height, bytesPerRow, format, std::move(bytes)));
}

Bitmap::Ptr Bitmap::copy(int width, int height, std::size_t bytesPerRow, PixelFormat format, const std::uint8_t* bytes,
                         std::size_t length) {
  if (!bytes) return nullptr;
  // The length bytes are read before create() checks anything, so all of them must be readable.
  return create(width, height, bytesPerRow, format, Data(bytes, bytes + length));
}

RGBA8 Bitmap::pixelAt(int x, int y) const {
  if (x < 0 || y < 0 || x >= m_width || y >= m_height) return {};
  std::uint32_t p = 0;
  const std::uint8_t* s = m_bytes.data() + m_bytesPerRow * static_cast<std::size_t>(y) +
                          static_cast<std::size_t>(x) * m_format.bytesPerPixel();
  graphics_detail::convertToNative(s, 0, m_format, reinterpret_cast<std::uint8_t*>(&p), 0, 1, 1);
  std::uint32_t a = p >> 24;
  RGBA8 out;
  out.a = static_cast<std::uint8_t>(a);
  out.r = unpremul((p >> 16) & 0xff, a);
  out.g = unpremul((p >> 8) & 0xff, a);
  out.b = unpremul(p & 0xff, a);
  return out;
}

// Clips the rectangle to the bitmap: x = -5 with width 20 keeps columns 0 to 14 if the bitmap is
// that wide. Null when nothing is left.
Bitmap::Ptr Bitmap::cropped(int x, int y, int width, int height) const {
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  // The sum is taken in 64 bits because x + width can overflow an int.
  int x1 = static_cast<int>(std::min<std::int64_t>(std::int64_t{x} + width, m_width));
  int y1 = static_cast<int>(std::min<std::int64_t>(std::int64_t{y} + height, m_height));
  if (width <= 0 || height <= 0 || x1 <= x0 || y1 <= y0) return nullptr;
  const int w = x1 - x0, h = y1 - y0, bpp = m_format.bytesPerPixel();
  const std::size_t stride = static_cast<std::size_t>(w) * bpp;
  Data out(stride * static_cast<std::size_t>(h));
  for (int r = 0; r < h; ++r)
    std::memcpy(out.data() + stride * static_cast<std::size_t>(r),
                m_bytes.data() + m_bytesPerRow * static_cast<std::size_t>(y0 + r) + static_cast<std::size_t>(x0) * bpp,
                stride);
  return create(w, h, stride, m_format, std::move(out));
}

// Goes through the native layout in two steps. The price is precision: straight alpha is
// premultiplied on the way, so a colour of 200 at alpha 128 arrives as 199 when both formats are
// straight but differ in layout.
Bitmap::Ptr Bitmap::converted(const PixelFormat& format) const {
  if (!format.isValid()) return nullptr;
  if (format == m_format) return create(m_width, m_height, m_bytesPerRow, m_format, m_bytes);
  const std::size_t nativeStride = static_cast<std::size_t>(m_width) * 4;
  Data native(nativeStride * static_cast<std::size_t>(m_height));
  graphics_detail::convertToNative(m_bytes.data(), m_bytesPerRow, m_format, native.data(), nativeStride, m_width, m_height);
  const std::size_t stride = static_cast<std::size_t>(m_width) * format.bytesPerPixel();
  Data out(stride * static_cast<std::size_t>(m_height));
  graphics_detail::convertFromNative(native.data(), nativeStride, out.data(), stride, format, m_width, m_height);
  return create(m_width, m_height, stride, format, std::move(out));
}

// ---------------------------------------------------------------------------------------------
// Image

Image::Image(Bitmap::Ptr bitmap, double scale, ImageOrientation orientation)
    : m_bitmap(std::move(bitmap)), m_scale(scale), m_orientation(orientation) {}

Image::Ptr Image::create(Bitmap::Ptr bitmap, double scale, ImageOrientation orientation) {
  // size() divides by the scale, so zero, negative, NaN and infinite values are refused here.
  if (!bitmap || !(scale > 0) || !std::isfinite(scale)) return nullptr;
  int raw = static_cast<int>(orientation);
  if (raw < 0 || raw > 7) return nullptr;
  return Ptr(new Image(std::move(bitmap), scale, orientation));
}

Image::Ptr Image::createWithPixels(int width, int height, std::size_t bytesPerRow, PixelFormat format, Data bytes,
                                   double scale, ImageOrientation orientation) {
  return create(Bitmap::create(width, height, bytesPerRow, format, std::move(bytes)), scale, orientation);
}

Image::Ptr Image::fromData(const Data& data, double scale) { return fromData(data.data(), data.size(), scale); }

Image::Ptr Image::fromData(const std::uint8_t* bytes, std::size_t length, double scale) {
  auto decoded = decodeImage(bytes, length, scale);
  return decoded.ok() ? decoded.value() : nullptr;
}

Image::Ptr Image::contentsOfFile(const std::filesystem::path& path) {
  auto bytes = files::readFile(path);
  if (!bytes.ok()) return nullptr;
  std::string stem = path.stem().string();
  double scale = 1;
  if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, "@2x") == 0) scale = 2;
  if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, "@3x") == 0) scale = 3;
  return fromData(bytes.value(), scale);
}

Image::Ptr Image::named(const std::string& name, const Bundle& bundle, double screenScale) {
  if (name.empty()) return nullptr;
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    std::string ext = name.substr(dot + 1);
    // With a known extension exactly that file is looked up and no scale variants are tried. Other
    // endings, as in "icon.v2", count as part of the name; the comparison is case-sensitive.
    if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "bmp") {
      auto path = bundle.pathForResource(name.substr(0, dot), ext);
      return path ? contentsOfFile(*path) : nullptr;
    }
  }
  // Variants nearest the screen's scale first.
  int preferred = screenScale >= 2.5 ? 3 : (screenScale >= 1.5 ? 2 : 1);
  std::vector<int> order{preferred};
  for (int s : {3, 2, 1})
    if (s != preferred) order.push_back(s);
  for (int s : order) {
    std::string variant = s == 1 ? name : name + "@" + std::to_string(s) + "x";
    if (auto path = bundle.pathForResource(variant, "png")) {
      // A file that exists but does not decode does not end the search.
      if (auto image = contentsOfFile(*path)) return image;
    }
  }
  if (auto path = bundle.pathForResource(name, "jpg")) return contentsOfFile(*path);
  return nullptr;
}

// Size in points after orientation: 400 x 200 pixels at scale 2 give 200 x 100, or 100 x 200 when
// the orientation swaps the sides.
Size Image::size() const {
  double w = m_bitmap->width(), h = m_bitmap->height();
  if (orientationSwapsSides(m_orientation)) std::swap(w, h);
  return {w / m_scale, h / m_scale};
}

Image::Ptr Image::withOrientation(ImageOrientation orientation) const { return create(m_bitmap, m_scale, orientation); }
Image::Ptr Image::withScale(double scale) const { return create(m_bitmap, scale, m_orientation); }

// Maps a bitmap position (u, v) to its upright place, in pixels before scaling. The translation
// brings the turned image back to the origin: for 40 x 30 turned Right, (0, 0) goes to (30, 0) and
// (40, 30) to (0, 40).
AffineTransform Image::orientationTransform() const {
  const double w = m_bitmap->width(), h = m_bitmap->height();
  switch (m_orientation) {
    case ImageOrientation::Up: return {1, 0, 0, 1, 0, 0};
    case ImageOrientation::Down: return {-1, 0, 0, -1, w, h};
    case ImageOrientation::Left: return {0, -1, 1, 0, 0, w};           // (v, w − u)
    case ImageOrientation::Right: return {0, 1, -1, 0, h, 0};          // (h − v, u)
    case ImageOrientation::UpMirrored: return {-1, 0, 0, 1, w, 0};     // (w − u, v)
    case ImageOrientation::DownMirrored: return {1, 0, 0, -1, 0, h};   // (u, h − v)
    case ImageOrientation::LeftMirrored: return {0, 1, 1, 0, 0, 0};    // (v, u)
    case ImageOrientation::RightMirrored: return {0, -1, -1, 0, h, w}; // (h − v, w − u)
  }
  return {};
}

}  // namespace platform
