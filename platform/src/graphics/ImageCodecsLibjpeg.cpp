// JPEG with libjpeg-turbo: decoding straight into B, G, R, X rows, EXIF orientation both ways.
#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <jpeglib.h>
#include <jerror.h>

#include "CairoGraphics.h"
#include "ImageReduce.h"
#include "platform/graphics/ImageCodecs.h"

namespace platform {

namespace {

constexpr long kMaxJPEGMemory = 1536L * 1024 * 1024;
// A progressive file keeps all its coefficients whatever the output size: for a bounded decoding,
// one larger than this is refused.
constexpr long kMaxFittingJPEGMemory = 96L * 1024 * 1024;
// Progressive files with absurd numbers of scans take very long to decode; real ones have few.
constexpr int kMaxProgressiveScans = 500;

// How far decoding has come; emitMessage() lets the made-up-pixel warnings pass once Finish is
// reached.
enum class Phase { Header, Pixels, Finish };

// pub must stay the first member: libjpeg holds a pointer to it, and the callbacks cast that
// pointer back to the whole struct. jump must be set by setjmp before a call that can fail.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  Phase phase = Phase::Header;
  bool truncated = false;
};

// libjpeg requires this callback not to return. The message is formatted before the jump, and the
// code after setjmp reads it from the struct.
[[noreturn]] void errorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void emitMessage(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (level >= 0) return;  // trace messages
  // Warnings that mean libjpeg goes on with made-up pixels (data that ends early or entropy data
  // cut by a marker) fail the decoding; a missing end marker after the last row, stray bytes
  // between segments and the like are tolerated, as other decoders tolerate them.
  const int code = cinfo->err->msg_code;
  const bool madeUp = code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC ||
                      code == JWRN_BOGUS_PROGRESSION || code == JWRN_NOT_SEQUENTIAL;
  if (madeUp && err->phase != Phase::Finish) {
    err->truncated = code == JWRN_JPEG_EOF;
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
  }
  cinfo->err->num_warnings++;
}

void outputMessage(j_common_ptr) {}

void progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  // libjpeg calls this during its work, so the scan limit applies while the file is still being
  // read. The message is written by hand because no libjpeg error code is raised.
  if (d->progressive_mode && d->input_scan_number > kMaxProgressiveScans) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "too many progressive scans");
    std::longjmp(err->jump, 1);
  }
}

void setUpErrors(ErrorManager& err) {
  // Fills in all the default handlers, so the replacements must come after it.
  jpeg_std_error(&err.pub);
  err.pub.error_exit = errorExit;
  err.pub.emit_message = emitMessage;
  err.pub.output_message = outputMessage;
  err.message[0] = 0;
}

// The orientation tag of IFD0 in an APP1 "Exif" segment, read with every offset checked.
ImageOrientation exifOrientation(const std::uint8_t* p, std::size_t n) {
  if (n < 6 + 8 || std::memcmp(p, "Exif\0\0", 6) != 0) return ImageOrientation::Up;
  const std::uint8_t* t = p + 6;
  const std::size_t len = n - 6;
  bool little;
  if (t[0] == 'I' && t[1] == 'I') little = true;
  else if (t[0] == 'M' && t[1] == 'M') little = false;
  else return ImageOrientation::Up;
  auto u16 = [&](std::size_t off) -> unsigned {
    return little ? unsigned(t[off]) | unsigned(t[off + 1]) << 8 : unsigned(t[off]) << 8 | unsigned(t[off + 1]);
  };
  auto u32 = [&](std::size_t off) -> std::uint32_t {
    return little ? std::uint32_t(t[off]) | std::uint32_t(t[off + 1]) << 8 | std::uint32_t(t[off + 2]) << 16 | std::uint32_t(t[off + 3]) << 24
                  : std::uint32_t(t[off]) << 24 | std::uint32_t(t[off + 1]) << 16 | std::uint32_t(t[off + 2]) << 8 | std::uint32_t(t[off + 3]);
  };
  if (u16(2) != 42) return ImageOrientation::Up;
  std::size_t ifd = u32(4);
  if (ifd > len || len - ifd < 2) return ImageOrientation::Up;
  unsigned count = u16(ifd);
  for (unsigned i = 0; i < count; ++i) {
    std::size_t e = ifd + 2 + std::size_t{i} * 12;
    if (e > len || len - e < 12) break;
    if (u16(e) == 0x0112) {
      unsigned type = u16(e + 2);
      unsigned value = type == 3 ? u16(e + 8) : (type == 4 ? static_cast<unsigned>(u32(e + 8)) : 0);
      return value >= 1 && value <= 8 ? imageOrientationFromExif(static_cast<int>(value)) : ImageOrientation::Up;
    }
  }
  return ImageOrientation::Up;
}

// A minimal little-endian EXIF segment with IFD0 holding only the orientation.
std::array<std::uint8_t, 32> exifSegment(unsigned orientation) {
  // Identifier 6, TIFF header 8, count 2, entry 12 and next offset 4 make 32 bytes. The IFD offset
  // 8 counts from the "II".
  std::array<std::uint8_t, 32> d = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,
            1, 0,                                                         // one entry
            0x12, 0x01, 3, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(orientation), 0, 0, 0,
            0, 0, 0, 0};                                                  // no next IFD
  return d;
}

struct DecodeState {
  jpeg_decompress_struct cinfo{};
  ErrorManager err;
  Data pixels;
  std::optional<graphics_detail::RowReducer> reducer;
  bool created = false;
  ~DecodeState() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

Error decodeError(const DecodeState& s) {
  if (s.err.truncated)
    return Error::make(kImageErrorDomain, kImageErrorTruncated, std::string("JPEG data ends early: ") + s.err.message);
  return Error::make(kImageErrorDomain, kImageErrorCorrupt, std::string("JPEG data is not valid: ") + s.err.message);
}

}  // namespace

Result<Image::Ptr> decodeJPEG(const std::uint8_t* bytes, std::size_t length, double scale) {
  return graphics_detail::decodeJPEGFitting(bytes, length, scale, 0);
}

Result<Image::Ptr> graphics_detail::decodeJPEGFitting(const std::uint8_t* bytes, std::size_t length, double scale,
                                                      int maxPixelSize) {
  if (!bytes || length == 0) return Error::make(kImageErrorDomain, kImageErrorInvalidArgument, "no JPEG data");
  if (!(scale > 0)) return Error::make(kImageErrorDomain, kImageErrorInvalidArgument, "scale must be above zero");
  // Everything that changes after setjmp lives behind this pointer, which does not.
  const auto state = std::make_unique<DecodeState>();
  DecodeState& s = *state;
  jpeg_progress_mgr monitor{};
  monitor.progress_monitor = progress;
  s.cinfo.err = &s.err.pub;
  setUpErrors(s.err);
  if (setjmp(s.err.jump)) return decodeError(s);

  jpeg_create_decompress(&s.cinfo);
  s.created = true;
  s.cinfo.mem->max_memory_to_use = maxPixelSize > 0 ? kMaxFittingJPEGMemory : kMaxJPEGMemory;
  s.cinfo.progress = &monitor;
  jpeg_mem_src(&s.cinfo, bytes, static_cast<unsigned long>(length));
  jpeg_save_markers(&s.cinfo, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(&s.cinfo, TRUE) != JPEG_HEADER_OK)
    return Error::make(kImageErrorDomain, kImageErrorCorrupt, "JPEG data holds no image");
  if (!isSupportedImageSize(s.cinfo.image_width, s.cinfo.image_height))
    return Error::make(kImageErrorDomain, kImageErrorTooLarge, "JPEG image is too large");

  ImageOrientation orientation = ImageOrientation::Up;
  for (jpeg_saved_marker_ptr m = s.cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      orientation = exifOrientation(m->data, m->data_length);
      break;
    }
  }

  const bool cmyk = s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK;
  s.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRX;
  // A bounded size is reached first by the codec's own scaling (1/2, 1/4, 1/8 while it decodes),
  // then by averaging whole boxes of the rows as they come.
  if (maxPixelSize > 0) {
    const unsigned longSide = std::max(s.cinfo.image_width, s.cinfo.image_height);
    unsigned denom = 1;
    while (denom < 8 && (longSide + denom - 1) / denom > static_cast<unsigned>(maxPixelSize)) denom *= 2;
    s.cinfo.scale_num = 1;
    s.cinfo.scale_denom = denom;
  }
  s.err.phase = Phase::Pixels;
  jpeg_start_decompress(&s.cinfo);
  const int width = static_cast<int>(s.cinfo.output_width), height = static_cast<int>(s.cinfo.output_height);
  graphics_detail::RowReducer& reducer =
      s.reducer.emplace(width, height, graphics_detail::reductionFactor(width, height, maxPixelSize));
  s.pixels.resize(static_cast<std::size_t>(width) * 4);
  // Adobe's CMYK JPEGs store the inks inverted: R = C·K / 255 and so on.
  const bool inverted = s.cinfo.saw_Adobe_marker;
  while (s.cinfo.output_scanline < s.cinfo.output_height) {
    JSAMPROW row = s.pixels.data();
    jpeg_read_scanlines(&s.cinfo, &row, 1);
    if (cmyk) {
      for (std::size_t i = 0; i < s.pixels.size(); i += 4) {
        unsigned c = s.pixels[i], m = s.pixels[i + 1], y = s.pixels[i + 2], k = s.pixels[i + 3];
        if (!inverted) { c = 255 - c; m = 255 - m; y = 255 - y; k = 255 - k; }
        s.pixels[i] = static_cast<std::uint8_t>(y * k / 255);
        s.pixels[i + 1] = static_cast<std::uint8_t>(m * k / 255);
        s.pixels[i + 2] = static_cast<std::uint8_t>(c * k / 255);
        s.pixels[i + 3] = 255;
      }
    }
    reducer.addRow(s.pixels.data(), s.cinfo.output_scanline == s.cinfo.output_height);
  }
  s.err.phase = Phase::Finish;
  jpeg_finish_decompress(&s.cinfo);

  auto bitmap = Bitmap::create(reducer.outputWidth(), reducer.outputHeight(), reducer.outputStride(),
                               PixelFormat::bgrx(), reducer.takePixels());
  auto image = Image::create(bitmap, scale, orientation);
  if (!image) return Error::make(kImageErrorDomain, kImageErrorCorrupt, "JPEG image could not be made");
  return image;
}

namespace {

// libjpeg allocates out with malloc and leaves freeing it to the caller, also after a failure;
// source keeps the rows alive while they are written.
struct EncodeState {
  jpeg_compress_struct cinfo{};
  ErrorManager err;
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  Bitmap::Ptr source;
  bool created = false;
  ~EncodeState() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(out);
  }
};

}  // namespace

Result<Data> encodeJPEG(const Image& image, double quality, const JPEGEncodeOptions& options) {
  // Everything that changes after setjmp lives behind this pointer, which does not.
  const auto state = std::make_unique<EncodeState>();
  EncodeState& s = *state;
  // Rows in B, G, R, X: the bitmap's own when it is laid out so, else converted once.
  s.source = image.bitmap();
  if (!graphics_detail::isNativeLayout(s.source->format())) {
    s.source = s.source->converted(PixelFormat::bgrx());
    if (!s.source) return Error::make(kImageErrorDomain, kImageErrorEncodeFailed, "image could not be converted");
  }
  s.cinfo.err = &s.err.pub;
  setUpErrors(s.err);
  if (setjmp(s.err.jump))
    return Error::make(kImageErrorDomain, kImageErrorEncodeFailed, std::string("JPEG encoding failed: ") + s.err.message);
  jpeg_create_compress(&s.cinfo);
  s.created = true;
  jpeg_mem_dest(&s.cinfo, &s.out, &s.outSize);
  s.cinfo.image_width = static_cast<JDIMENSION>(s.source->width());
  s.cinfo.image_height = static_cast<JDIMENSION>(s.source->height());
  s.cinfo.input_components = 4;
  s.cinfo.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&s.cinfo);
  jpeg_set_quality(&s.cinfo, jpegQualityFromFraction(quality), TRUE);
  const auto orientation = static_cast<unsigned>(exifOrientationOf(image.orientation()));
  const bool writeExif = options.writeOrientation && orientation != 1;
  if (writeExif) s.cinfo.write_JFIF_header = FALSE;  // EXIF files begin with their APP1 segment
  jpeg_start_compress(&s.cinfo, TRUE);
  if (writeExif) {
    // A trivially destructible buffer: libjpeg may jump out of this block.
    const std::array<std::uint8_t, 32> exif = exifSegment(orientation);
    jpeg_write_marker(&s.cinfo, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
  }
  while (s.cinfo.next_scanline < s.cinfo.image_height) {
    auto row = const_cast<JSAMPROW>(s.source->data() + s.source->bytesPerRow() * s.cinfo.next_scanline);
    jpeg_write_scanlines(&s.cinfo, &row, 1);
  }
  jpeg_finish_compress(&s.cinfo);
  return Data(s.out, s.out + s.outSize);
}

}  // namespace platform
