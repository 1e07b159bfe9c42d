// PNG with libpng: any bit depth and colour type read as premultiplied B, G, R, A (or B, G, R, X
// without alpha); written as 8-bit RGBA or RGB.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "CairoGraphics.h"
#include "ImageReduce.h"
#include "platform/graphics/ImageCodecs.h"

namespace platform {

namespace {

// Decodes and encodes PNG through libpng over memory buffers. Each direction keeps its libpng
// structs and working buffers in a heap-allocated state object, whose destructor frees them on
// every return. When libpng fails, the error handler stores the message and jumps back to the
// setjmp of the running function, which turns it into an Error. The decoder makes libpng deliver 4
// bytes a pixel whatever the file holds, premultiplies the rows and passes them through a
// RowReducer, whose output becomes the bitmap. The encoder converts the bitmap to 8-bit rows first
// and then writes them in one call.
struct Reader {
  const std::uint8_t* bytes;
  std::size_t length;
  std::size_t offset = 0;
  bool truncated = false;
  char message[200] = {0};
};

// The offset never passes the length, so the remainder cannot wrap, and no sum of offset and count
// can overflow. With 100 bytes of which 90 are read, a request for 16 fails because only 10 are
// left.
void readData(png_structp png, png_bytep out, png_size_t count) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (count > r->length - r->offset) {
    // Set before png_error, which does not return: the jump ends in the decoder's setjmp branch,
    // and this flag is what separates truncated data from corrupt data there.
    r->truncated = true;
    png_error(png, "PNG data ends early");
  }
  std::memcpy(out, r->bytes + r->offset, count);
  r->offset += count;
}

// Serves both directions, so the error pointer must be a Reader in each. libpng requires that this
// handler does not return. The text is copied, cut to 199 characters, before the jump leaves the
// frames that raised it.
void onError(png_structp png, png_const_charp message) {
  auto* r = static_cast<Reader*>(png_get_error_ptr(png));
  if (r) std::snprintf(r->message, sizeof r->message, "%s", message ? message : "");
  png_longjmp(png, 1);
}

// Given to libpng so that warnings are dropped; with a null handler it would print them to stderr.
void onWarning(png_structp, png_const_charp) {}

struct DecodeState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Reader reader{};
  Data pixels;
  std::optional<graphics_detail::RowReducer> reducer;
  std::unique_ptr<png_bytep[]> rows;
  ~DecodeState() {
    // The info struct is null when its creation failed after the read struct was made, and is then
    // left out.
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

// Premultiply, as every drawing surface expects.
void premultiply(std::uint8_t* p, std::size_t bytes) {
  // The byte count must be a multiple of 4, with alpha as the last byte of each pixel.
  for (std::size_t i = 0; i < bytes; i += 4) {
    unsigned a = p[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      // Divides by 255 with rounding, using shifts only. For colour 200 and alpha 128, t is 25728,
      // t >> 8 is 100, and 25828 >> 8 gives 100, where the exact quotient is 100.39.
      unsigned t = p[i + c] * a + 128;
      p[i + c] = static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
    }
  }
}

}  // namespace

using graphics_detail::reductionFactor;
using graphics_detail::RowReducer;

Result<Image::Ptr> decodePNG(const std::uint8_t* bytes, std::size_t length, double scale) {
  return graphics_detail::decodePNGFitting(bytes, length, scale, 0);
}

Result<Image::Ptr> graphics_detail::decodePNGFitting(const std::uint8_t* bytes, std::size_t length, double scale,
                                                     int maxPixelSize) {
  if (!bytes || length == 0) return Error::make(kImageErrorDomain, kImageErrorInvalidArgument, "no PNG data");
  // Written as a negation so that NaN is refused too.
  if (!(scale > 0)) return Error::make(kImageErrorDomain, kImageErrorInvalidArgument, "scale must be above zero");
  // The length test comes first because the signature check reads 8 bytes.
  if (length < 8 || png_sig_cmp(bytes, 0, 8) != 0)
    return Error::make(kImageErrorDomain, kImageErrorCorrupt, "not PNG data");
  // Everything that changes after setjmp lives behind this pointer, which does not.
  const auto state = std::make_unique<DecodeState>();
  DecodeState& s = *state;
  s.reader.bytes = bytes;
  s.reader.length = length;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s.reader, onError, onWarning);
  if (!s.png) return Error::make(kImageErrorDomain, kImageErrorCorrupt, "PNG decoder could not start");
  s.info = png_create_info_struct(s.png);
  if (!s.info) return Error::make(kImageErrorDomain, kImageErrorCorrupt, "PNG decoder could not start");
  // Returns 0 when first reached; an error in any later libpng call comes back here with a nonzero
  // value.
  if (setjmp(png_jmpbuf(s.png))) {
    if (s.reader.truncated)
      return Error::make(kImageErrorDomain, kImageErrorTruncated, "PNG data ends early");
    return Error::make(kImageErrorDomain, kImageErrorCorrupt, std::string("PNG data is not valid: ") + s.reader.message);
  }
  png_set_read_fn(s.png, &s.reader, readData);
  png_set_user_limits(s.png, kMaxImageDimension, kMaxImageDimension);
  png_set_chunk_malloc_max(s.png, 64u * 1024 * 1024);
  png_read_info(s.png, s.info);

  png_uint_32 width = 0, height = 0;
  int depth = 0, colorType = 0, interlace = 0;
  png_get_IHDR(s.png, s.info, &width, &height, &depth, &colorType, &interlace, nullptr, nullptr);
  if (!isSupportedImageSize(width, height))
    return Error::make(kImageErrorDomain, kImageErrorTooLarge, "PNG image is too large");
  const bool interlaced = interlace != PNG_INTERLACE_NONE;
  // An interlaced file's rows come in passes over the whole image: a bounded decoding cannot shrink
  // it row by row, so it takes such a file only up to the bounded size.
  if (interlaced && maxPixelSize > 0 &&
      std::int64_t{width} * height > std::int64_t{maxPixelSize} * maxPixelSize)
    return Error::make(kImageErrorDomain, kImageErrorTooLarge, "interlaced PNG image is too large to decode here");

  // Transparency may be a channel or a tRNS chunk. The answer also decides the filler, the
  // premultiplying and the bitmap's format below.
  const bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) || png_get_valid(s.png, s.info, PNG_INFO_tRNS);
  // The transforms bring each colour type to four 8-bit channels. A 2-bit grey file without tRNS,
  // for example, is widened to 8 bits, spread to three channels, swapped to B, G, R and given a
  // 0xff filler byte.
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s.png);
  if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(s.png);
  if (png_get_valid(s.png, s.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(s.png);
  if (depth == 16) png_set_strip_16(s.png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(s.png);
  png_set_bgr(s.png);
  if (!alpha) png_set_filler(s.png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(s.png);
  // Applies the transforms requested above, so that the row size checked next is that of the
  // converted row. The buffers below rely on exactly 4 bytes a pixel.
  png_read_update_info(s.png, s.info);
  if (png_get_rowbytes(s.png, s.info) != std::size_t{width} * 4)
    return Error::make(kImageErrorDomain, kImageErrorUnsupported, "PNG layout not supported");

  const std::size_t stride = std::size_t{width} * 4;
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  // For 4000 × 3000 and a maximum of 1500 the factor is 3 and the output 1334 × 1000; a maximum of
  // 0 gives factor 1.
  RowReducer& reducer = s.reducer.emplace(w, h, reductionFactor(w, h, maxPixelSize));
  if (interlaced) {
    s.pixels.resize(stride * height);
    s.rows.reset(new png_bytep[height]);
    for (png_uint_32 y = 0; y < height; ++y) s.rows[y] = s.pixels.data() + stride * y;
    png_read_image(s.png, s.rows.get());
    // Done after all passes, since a pixel is final only when png_read_image returns.
    if (alpha) premultiply(s.pixels.data(), s.pixels.size());
    for (png_uint_32 y = 0; y < height; ++y) reducer.addRow(s.rows[y], y + 1 == height);
  } else {
    // One row at a time: the full image exists only when it is also the output.
    s.pixels.resize(stride);
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(s.png, s.pixels.data(), nullptr);
      if (alpha) premultiply(s.pixels.data(), stride);
      // Rows are premultiplied before they are averaged, so transparent pixels add no colour. The
      // last-row flag makes the reducer emit a box that has fewer rows than the factor.
      reducer.addRow(s.pixels.data(), y + 1 == height);
    }
  }
  // Reads on to the end chunk, so a file cut off after its pixels still fails.
  png_read_end(s.png, nullptr);
  s.pixels = Data();

  auto bitmap = Bitmap::create(reducer.outputWidth(), reducer.outputHeight(), reducer.outputStride(),
                               alpha ? PixelFormat::bgraPremultiplied() : PixelFormat::bgrx(), reducer.takePixels());
  auto image = Image::create(bitmap, scale, ImageOrientation::Up);
  if (!image) return Error::make(kImageErrorDomain, kImageErrorCorrupt, "PNG image could not be made");
  return image;
}

namespace {

void writeData(png_structp png, png_bytep data, png_size_t count) {
  auto* out = static_cast<Data*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + count);
}

void flushData(png_structp) {}

// The Reader serves here only as the place where onError leaves its message.
struct EncodeState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Reader errors{};
  Data out;
  Data rowsData;
  std::unique_ptr<png_bytep[]> rows;
  ~EncodeState() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

}  // namespace

Result<Data> encodePNG(const Bitmap& bitmap) {
  const bool alpha = bitmap.hasAlpha();
  const PixelFormat target = alpha ? PixelFormat::rgba() : PixelFormat::rgb();
  const auto state = std::make_unique<EncodeState>();
  EncodeState& s = *state;
  const int width = bitmap.width(), height = bitmap.height();
  const std::size_t stride = std::size_t(width) * target.bytesPerPixel();
  s.rowsData.resize(stride * std::size_t(height));
  const std::size_t nativeStride = std::size_t(width) * 4;
  // Goes through the 4-byte native layout, so any source format needs one conversion in and one
  // out.
  Data native(nativeStride * std::size_t(height));
  graphics_detail::convertToNative(bitmap.data(), bitmap.bytesPerRow(), bitmap.format(), native.data(), nativeStride,
                                   width, height);
  graphics_detail::convertFromNative(native.data(), nativeStride, s.rowsData.data(), stride, target, width, height);
  // Releases the intermediate copy before compression starts.
  native = Data();
  s.rows.reset(new png_bytep[height]);
  // These pointers lead into rowsData, which must not be resized until the image is written.
  for (int y = 0; y < height; ++y) s.rows[y] = s.rowsData.data() + stride * std::size_t(y);

  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s.errors, onError, onWarning);
  if (!s.png) return Error::make(kImageErrorDomain, kImageErrorEncodeFailed, "PNG encoder could not start");
  s.info = png_create_info_struct(s.png);
  if (!s.info) return Error::make(kImageErrorDomain, kImageErrorEncodeFailed, "PNG encoder could not start");
  // All conversion is finished by now, so a jump back here crosses only libpng calls and the
  // callbacks. Output written so far is discarded with the state.
  if (setjmp(png_jmpbuf(s.png)))
    return Error::make(kImageErrorDomain, kImageErrorEncodeFailed, std::string("PNG encoding failed: ") + s.errors.message);
  png_set_write_fn(s.png, &s.out, writeData, flushData);
  png_set_IHDR(s.png, s.info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Fast compression: these are screenshots and thumbnails, written often.
  png_set_compression_level(s.png, 3);
  png_write_info(s.png, s.info);
  png_write_image(s.png, s.rows.get());
  png_write_end(s.png, s.info);
  // The output is a member and not a local variable, so without the move it would be copied.
  return std::move(s.out);
}

}  // namespace platform
