/*
 * Draws shapes, bitmaps and images into memory buffers with cairo. A CairoState holds the buffers,
 * the surface and the colours; drawing calls get their cairo_t from cairoContext(), which rebuilds
 * a context whose pixels were taken and takes in bytes written through data(). Formats other than
 * cairo's own are drawn in a working buffer and converted on the way in and out. Painting a bitmap
 * tries halving for large reductions, then a direct pixel copy, then cairo's sampling.
 * ImageContext adds a y-down space in points and a per-thread stack of current contexts.
 */
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "CairoGraphics.h"
#include "platform/device/Device.h"
#include "platform/graphics/BitmapContext.h"

namespace platform {

namespace graphics_detail {

// The body runs before the members are destroyed, so the pixel buffers still exist while cairo
// lets go of the surface that points into them.
CairoState::~CairoState() {
  if (cr) cairo_destroy(cr);
  if (surface) cairo_surface_destroy(surface);
}

// Both sides map x' = a·x + c·y + tx and y' = b·x + d·y + ty. Cairo names the four factors xx, yx,
// xy and yy in the order a, b, c, d, and fromCairo() relies on the same order.
cairo_matrix_t toCairo(const AffineTransform& t) {
  cairo_matrix_t m;
  cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
  return m;
}

AffineTransform fromCairo(const cairo_matrix_t& m) { return {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0}; }

bool setUpSurface(CairoState& s, int width, int height, std::size_t bytesPerRow, const PixelFormat& format) {
  // The old context and surface go before the buffers are reassigned below, because the surface
  // may point into them.
  if (s.cr) cairo_destroy(s.cr);
  if (s.surface) cairo_surface_destroy(s.surface);
  s.cr = nullptr;
  s.surface = nullptr;
  const cairo_format_t cf = format.hasAlpha() ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24;
  const std::size_t tight = static_cast<std::size_t>(width) * 4;
  // With cairo's own layout the surface draws straight into pixels. Otherwise it draws into
  // working, whose rows are packed without padding, and pixels is brought up to date when data()
  // is called.
  s.inPlace = isNativeLayout(format);
  s.pixels.assign(bytesPerRow * static_cast<std::size_t>(height), 0);
  if (s.inPlace) {
    s.surface = cairo_image_surface_create_for_data(s.pixels.data(), cf, width, height, static_cast<int>(bytesPerRow));
  } else {
    s.working.assign(tight * static_cast<std::size_t>(height), 0);
    s.surface = cairo_image_surface_create_for_data(s.working.data(), cf, width, height, static_cast<int>(tight));
  }
  if (cairo_surface_status(s.surface) != CAIRO_STATUS_SUCCESS) return false;
  s.cr = cairo_create(s.surface);
  if (cairo_status(s.cr) != CAIRO_STATUS_SUCCESS) return false;
  // A base matrix is present when ImageContext::begin() stored one. It replaces the default flip,
  // so a context rebuilt after takeBitmap() keeps its coordinate space.
  if (s.hasBase) {
    cairo_set_matrix(s.cr, &s.base);
  } else {
    // A bitmap context's own space: origin at the bottom left, y up (see BitmapContext.h).
    cairo_matrix_t flip;
    // Maps y to height − y: at height 100, y = 0 lands on the bottom edge, device row 100, and y =
    // 100 on the top.
    cairo_matrix_init(&flip, 1, 0, 0, -1, 0, height);
    cairo_set_matrix(s.cr, &flip);
  }
  cairo_set_source_rgba(s.cr, 0, 0, 0, 1);
  s.spent = false;
  s.pixelsHandedOut = false;
  return true;
}

// The way to the cairo_t for drawing code. It must be called before the drawing, since it is here
// that a spent context gets a new surface and outside writes to the pixels are taken in.
cairo_t* cairoContext(BitmapContext& context) {
  CairoState& s = context.cairoState();
  if (s.spent) setUpSurface(s, context.width(), context.height(), context.bytesPerRow(), context.format());
  if (s.pixelsHandedOut) {
    // Pixels may have been written through data(): tell cairo, and (when not in place) take them in.
    if (!s.inPlace) {
      convertToNative(s.pixels.data(), context.bytesPerRow(), context.format(), s.working.data(),
                      static_cast<std::size_t>(cairo_image_surface_get_stride(s.surface)), context.width(),
                      context.height());
    }
    cairo_surface_mark_dirty(s.surface);
    // Cleared once the writes are taken in. Whoever wants to write again after a drawing call has
    // to call data() again, or the change goes unnoticed.
    s.pixelsHandedOut = false;
  }
  return s.cr;
}

cairo_surface_t* cairoSurface(BitmapContext& context) {
  // Called for its effect: it may create the surface or refresh its content, so the surface is
  // read afterwards.
  cairoContext(context);
  return context.cairoState().surface;
}

cairo_surface_t* createSurfaceForBitmap(const Bitmap& bitmap) {
  const PixelFormat& f = bitmap.format();
  if (!isSupportedImageSize(bitmap.width(), bitmap.height())) return nullptr;
  cairo_format_t format = f.hasAlpha() ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24;
  // Cairo needs rows that are a multiple of four bytes long and takes the stride as an int. In
  // this case the surface borrows the bytes, so the bitmap must outlive it. Other bitmaps are
  // converted into a surface that owns its memory.
  if (isNativeLayout(f) && bitmap.bytesPerRow() % 4 == 0 && bitmap.bytesPerRow() <= 0x7fffffff) {
    // Cairo only reads a source surface; the bytes stay the bitmap's.
    auto* bytes = const_cast<unsigned char*>(bitmap.data());
    cairo_surface_t* s = cairo_image_surface_create_for_data(bytes, format, bitmap.width(), bitmap.height(),
                                                             static_cast<int>(bitmap.bytesPerRow()));
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) return s;
    cairo_surface_destroy(s);
    return nullptr;
  }
  cairo_surface_t* s = cairo_image_surface_create(format, bitmap.width(), bitmap.height());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  // Cairo asks for a flush before its pixels are touched directly and for a dirty mark afterwards.
  cairo_surface_flush(s);
  convertToNative(bitmap.data(), bitmap.bytesPerRow(), f, cairo_image_surface_get_data(s),
                  static_cast<std::size_t>(cairo_image_surface_get_stride(s)), bitmap.width(), bitmap.height());
  cairo_surface_mark_dirty(s);
  return s;
}

namespace {

bool nearInteger(double v) { return std::fabs(v - std::round(v)) < 1e-6; }

// A device mapping that only moves, turns by quarter turns or mirrors whole pixels: every filter
// gives the same pixels, and the nearest one is by far the fastest.
bool isPixelExact(const cairo_matrix_t& m) {
  auto unit = [](double v) { return std::fabs(v) < 1e-9 || std::fabs(std::fabs(v) - 1) < 1e-9; };
  bool axis = (std::fabs(m.xy) < 1e-9 && std::fabs(m.yx) < 1e-9 && std::fabs(std::fabs(m.xx) - 1) < 1e-9 &&
               std::fabs(std::fabs(m.yy) - 1) < 1e-9) ||
              (std::fabs(m.xx) < 1e-9 && std::fabs(m.yy) < 1e-9 && std::fabs(std::fabs(m.xy) - 1) < 1e-9 &&
               std::fabs(std::fabs(m.yx) - 1) < 1e-9);
  // The offsets must be whole as well: a shift by half a pixel would blend neighbours, and then
  // the choice of filter matters.
  return axis && unit(m.xx) && nearInteger(m.x0) && nearInteger(m.y0);
}

cairo_filter_t filterFor(InterpolationQuality q) {
  switch (q) {
    case InterpolationQuality::None: return CAIRO_FILTER_NEAREST;
    case InterpolationQuality::Low: return CAIRO_FILTER_FAST;
    case InterpolationQuality::High: return CAIRO_FILTER_BEST;
    // Default lands here, as does any other value not listed above.
    default: return CAIRO_FILTER_GOOD;
  }
}

// Whole-pixel moves (quarter turns, mirrors, shifts) at full alpha, straight into an image surface
// without a clip, are done here: pixman has no fast path for them and takes ten times as long.
// Returns false (nothing drawn) when the case is not one of these.
bool paintExactly(cairo_t* cr, const Bitmap& bitmap, const cairo_matrix_t& device, double alpha, cairo_operator_t op) {
  // Translucent drawing and foreign layouts are left to cairo. The loops below read the source as
  // packed four-byte pixels in native order.
  if (alpha < 1 || !isNativeLayout(bitmap.format()) || bitmap.bytesPerRow() % 4 != 0) return false;
  if (op != CAIRO_OPERATOR_SOURCE && op != CAIRO_OPERATOR_OVER) return false;
  cairo_surface_t* target = cairo_get_target(cr);
  // Inside a pushed group, drawing goes to a temporary surface, and writing to the target would
  // bypass it.
  if (cairo_get_group_target(cr) != target || cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE) return false;
  const cairo_format_t format = cairo_image_surface_get_format(target);
  if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return false;
  double ox = 0, oy = 0;
  cairo_surface_get_device_offset(target, &ox, &oy);
  // With a device offset, device coordinates and pixel indices no longer agree.
  if (ox != 0 || oy != 0) return false;
  const int tw = cairo_image_surface_get_width(target), th = cairo_image_surface_get_height(target);

  // The clip must be absent or one device rectangle.
  int cx0 = 0, cy0 = 0, cx1 = tw, cy1 = th;
  // The clip list comes back in user space. Under the identity matrix that is device space, and
  // the restore puts the caller's matrix back.
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_rectangle_list_t* clips = cairo_copy_clip_rectangle_list(cr);
  cairo_restore(cr);
  // A clip that is not made of rectangles reports an error status here, and several rectangles are
  // refused too.
  bool representable = clips->status == CAIRO_STATUS_SUCCESS && clips->num_rectangles <= 1;
  if (representable && clips->num_rectangles == 1) {
    const cairo_rectangle_t& c = clips->rectangles[0];
    // An edge between two pixels needs partial coverage, which the copy loops cannot give.
    representable = nearInteger(c.x) && nearInteger(c.y) && nearInteger(c.width) && nearInteger(c.height);
    cx0 = std::max(0, static_cast<int>(std::lround(c.x)));
    cy0 = std::max(0, static_cast<int>(std::lround(c.y)));
    cx1 = std::min(tw, static_cast<int>(std::lround(c.x + c.width)));
    cy1 = std::min(th, static_cast<int>(std::lround(c.y + c.height)));
  } else if (representable && clips->num_rectangles == 0) {
    cx1 = cx0;  // everything clipped away
  }
  cairo_rectangle_list_destroy(clips);
  if (!representable) return false;

  // Device pixel (x, y) centre ↔ source pixel: (u, v) = inverse(device) · (x + ½, y + ½).
  const int w = bitmap.width(), h = bitmap.height();
  // isPixelExact() has let through factors within 1e-9 of 0 or ±1, so rounding yields exactly
  // those.
  const int a = static_cast<int>(std::lround(device.xx)), b = static_cast<int>(std::lround(device.yx));
  const int c = static_cast<int>(std::lround(device.xy)), d = static_cast<int>(std::lround(device.yy));
  const long tx = std::lround(device.x0), ty = std::lround(device.y0);
  // The source rectangle's corners in device space give the destination box.
  long xs[4], ys[4];
  const long cu[4] = {0, w, 0, w}, cv[4] = {0, 0, h, h};
  // Taking the smallest and largest corner handles mirrors and turns alike. A 4 × 2 source with a
  // = 0, b = 1, c = −1, d = 0 and an x shift of 2 covers x from 0 to 2 and y from 0 to 4.
  for (int i = 0; i < 4; ++i) {
    xs[i] = a * cu[i] + c * cv[i] + tx;
    ys[i] = b * cu[i] + d * cv[i] + ty;
  }
  long x0 = std::max<long>(cx0, *std::min_element(xs, xs + 4)), x1 = std::min<long>(cx1, *std::max_element(xs, xs + 4));
  long y0 = std::max<long>(cy0, *std::min_element(ys, ys + 4)), y1 = std::min<long>(cy1, *std::max_element(ys, ys + 4));
  // Nothing is visible, which counts as done: false would send the caller on to the slower path.
  if (x0 >= x1 || y0 >= y1) return true;

  // Inverse of an orthogonal ±1 matrix is its transpose (determinant ±1).
  const int det = a * d - b * c;
  const int ia = d * det, ib = -b * det, ic = -c * det, id = a * det;
  auto sourceOf = [&](long x, long y, long& u, long& v) {
    // Pixel centres: work in doubled coordinates so the halves stay whole.
    long px = 2 * (x - tx) + 1, py = 2 * (y - ty) + 1;
    // For a mirror with a = −1 and tx = 4, x = 0 gives px = −7, so u = (7 − 1) / 2 = 3, the last
    // of four columns. Within the destination box the value before halving is even and not
    // negative, so the division is exact.
    u = (ia * px + ic * py - 1) / 2;
    v = (ib * px + id * py - 1) / 2;
  };
  const bool opaqueSource = bitmap.alphaInfo() == AlphaInfo::NoneSkipFirst;
  // An opaque source covers what lies below, so OVER gives the same result as SOURCE and needs no
  // blending.
  const bool copy = op == CAIRO_OPERATOR_SOURCE || opaqueSource;
  const bool rgbTarget = format == CAIRO_FORMAT_RGB24;

  // Finish cairo's pending drawing before writing to its pixels behind its back.
  cairo_surface_flush(target);
  unsigned char* base = cairo_image_surface_get_data(target);
  const std::size_t stride = static_cast<std::size_t>(cairo_image_surface_get_stride(target));
  const std::uint8_t* src = bitmap.data();
  const std::size_t sstride = bitmap.bytesPerRow();
  // Byte steps through the source along a destination row and down a destination column.
  const long step = ia * 4 + ib * static_cast<long>(sstride);
  // For a quarter turn with a = 0, b = 1, c = −1, d = 0, moving right on the target goes back one
  // source row, and moving down goes on by one source pixel.
  const long rowStep = ic * 4 + id * static_cast<long>(sstride);
  constexpr long kTile = 64;  // tiles keep the column-wise reads of a quarter turn in cache
  for (long ty0 = y0; ty0 < y1; ty0 += kTile) {
    const long ty1 = std::min(y1, ty0 + kTile);
    for (long tx0 = x0; tx0 < x1; tx0 += kTile) {
      const long tx1 = std::min(x1, tx0 + kTile), n = tx1 - tx0;
      long u0, v0;
      // Each tile finds its own first source pixel; from there the two byte steps reach the rest,
      // and they may be negative.
      sourceOf(tx0, ty0, u0, v0);
      const std::uint8_t* first = src + static_cast<std::size_t>(v0) * sstride + static_cast<std::size_t>(u0) * 4;
      for (long y = ty0; y < ty1; ++y) {
        auto* out = reinterpret_cast<std::uint32_t*>(base + stride * static_cast<std::size_t>(y)) + tx0;
        const std::uint8_t* sp = first + (y - ty0) * rowStep;
        if (copy && opaqueSource) {
          for (long i = 0; i < n; ++i, sp += step) {
            std::uint32_t p;
            std::memcpy(&p, sp, 4);
            // The unused byte of the source may hold anything. It is forced to 255 so that a
            // target with alpha becomes opaque.
            out[i] = p | 0xff000000u;
          }
        } else if (copy) {
          for (long i = 0; i < n; ++i, sp += step) std::memcpy(out + i, sp, 4);
        } else {
          for (long i = 0; i < n; ++i, sp += step) {
            std::uint32_t p;
            std::memcpy(&p, sp, 4);
            const std::uint32_t sa = p >> 24;
            if (sa == 255) {
              out[i] = p;
            } else if (sa != 0) {
              // Premultiplied OVER: source plus target times (255 − source alpha) / 255. The
              // unused byte of an RGB24 target counts as full alpha.
              const std::uint32_t q = rgbTarget ? (out[i] | 0xff000000u) : out[i], k = 255 - sa;
              std::uint32_t r = 0;
              for (int shift = 0; shift < 32; shift += 8) {
                // Divides by 255 with rounding and without a division: 200 · 127 + 128 = 25528,
                // plus 25528 >> 8 = 99 makes 25627, and >> 8 gives 100, where the exact value is
                // 99.6. A byte cannot overflow into the next as long as the source is
                // premultiplied, with no colour above its alpha.
                std::uint32_t t = ((q >> shift) & 0xff) * k + 128;
                r |= (((p >> shift) & 0xff) + ((t + (t >> 8)) >> 8)) << shift;
              }
              out[i] = r;
            }
          }
        }
      }
    }
  }
  // Tells cairo which part of its surface was changed from outside.
  cairo_surface_mark_dirty_rectangle(target, static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                                     static_cast<int>(y1 - y0));
  return true;
}

// Half the size by averaging 2 × 2 blocks (an odd last row or column averages what it has).
// Premultiplied values average correctly; the unused byte of opaque layouts becomes 255.
Bitmap::Ptr halved(const Bitmap& b) {
  const int w = b.width(), h = b.height();
  // Rounded up, so an odd last column keeps a pixel of its own: width 5 gives 3, and the third
  // averages column 4 with itself.
  const int hw = (w + 1) / 2, hh = (h + 1) / 2;
  const bool opaque = !b.hasAlpha();
  Data out(std::size_t(hw) * hh * 4);
  for (int y = 0; y < hh; ++y) {
    const std::uint8_t* r0 = b.data() + b.bytesPerRow() * std::size_t(2 * y);
    const std::uint8_t* r1 = 2 * y + 1 < h ? r0 + b.bytesPerRow() : r0;
    std::uint8_t* o = out.data() + std::size_t(y) * hw * 4;
    for (int x = 0; x < hw; ++x, o += 4) {
      const std::size_t a = std::size_t(2 * x) * 4, c = 2 * x + 1 < w ? a + 4 : a;
      // Adding 2 before the shift rounds to nearest: 10, 11, 11 and 11 sum to 43, and 45 >> 2 is
      // 11.
      for (int k = 0; k < 4; ++k) o[k] = static_cast<std::uint8_t>((r0[a + k] + r0[c + k] + r1[a + k] + r1[c + k] + 2) >> 2);
      if (opaque) o[3] = 255;
    }
  }
  return Bitmap::create(hw, hh, std::size_t(hw) * 4, b.format(), std::move(out));
}

}  // namespace

namespace {

void paintBitmapImpl(cairo_t* cr, const Bitmap& bitmap, const AffineTransform& toUser, InterpolationQuality quality,
                     double alpha, cairo_operator_t op, bool prefiltered) {
  // Large reductions: halve by block averages first (a mipmap level), then sample the last step of
  // less than a half bilinearly. Several times faster than pixman's convolution over the full
  // picture, with the same area averaging.
  if (quality != InterpolationQuality::None && quality != InterpolationQuality::Low && isNativeLayout(bitmap.format()) &&
      std::fabs(toUser.b) < 1e-12 && std::fabs(toUser.c) < 1e-12) {
    cairo_matrix_t ctm;
    cairo_get_matrix(cr, &ctm);
    cairo_matrix_t m = toCairo(toUser);
    cairo_matrix_t device;
    cairo_matrix_multiply(&device, &m, &ctm);
    // Lengths of the bitmap's unit steps in device pixels, with the context's current matrix
    // included. A value of 0.5 means two source pixels per device pixel.
    const double sx = std::hypot(device.xx, device.yx), sy = std::hypot(device.xy, device.yy);
    // Both directions must shrink by half or more, since halving reduces both. At a scale of 0.15
    // the recursion passes 0.3 and 0.6 and stops there.
    if (sx <= 0.5 && sy <= 0.5 && bitmap.width() > 1 && bitmap.height() > 1) {
      if (auto half = halved(bitmap)) {
        // Stretches the half back over the full picture, so the same rectangle is covered. For
        // width 5 halved to 3 the factor is 5 / 3, not 2.
        AffineTransform grow{double(bitmap.width()) / half->width(), 0, 0, double(bitmap.height()) / half->height(), 0, 0};
        paintBitmapImpl(cr, *half, grow.concat(toUser), quality, alpha, op, true);
        return;
      }
    }
  }
  cairo_surface_t* source = createSurfaceForBitmap(bitmap);
  if (!source) return;
  cairo_save(cr);
  cairo_matrix_t m = toCairo(toUser);
  // A degenerate mapping (a rectangle of no area) draws nothing.
  if (std::fabs(m.xx * m.yy - m.xy * m.yx) < 1e-12) {
    cairo_restore(cr);
    cairo_surface_destroy(source);
    return;
  }
  // The mapping can be inverted here. A singular one would put the context in an error state,
  // which cairo does not leave again.
  cairo_transform(cr, &m);
  cairo_matrix_t device;
  cairo_get_matrix(cr, &device);
  const bool exact = isPixelExact(device);
  // False means that nothing was drawn, and the general path below takes over.
  if (exact && paintExactly(cr, bitmap, device, alpha, op)) {
    cairo_restore(cr);
    cairo_surface_destroy(source);
    return;
  }
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(source);
  // Repeats the border pixels outwards, so that the filter does not mix transparency into the
  // picture's edges.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  // After halving, less than one further halving remains, for which bilinear sampling is enough.
  cairo_pattern_set_filter(pattern, exact ? CAIRO_FILTER_NEAREST : prefiltered ? CAIRO_FILTER_BILINEAR : filterFor(quality));
  cairo_set_source(cr, pattern);
  cairo_set_operator(cr, op);
  cairo_new_path(cr);
  cairo_rectangle(cr, 0, 0, bitmap.width(), bitmap.height());
  if (alpha >= 1) {
    cairo_fill(cr);
  } else {
    // Cairo has no fill with an extra alpha, so the rectangle becomes a clip and the whole clip is
    // painted. The restore below removes the clip again.
    cairo_clip(cr);
    cairo_paint_with_alpha(cr, alpha < 0 ? 0 : alpha);
  }
  cairo_pattern_destroy(pattern);
  cairo_restore(cr);
  cairo_surface_destroy(source);
}

}  // namespace

void paintBitmap(cairo_t* cr, const Bitmap& bitmap, const AffineTransform& toUser, InterpolationQuality quality,
                 double alpha, cairo_operator_t op) {
  paintBitmapImpl(cr, bitmap, toUser, quality, alpha, op, false);
}

}  // namespace graphics_detail

using graphics_detail::cairoContext;

namespace {

// Modes without a case here are drawn as ordinary source-over.
cairo_operator_t toCairo(BlendMode mode) {
  switch (mode) {
    case BlendMode::Copy: return CAIRO_OPERATOR_SOURCE;
    case BlendMode::Clear: return CAIRO_OPERATOR_CLEAR;
    case BlendMode::Multiply: return CAIRO_OPERATOR_MULTIPLY;
    case BlendMode::SourceIn: return CAIRO_OPERATOR_IN;
    case BlendMode::DestinationOut: return CAIRO_OPERATOR_DEST_OUT;
    default: return CAIRO_OPERATOR_OVER;
  }
}

// Contexts cairo can draw: 32-bit RGB with premultiplied or skipped alpha.
bool drawableLayout(const PixelFormat& f) {
  if (f.bitsPerComponent != 8 || f.bitsPerPixel != 32 || f.colorSpace != ColorSpace::DeviceRGB) return false;
  switch (f.alphaInfo) {
    case AlphaInfo::PremultipliedFirst:
    case AlphaInfo::PremultipliedLast:
    case AlphaInfo::NoneSkipFirst:
    case AlphaInfo::NoneSkipLast:
      return true;
    default:
      return false;
  }
}

// Holds plain pointers and does not own the contexts: one that is pushed must be popped before it
// is destroyed. The stack is per thread, so an ImageContext has to end on the thread that began
// it.
thread_local std::vector<BitmapContext*> t_contextStack;

}  // namespace

// Creates no surface yet. create() does that through setUp(), where a failure can be reported as a
// null pointer.
BitmapContext::BitmapContext(int width, int height, std::size_t bytesPerRow, PixelFormat format)
    : m_width(width), m_height(height), m_bytesPerRow(bytesPerRow), m_format(format),
      m_state(std::make_unique<graphics_detail::CairoState>()) {}

// Defined here because unique_ptr needs the complete CairoState to delete it.
BitmapContext::~BitmapContext() = default;

// Pixels are fixed at 32 bits, so the other overload accepts 8 bits per component and refuses the
// rest.
BitmapContext::Ptr BitmapContext::create(int width, int height, int bitsPerComponent, std::size_t bytesPerRow,
                                         ColorSpace colorSpace, AlphaInfo alphaInfo, ByteOrder byteOrder) {
  PixelFormat f{bitsPerComponent, 32, colorSpace, alphaInfo, byteOrder};
  return create(width, height, bytesPerRow, f);
}

BitmapContext::Ptr BitmapContext::create(int width, int height, std::size_t bytesPerRow, PixelFormat format) {
  if (!isSupportedImageSize(width, height) || !drawableLayout(format)) return nullptr;
  const std::size_t tight = static_cast<std::size_t>(width) * 4;
  // Zero asks for rows without padding. For width 10 that is 40 bytes; 44 would be accepted as
  // well, 42 not, since cairo wants multiples of four.
  if (bytesPerRow == 0) bytesPerRow = tight;
  if (bytesPerRow < tight || bytesPerRow % 4 != 0 || bytesPerRow > 0x7fffffff) return nullptr;
  Ptr ctx(new BitmapContext(width, height, bytesPerRow, format));
  if (!ctx->setUp()) return nullptr;
  return ctx;
}

bool BitmapContext::setUp() {
  return graphics_detail::setUpSurface(*m_state, m_width, m_height, m_bytesPerRow, m_format);
}

// Must match the row length that setUpSurface() gives the working buffer.
std::size_t BitmapContext::tightStride() const { return static_cast<std::size_t>(m_width) * 4; }

std::uint8_t* BitmapContext::data() {
  auto& s = *m_state;
  // Takes in earlier outside writes first. Without this, the conversion below would overwrite them
  // with the older working buffer.
  cairoContext(*this);
  cairo_surface_flush(s.surface);
  if (!s.inPlace)
    graphics_detail::convertFromNative(s.working.data(), tightStride(), s.pixels.data(), m_bytesPerRow, m_format,
                                       m_width, m_height);
  // The caller may write through the pointer, so the next cairoContext() call treats the pixels as
  // changed. The pointer holds until takeBitmap() gives the buffer away.
  s.pixelsHandedOut = true;
  return s.pixels.data();
}

void BitmapContext::saveGState() {
  // Cairo keeps one source for fills and strokes and knows nothing of these four values, so they
  // have a stack of their own. It has to move in step with cairo's.
  m_state->stack.push_back({m_state->fill, m_state->stroke, m_state->alpha, m_state->quality});
  cairo_save(cairoContext(*this));
}

void BitmapContext::restoreGState() {
  if (m_state->stack.empty()) return;  // an unbalanced restore is ignored: cairo would fail the context for good
  // A reference into the stack, so the values are copied out before the pop.
  const auto& saved = m_state->stack.back();
  m_state->fill = saved.fill;
  m_state->stroke = saved.stroke;
  m_state->alpha = saved.alpha;
  m_state->quality = saved.quality;
  m_state->stack.pop_back();
  cairo_restore(cairoContext(*this));
}

void BitmapContext::translateCTM(double tx, double ty) { cairo_translate(cairoContext(*this), tx, ty); }
void BitmapContext::scaleCTM(double sx, double sy) {
  // Cairo would put the context in an error state for good on a singular matrix; the step is skipped
  // instead, so that the context stays usable.
  if (sx == 0 || sy == 0 || !std::isfinite(sx) || !std::isfinite(sy)) return;
  cairo_scale(cairoContext(*this), sx, sy);
}
void BitmapContext::rotateCTM(double radians) {
  if (std::isfinite(radians)) cairo_rotate(cairoContext(*this), radians);
}
void BitmapContext::concatCTM(const AffineTransform& t) {
  // A matrix that cannot be inverted is skipped for the same reason as in scaleCTM().
  if (std::fabs(t.a * t.d - t.b * t.c) < 1e-12) return;
  cairo_matrix_t m = graphics_detail::toCairo(t);
  cairo_transform(cairoContext(*this), &m);
}

AffineTransform BitmapContext::ctm() const {
  cairo_matrix_t m;
  // A spent context has no cairo_t to ask. The answer is the matrix that setUpSurface() will
  // install on the next drawing call.
  if (m_state->spent) {
    if (m_state->hasBase) m = m_state->base;
    else cairo_matrix_init(&m, 1, 0, 0, -1, 0, m_height);
  } else {
    cairo_get_matrix(m_state->cr, &m);
  }
  // Back from cairo's y-down device space to the y-up pixel space.
  AffineTransform userToCairo = graphics_detail::fromCairo(m);
  // The second flip undoes the one from setup: y becomes height − y and then y again, so a fresh
  // BitmapContext reports the identity.
  return userToCairo.concat(AffineTransform{1, 0, 0, -1, 0, static_cast<double>(m_height)});
}

void BitmapContext::setFillColor(const Color& c) { m_state->fill = c; }
void BitmapContext::setStrokeColor(const Color& c) { m_state->stroke = c; }
// Width, cap, join, dash, blend mode and antialiasing live in cairo's own state: cairo_save()
// covers them, and a context rebuilt after takeBitmap() starts with cairo's defaults.
void BitmapContext::setLineWidth(double w) { cairo_set_line_width(cairoContext(*this), w); }
void BitmapContext::setLineCap(LineCap cap) {
  cairo_set_line_cap(cairoContext(*this), cap == LineCap::Round    ? CAIRO_LINE_CAP_ROUND
                                          : cap == LineCap::Square ? CAIRO_LINE_CAP_SQUARE
                                                                   : CAIRO_LINE_CAP_BUTT);
}
void BitmapContext::setLineJoin(LineJoin join) {
  cairo_set_line_join(cairoContext(*this), join == LineJoin::Round   ? CAIRO_LINE_JOIN_ROUND
                                           : join == LineJoin::Bevel ? CAIRO_LINE_JOIN_BEVEL
                                                                     : CAIRO_LINE_JOIN_MITER);
}
void BitmapContext::setLineDash(const std::vector<double>& lengths, double phase) {
  // An empty list turns dashing off.
  cairo_set_dash(cairoContext(*this), lengths.data(), static_cast<int>(lengths.size()), phase);
}
// Kept apart from the colours and multiplied in when something is drawn, so it also applies to
// colours set earlier.
void BitmapContext::setAlpha(double alpha) { m_state->alpha = std::clamp(alpha, 0.0, 1.0); }
void BitmapContext::setBlendMode(BlendMode mode) { cairo_set_operator(cairoContext(*this), toCairo(mode)); }
void BitmapContext::setInterpolationQuality(InterpolationQuality q) { m_state->quality = q; }
void BitmapContext::setShouldAntialias(bool aa) {
  cairo_set_antialias(cairoContext(*this), aa ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
}

namespace {
// Called right before each fill or stroke, because the source in cairo may be left over from the
// other kind of drawing.
void setSource(cairo_t* cr, const Color& c, double alpha) {
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * alpha);
}
}  // namespace

void BitmapContext::fillRect(const Rect& r) {
  cairo_t* cr = cairoContext(*this);
  // Drops a path that is still being built; otherwise it would be filled along with the rectangle.
  cairo_new_path(cr);
  cairo_rectangle(cr, r.origin.x, r.origin.y, r.size.width, r.size.height);
  setSource(cr, m_state->fill, m_state->alpha);
  cairo_fill(cr);
}

void BitmapContext::strokeRect(const Rect& r) {
  cairo_t* cr = cairoContext(*this);
  cairo_new_path(cr);
  cairo_rectangle(cr, r.origin.x, r.origin.y, r.size.width, r.size.height);
  setSource(cr, m_state->stroke, m_state->alpha);
  cairo_stroke(cr);
}

void BitmapContext::clearRect(const Rect& r) {
  cairo_t* cr = cairoContext(*this);
  // Confines the CLEAR operator to this call. Cairo's save is used directly, as the colours and
  // alpha on our own stack do not change.
  cairo_save(cr);
  cairo_new_path(cr);
  cairo_rectangle(cr, r.origin.x, r.origin.y, r.size.width, r.size.height);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_fill(cr);
  cairo_restore(cr);
}

void BitmapContext::clipToRect(const Rect& r) {
  cairo_t* cr = cairoContext(*this);
  cairo_new_path(cr);
  cairo_rectangle(cr, r.origin.x, r.origin.y, r.size.width, r.size.height);
  // Narrows the clip that is already set. It gets wider again through restoreGState().
  cairo_clip(cr);
}

void BitmapContext::beginPath() { cairo_new_path(cairoContext(*this)); }
void BitmapContext::moveToPoint(double x, double y) { cairo_move_to(cairoContext(*this), x, y); }
void BitmapContext::addLineToPoint(double x, double y) {
  cairo_t* cr = cairoContext(*this);
  // Without a current point there is nothing to draw from, so the first call just sets the start.
  if (!cairo_has_current_point(cr)) cairo_move_to(cr, x, y);
  else cairo_line_to(cr, x, y);
}
void BitmapContext::addRect(const Rect& r) {
  cairo_rectangle(cairoContext(*this), r.origin.x, r.origin.y, r.size.width, r.size.height);
}
void BitmapContext::addRoundedRect(const Rect& r, double radius) {
  cairo_t* cr = cairoContext(*this);
  double x = r.minX(), y = r.minY(), w = r.width(), h = r.height();
  // Limited to half the shorter side, where the corner arcs meet: a 10 × 4 rectangle with radius 5
  // gets 2. A negative radius becomes 0 and gives a plain rectangle.
  double rad = std::max(0.0, std::min({radius, w / 2, h / 2}));
  if (rad <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  // Keeps cairo from joining the previous point to the first arc with a line. Between the arcs
  // those joining lines are wanted: they form the straight sides.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - rad, y + rad, rad, -M_PI / 2, 0);
  cairo_arc(cr, x + w - rad, y + h - rad, rad, 0, M_PI / 2);
  cairo_arc(cr, x + rad, y + h - rad, rad, M_PI / 2, M_PI);
  cairo_arc(cr, x + rad, y + rad, rad, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}
void BitmapContext::addEllipseInRect(const Rect& r) {
  cairo_t* cr = cairoContext(*this);
  // An empty side would make the scale below singular and ruin the context.
  if (r.width() <= 0 || r.height() <= 0) return;
  cairo_save(cr);
  cairo_translate(cr, r.midX(), r.midY());
  cairo_scale(cr, r.width() / 2, r.height() / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_close_path(cr);
  // Cairo stores path points already transformed, so the ellipse keeps its shape, while a later
  // stroke has an even width because the scale is gone.
  cairo_restore(cr);
}
void BitmapContext::addArc(double x, double y, double radius, double start, double end, bool clockwise) {
  // "Clockwise" is meant in the context's y-up sense, which is cairo's negative direction in the same space.
  cairo_t* cr = cairoContext(*this);
  if (clockwise) cairo_arc_negative(cr, x, y, radius, start, end);
  else cairo_arc(cr, x, y, radius, start, end);
}
void BitmapContext::closePath() { cairo_close_path(cairoContext(*this)); }
void BitmapContext::fillPath() {
  cairo_t* cr = cairoContext(*this);
  setSource(cr, m_state->fill, m_state->alpha);
  // Filling uses up the path; the next shape starts from an empty one.
  cairo_fill(cr);
}
void BitmapContext::strokePath() {
  cairo_t* cr = cairoContext(*this);
  setSource(cr, m_state->stroke, m_state->alpha);
  cairo_stroke(cr);
}
void BitmapContext::clip() { cairo_clip(cairoContext(*this)); }

void BitmapContext::drawBitmap(const Rect& rect, const Bitmap& bitmap) {
  cairo_t* cr = cairoContext(*this);
  const double w = bitmap.width(), h = bitmap.height();
  // Stored row 0 at the rectangle's top in y-up space: (u, v) → (x + u·rw/w, y + rh − v·rh/h).
  AffineTransform toUser{rect.size.width / w, 0, 0, -rect.size.height / h, rect.origin.x, rect.origin.y + rect.size.height};
  // Draws with the blend mode set on the context, whereas drawImageInRect() is given its own.
  cairo_operator_t op = cairo_get_operator(cr);
  graphics_detail::paintBitmap(cr, bitmap, toUser, m_state->quality, m_state->alpha, op);
}

void BitmapContext::drawImageInRect(const Image& image, const Rect& rect, BlendMode mode, double alpha) {
  cairo_t* cr = cairoContext(*this);
  const Bitmap& bitmap = *image.bitmap();
  // Bitmap pixels → upright pixels → the rectangle (y down).
  double dw = bitmap.width(), dh = bitmap.height();
  // A quarter-turned image is upright with its sides exchanged: a 400 × 300 bitmap fills the
  // rectangle as 300 × 400.
  if (orientationSwapsSides(image.orientation())) std::swap(dw, dh);
  AffineTransform toRect{rect.size.width / dw, 0, 0, rect.size.height / dh, rect.origin.x, rect.origin.y};
  // The orientation is applied first, then the scaling into the rectangle. Row 0 of the upright
  // picture lands at the rectangle's origin, its top in a y-down space such as ImageContext's.
  AffineTransform toUser = image.orientationTransform().concat(toRect);
  graphics_detail::paintBitmap(cr, bitmap, toUser, m_state->quality, m_state->alpha * alpha, toCairo(mode));
}

// Copies the pixels, so later drawing does not change the bitmap. takeBitmap() saves the copy by
// giving up the buffer.
Bitmap::Ptr BitmapContext::makeBitmap() {
  std::uint8_t* p = data();
  return Bitmap::copy(m_width, m_height, m_bytesPerRow, m_format, p, m_bytesPerRow * static_cast<std::size_t>(m_height));
}

Image::Ptr BitmapContext::makeImage(double scale, ImageOrientation orientation) {
  return Image::create(makeBitmap(), scale, orientation);
}

Bitmap::Ptr BitmapContext::takeBitmap() {
  auto& s = *m_state;
  // Brings pixels up to date before the surface goes. On a context that is already spent it sets
  // up a blank one first, so a second take returns an empty picture.
  data();
  // Cairo must be done with the buffer before it is moved out below, since an in-place surface
  // points into it.
  cairo_destroy(s.cr);
  cairo_surface_destroy(s.surface);
  s.cr = nullptr;
  s.surface = nullptr;
  s.spent = true;
  s.working = Data();
  // The saved cairo states went with the cairo_t, so our stack is emptied too and a later
  // unmatched restore is ignored.
  s.stack.clear();
  s.fill = s.stroke = Color::black();
  s.alpha = 1;
  s.quality = InterpolationQuality::Default;
  return Bitmap::create(m_width, m_height, m_bytesPerRow, m_format, std::move(s.pixels));
}

Image::Ptr BitmapContext::takeImage(double scale, ImageOrientation orientation) {
  return Image::create(takeBitmap(), scale, orientation);
}

// ---------------------------------------------------------------------------------------------
// ImageContext

ImageContext::ImageContext(BitmapContext::Ptr context, Size size, double scale, bool opaque)
    : m_context(std::move(context)), m_size(size), m_scale(scale), m_opaque(opaque) {}

std::unique_ptr<ImageContext> ImageContext::begin(Size size, bool opaque, double scale) {
  // Written as a negation so that NaN is caught together with zero and negative values.
  if (!(scale > 0) || !std::isfinite(scale)) scale = device::mainScreenScale();
  if (!(scale > 0)) scale = 1;
  if (!(size.width > 0) || !(size.height > 0) || !std::isfinite(size.width) || !std::isfinite(size.height))
    return nullptr;
  // Whole pixels, rounded up; a side that is a whole number up to rounding noise stays as it is.
  double pw = std::ceil(size.width * scale - 1e-6), ph = std::ceil(size.height * scale - 1e-6);
  // Limited to 1e9 before the cast, because converting a double that is too large for the integer
  // type is undefined.
  if (!isSupportedImageSize(static_cast<std::int64_t>(std::min(pw, 1e9)), static_cast<std::int64_t>(std::min(ph, 1e9))))
    return nullptr;
  auto ctx = BitmapContext::create(static_cast<int>(pw), static_cast<int>(ph), 0,
                                   opaque ? PixelFormat::bgrx() : PixelFormat::bgraPremultiplied());
  if (!ctx) return nullptr;
  // Top-left origin, y down, in points.
  ctx->translateCTM(0, ph);
  // The setup maps y to ph − y; the shift by ph makes that −y, and this mirror makes it y. Row 0
  // is then at the top, and the scale turns points into pixels.
  ctx->scaleCTM(1, -1);
  ctx->scaleCTM(scale, scale);
  auto& state = ctx->cairoState();
  // Remembered so that a context rebuilt after takeImage() returns to this space and not to the
  // y-up default.
  cairo_get_matrix(state.cr, &state.base);
  state.hasBase = true;
  std::unique_ptr<ImageContext> ic(new ImageContext(ctx, size, scale, opaque));
  pushContext(ctx.get());
  return ic;
}

ImageContext::~ImageContext() {
  // Pop this context wherever it is on the stack (an inner push left over is dropped with it).
  for (auto it = t_contextStack.rbegin(); it != t_contextStack.rend(); ++it) {
    if (*it == m_context.get()) {
      // base() of the next reverse iterator points at the element itself, so it and what lies
      // above it go. The erase invalidates the iterators, hence the break.
      t_contextStack.erase(std::next(it).base(), t_contextStack.end());
      break;
    }
  }
}

Image::Ptr ImageContext::image() { return m_context->makeImage(m_scale, ImageOrientation::Up); }
Image::Ptr ImageContext::takeImage() { return m_context->takeImage(m_scale, ImageOrientation::Up); }

BitmapContext* ImageContext::current() { return t_contextStack.empty() ? nullptr : t_contextStack.back(); }
void ImageContext::pushContext(BitmapContext* context) {
  if (context) t_contextStack.push_back(context);
}
void ImageContext::popContext() {
  // A pop on an empty stack does nothing.
  if (!t_contextStack.empty()) t_contextStack.pop_back();
}

}  // namespace platform
