// Windows bitmaps (BMP/DIB) from memory: 24- and 32-bit, uncompressed or with 32-bit bit fields,
// bottom-up or top-down. Only the bytes the headers point at are read.
#include <bit>
#include <cstring>

#include "platform/graphics/ImageCodecs.h"

namespace platform {

namespace {

constexpr std::uint32_t kBIRGB = 0, kBIBitfields = 3, kBIAlphaBitfields = 6;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// Built from bytes, so p needs no alignment; each byte is widened first because shifting a
// promoted int by 24 could reach the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

Error bmpError(long code, const char* what) { return Error::make(kImageErrorDomain, code, what); }

// One colour channel of a bit-field pixel, scaled to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  // Returns false for a mask with gaps, which read() could not scale. 0xF800 gives shift 11 and
  // bits 5; v = 0x1F and v + 1 = 0x20 share no bit. A zero mask is accepted and means the channel
  // is absent.
  bool set(std::uint32_t m) {
    mask = m;
    if (m == 0) return true;
    shift = std::countr_zero(m);
    std::uint32_t v = m >> shift;
    bits = std::popcount(v);
    return (v & (v + 1)) == 0;  // contiguous
  }
  std::uint8_t read(std::uint32_t pixel) const {
    if (!mask) return 0;
    std::uint32_t v = (pixel & mask) >> shift;
    // Wide channels keep their top 8 bits. Narrow ones are stretched so that full stays full: with
    // 5 bits, 31 gives 255 and 16 gives 131.
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    return static_cast<std::uint8_t>(v * 255 / ((1u << bits) - 1));
  }
};

}  // namespace

Result<Image::Ptr> decodeBMP(const std::uint8_t* b, std::size_t n, double scale) {
  if (!b || n == 0) return bmpError(kImageErrorInvalidArgument, "no bitmap data");
  if (!(scale > 0)) return bmpError(kImageErrorInvalidArgument, "scale must be above zero");
  if (n < 2 || b[0] != 'B' || b[1] != 'M') return bmpError(kImageErrorCorrupt, "not a Windows bitmap");
  if (n < 14 + 4) return bmpError(kImageErrorTruncated, "bitmap header ends early");
  const std::uint32_t pixelOffset = le32(b + 10);
  const std::uint32_t headerSize = le32(b + 14);
  if (headerSize < 40) return bmpError(kImageErrorUnsupported, "bitmap information header not supported");
  // n is at least 18 here, so the subtraction cannot wrap, whereas 14 + headerSize could in 32
  // bits.
  if (headerSize > n - 14) return bmpError(kImageErrorTruncated, "bitmap header ends early");
  const std::uint8_t* h = b + 14;
  const std::int32_t width = static_cast<std::int32_t>(le32(h + 4));
  const std::int32_t rawHeight = static_cast<std::int32_t>(le32(h + 8));
  const std::uint16_t bpp = le16(h + 14);
  const std::uint32_t compression = le32(h + 16);

  // INT32_MIN has no positive int counterpart, so it is refused before the sign is dropped.
  if (width <= 0 || rawHeight == 0 || rawHeight == INT32_MIN) return bmpError(kImageErrorCorrupt, "bitmap size is not valid");
  const bool topDown = rawHeight < 0;
  const std::int64_t height = topDown ? -std::int64_t{rawHeight} : rawHeight;
  if (!isSupportedImageSize(width, height)) return bmpError(kImageErrorTooLarge, "bitmap is too large");
  if (bpp != 24 && bpp != 32) return bmpError(kImageErrorUnsupported, "bitmap bit depth not supported");

  // Bit fields: in the header from version 2 (52 bytes) on, else right after a 40-byte header.
  Channel red, green, blue, alpha;
  bool fields = false;
  if (compression == kBIBitfields || compression == kBIAlphaBitfields) {
    if (bpp != 32) return bmpError(kImageErrorUnsupported, "bit fields need 32 bits per pixel");
    const bool withAlpha = compression == kBIAlphaBitfields || headerSize >= 56;
    const std::size_t maskBytes = withAlpha ? 16 : 12;
    const std::uint8_t* m = h + 40;
    if (headerSize < 52 && maskBytes > n - 14 - headerSize) return bmpError(kImageErrorTruncated, "bitmap masks end early");
    // With a short header, pixels may begin only after the masks; otherwise mask bytes would be
    // read as colour.
    if (headerSize < 52 && pixelOffset < 14 + headerSize + maskBytes) return bmpError(kImageErrorCorrupt, "bitmap pixels overlap the masks");
    if (!red.set(le32(m)) || !green.set(le32(m + 4)) || !blue.set(le32(m + 8)) || (withAlpha && !alpha.set(le32(m + 12))))
      return bmpError(kImageErrorCorrupt, "bitmap masks are not valid");
    if (!red.mask && !green.mask && !blue.mask) return bmpError(kImageErrorCorrupt, "bitmap masks are empty");
    fields = true;
  } else if (compression != kBIRGB) {
    return bmpError(kImageErrorUnsupported, "compressed bitmaps are not supported");
  }

  if (pixelOffset < 14 + headerSize || pixelOffset > n) return bmpError(kImageErrorCorrupt, "bitmap pixel offset is not valid");
  const std::size_t bytesPerPixel = bpp / 8;
  // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3 words, so 12
  // bytes for 9 of pixels.
  const std::size_t stride = ((std::size_t(width) * bpp + 31) / 32) * 4;
  const std::size_t rowBytes = std::size_t(width) * bytesPerPixel;
  // The last row's padding is not pixels: it may be missing.
  const std::size_t needed = stride * std::size_t(height - 1) + rowBytes;
  // pixelOffset is at most n by the check above, so the subtraction cannot wrap. The test comes
  // before the output is allocated, so a short file claiming a huge size costs no pixel memory.
  if (needed > n - pixelOffset) return bmpError(kImageErrorTruncated, "bitmap holds fewer pixels than its header claims");

  const std::uint8_t* pixels = b + pixelOffset;
  const std::size_t outStride = std::size_t(width) * 4;
  Data out(outStride * std::size_t(height));
  bool anyAlpha = false;
  for (std::int64_t y = 0; y < height; ++y) {
    // Output rows run top to bottom, so a bottom-up file of 3 rows gives its row 2 first.
    const std::uint8_t* src = pixels + stride * std::size_t(topDown ? y : height - 1 - y);
    std::uint8_t* dst = out.data() + outStride * std::size_t(y);
    if (bpp == 24) {
      for (std::int32_t x = 0; x < width; ++x, src += 3, dst += 4) {
        // The file already stores blue, green, red, the byte order of the output; only the opaque
        // fourth byte is added.
        dst[0] = src[0]; dst[1] = src[1]; dst[2] = src[2]; dst[3] = 255;
      }
    } else if (!fields) {
      // The fourth byte of an uncompressed 32-bit bitmap is not alpha.
      std::memcpy(dst, src, rowBytes);
      for (std::int32_t x = 0; x < width; ++x) dst[4 * x + 3] = 255;
    } else {
      for (std::int32_t x = 0; x < width; ++x, src += 4, dst += 4) {
        std::uint32_t p = le32(src);
        dst[0] = blue.read(p); dst[1] = green.read(p); dst[2] = red.read(p);
        dst[3] = alpha.mask ? alpha.read(p) : 255;
        // Looks across the whole image, since one nonzero alpha is enough to show that the mask is
        // used.
        anyAlpha = anyAlpha || dst[3] != 0;
      }
    }
  }
  bool hasAlpha = fields && alpha.mask != 0;
  if (hasAlpha && !anyAlpha) {
    // An alpha mask with every alpha zero is a writer that never filled it in: opaque.
    for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
    hasAlpha = false;
  }
  // Premultiplying waits until the whole image is read: doing it per pixel would turn colours to 0
  // before it is known that an all-zero alpha is to be ignored.
  if (hasAlpha) {
    for (std::size_t i = 0; i < out.size(); i += 4) {
      unsigned a = out[i + 3];
      if (a == 255) continue;
      for (int c = 0; c < 3; ++c) {
        // Rounded c * a / 255, the same formula as premul() in Image.cpp.
        unsigned t = out[i + c] * a + 128;
        out[i + c] = static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
      }
    }
  }
  auto bitmap = Bitmap::create(width, static_cast<int>(height), outStride,
                               hasAlpha ? PixelFormat::bgraPremultiplied() : PixelFormat::bgrx(), std::move(out));
  // A null bitmap ends as a null image, so one check covers both steps.
  auto image = Image::create(bitmap, scale, ImageOrientation::Up);
  if (!image) return bmpError(kImageErrorCorrupt, "bitmap could not be made");
  return image;
}

}  // namespace platform
