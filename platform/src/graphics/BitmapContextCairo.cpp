#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "CairoGraphics.h"
#include "platform/device/Device.h"
#include "platform/graphics/BitmapContext.h"

namespace platform {

namespace graphics_detail {

CairoState::~CairoState() {
  if (cr) cairo_destroy(cr);
  if (surface) cairo_surface_destroy(surface);
}

cairo_matrix_t toCairo(const AffineTransform& t) {
  cairo_matrix_t m;
  cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
  return m;
}

AffineTransform fromCairo(const cairo_matrix_t& m) { return {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0}; }

cairo_t* cairoContext(BitmapContext& context) {
  CairoState& s = context.cairoState();
  if (s.pixelsHandedOut) {
    // Pixels may have been written through data(): tell cairo, and (when not in place) take them in.
    if (!s.inPlace) {
      convertToNative(s.pixels.data(), context.bytesPerRow(), context.format(), s.working.data(),
                      static_cast<std::size_t>(cairo_image_surface_get_stride(s.surface)), context.width(),
                      context.height());
    }
    cairo_surface_mark_dirty(s.surface);
    s.pixelsHandedOut = false;
  }
  return s.cr;
}

cairo_surface_t* cairoSurface(BitmapContext& context) {
  cairoContext(context);
  return context.cairoState().surface;
}

cairo_surface_t* createSurfaceForBitmap(const Bitmap& bitmap) {
  const PixelFormat& f = bitmap.format();
  if (!isSupportedImageSize(bitmap.width(), bitmap.height())) return nullptr;
  cairo_format_t format = f.hasAlpha() ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24;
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
  return axis && unit(m.xx) && nearInteger(m.x0) && nearInteger(m.y0);
}

cairo_filter_t filterFor(InterpolationQuality q) {
  switch (q) {
    case InterpolationQuality::None: return CAIRO_FILTER_NEAREST;
    case InterpolationQuality::Low: return CAIRO_FILTER_FAST;
    case InterpolationQuality::High: return CAIRO_FILTER_BEST;
    default: return CAIRO_FILTER_GOOD;
  }
}

}  // namespace

void paintBitmap(cairo_t* cr, const Bitmap& bitmap, const AffineTransform& toUser, InterpolationQuality quality,
                 double alpha, cairo_operator_t op) {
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
  cairo_transform(cr, &m);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(source);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_matrix_t device;
  cairo_get_matrix(cr, &device);
  cairo_pattern_set_filter(pattern, isPixelExact(device) ? CAIRO_FILTER_NEAREST : filterFor(quality));
  cairo_set_source(cr, pattern);
  cairo_set_operator(cr, op);
  cairo_new_path(cr);
  cairo_rectangle(cr, 0, 0, bitmap.width(), bitmap.height());
  if (alpha >= 1) {
    cairo_fill(cr);
  } else {
    cairo_clip(cr);
    cairo_paint_with_alpha(cr, alpha < 0 ? 0 : alpha);
  }
  cairo_pattern_destroy(pattern);
  cairo_restore(cr);
  cairo_surface_destroy(source);
}

}  // namespace graphics_detail

using graphics_detail::cairoContext;

namespace {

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

thread_local std::vector<BitmapContext*> t_contextStack;

}  // namespace

BitmapContext::BitmapContext(int width, int height, std::size_t bytesPerRow, PixelFormat format)
    : m_width(width), m_height(height), m_bytesPerRow(bytesPerRow), m_format(format),
      m_state(std::make_unique<graphics_detail::CairoState>()) {}

BitmapContext::~BitmapContext() = default;

BitmapContext::Ptr BitmapContext::create(int width, int height, int bitsPerComponent, std::size_t bytesPerRow,
                                         ColorSpace colorSpace, AlphaInfo alphaInfo, ByteOrder byteOrder) {
  PixelFormat f{bitsPerComponent, 32, colorSpace, alphaInfo, byteOrder};
  return create(width, height, bytesPerRow, f);
}

BitmapContext::Ptr BitmapContext::create(int width, int height, std::size_t bytesPerRow, PixelFormat format) {
  if (!isSupportedImageSize(width, height) || !drawableLayout(format)) return nullptr;
  const std::size_t tight = static_cast<std::size_t>(width) * 4;
  if (bytesPerRow == 0) bytesPerRow = tight;
  if (bytesPerRow < tight || bytesPerRow % 4 != 0 || bytesPerRow > 0x7fffffff) return nullptr;
  Ptr ctx(new BitmapContext(width, height, bytesPerRow, format));
  if (!ctx->setUp()) return nullptr;
  return ctx;
}

bool BitmapContext::setUp() {
  auto& s = *m_state;
  cairo_format_t cf = m_format.hasAlpha() ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24;
  s.inPlace = graphics_detail::isNativeLayout(m_format);
  s.pixels.assign(m_bytesPerRow * static_cast<std::size_t>(m_height), 0);
  if (s.inPlace) {
    s.surface = cairo_image_surface_create_for_data(s.pixels.data(), cf, m_width, m_height, static_cast<int>(m_bytesPerRow));
  } else {
    s.working.assign(tightStride() * static_cast<std::size_t>(m_height), 0);
    s.surface = cairo_image_surface_create_for_data(s.working.data(), cf, m_width, m_height, static_cast<int>(tightStride()));
  }
  if (cairo_surface_status(s.surface) != CAIRO_STATUS_SUCCESS) return false;
  s.cr = cairo_create(s.surface);
  if (cairo_status(s.cr) != CAIRO_STATUS_SUCCESS) return false;
  // The original platform's bitmap space: origin at the bottom left, y up.
  cairo_matrix_t flip;
  cairo_matrix_init(&flip, 1, 0, 0, -1, 0, m_height);
  cairo_set_matrix(s.cr, &flip);
  cairo_set_source_rgba(s.cr, 0, 0, 0, 1);
  return true;
}

std::size_t BitmapContext::tightStride() const { return static_cast<std::size_t>(m_width) * 4; }

std::uint8_t* BitmapContext::data() {
  auto& s = *m_state;
  cairoContext(*this);
  cairo_surface_flush(s.surface);
  if (!s.inPlace)
    graphics_detail::convertFromNative(s.working.data(), tightStride(), s.pixels.data(), m_bytesPerRow, m_format,
                                       m_width, m_height);
  s.pixelsHandedOut = true;
  return s.pixels.data();
}

void BitmapContext::saveGState() {
  m_state->stack.push_back({m_state->fill, m_state->stroke, m_state->alpha, m_state->quality});
  cairo_save(cairoContext(*this));
}

void BitmapContext::restoreGState() {
  if (m_state->stack.empty()) return;  // unbalanced restores are ignored, as the original did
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
  // Cairo refuses a singular matrix for good; the original kept it and drew nothing.
  if (sx == 0 || sy == 0 || !std::isfinite(sx) || !std::isfinite(sy)) return;
  cairo_scale(cairoContext(*this), sx, sy);
}
void BitmapContext::rotateCTM(double radians) {
  if (std::isfinite(radians)) cairo_rotate(cairoContext(*this), radians);
}
void BitmapContext::concatCTM(const AffineTransform& t) {
  if (std::fabs(t.a * t.d - t.b * t.c) < 1e-12) return;
  cairo_matrix_t m = graphics_detail::toCairo(t);
  cairo_transform(cairoContext(*this), &m);
}

AffineTransform BitmapContext::ctm() const {
  cairo_matrix_t m;
  cairo_get_matrix(m_state->cr, &m);
  // Back from cairo's y-down device space to the y-up pixel space.
  AffineTransform userToCairo = graphics_detail::fromCairo(m);
  return userToCairo.concat(AffineTransform{1, 0, 0, -1, 0, static_cast<double>(m_height)});
}

void BitmapContext::setFillColor(const Color& c) { m_state->fill = c; }
void BitmapContext::setStrokeColor(const Color& c) { m_state->stroke = c; }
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
  cairo_set_dash(cairoContext(*this), lengths.data(), static_cast<int>(lengths.size()), phase);
}
void BitmapContext::setAlpha(double alpha) { m_state->alpha = std::clamp(alpha, 0.0, 1.0); }
void BitmapContext::setBlendMode(BlendMode mode) { cairo_set_operator(cairoContext(*this), toCairo(mode)); }
void BitmapContext::setInterpolationQuality(InterpolationQuality q) { m_state->quality = q; }
void BitmapContext::setShouldAntialias(bool aa) {
  cairo_set_antialias(cairoContext(*this), aa ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
}

namespace {
void setSource(cairo_t* cr, const Color& c, double alpha) {
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * alpha);
}
}  // namespace

void BitmapContext::fillRect(const Rect& r) {
  cairo_t* cr = cairoContext(*this);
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
  cairo_clip(cr);
}

void BitmapContext::beginPath() { cairo_new_path(cairoContext(*this)); }
void BitmapContext::moveToPoint(double x, double y) { cairo_move_to(cairoContext(*this), x, y); }
void BitmapContext::addLineToPoint(double x, double y) {
  cairo_t* cr = cairoContext(*this);
  if (!cairo_has_current_point(cr)) cairo_move_to(cr, x, y);
  else cairo_line_to(cr, x, y);
}
void BitmapContext::addRect(const Rect& r) {
  cairo_rectangle(cairoContext(*this), r.origin.x, r.origin.y, r.size.width, r.size.height);
}
void BitmapContext::addRoundedRect(const Rect& r, double radius) {
  cairo_t* cr = cairoContext(*this);
  double x = r.minX(), y = r.minY(), w = r.width(), h = r.height();
  double rad = std::max(0.0, std::min({radius, w / 2, h / 2}));
  if (rad <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - rad, y + rad, rad, -M_PI / 2, 0);
  cairo_arc(cr, x + w - rad, y + h - rad, rad, 0, M_PI / 2);
  cairo_arc(cr, x + rad, y + h - rad, rad, M_PI / 2, M_PI);
  cairo_arc(cr, x + rad, y + rad, rad, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}
void BitmapContext::addEllipseInRect(const Rect& r) {
  cairo_t* cr = cairoContext(*this);
  if (r.width() <= 0 || r.height() <= 0) return;
  cairo_save(cr);
  cairo_translate(cr, r.midX(), r.midY());
  cairo_scale(cr, r.width() / 2, r.height() / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_close_path(cr);
  cairo_restore(cr);
}
void BitmapContext::addArc(double x, double y, double radius, double start, double end, bool clockwise) {
  // "Clockwise" in the original's y-up sense is cairo's negative direction in the same space.
  cairo_t* cr = cairoContext(*this);
  if (clockwise) cairo_arc_negative(cr, x, y, radius, start, end);
  else cairo_arc(cr, x, y, radius, start, end);
}
void BitmapContext::closePath() { cairo_close_path(cairoContext(*this)); }
void BitmapContext::fillPath() {
  cairo_t* cr = cairoContext(*this);
  setSource(cr, m_state->fill, m_state->alpha);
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
  cairo_operator_t op = cairo_get_operator(cr);
  graphics_detail::paintBitmap(cr, bitmap, toUser, m_state->quality, m_state->alpha, op);
}

void BitmapContext::drawImageInRect(const Image& image, const Rect& rect, BlendMode mode, double alpha) {
  cairo_t* cr = cairoContext(*this);
  const Bitmap& bitmap = *image.bitmap();
  // Bitmap pixels → upright pixels → the rectangle (y down).
  double dw = bitmap.width(), dh = bitmap.height();
  if (orientationSwapsSides(image.orientation())) std::swap(dw, dh);
  AffineTransform toRect{rect.size.width / dw, 0, 0, rect.size.height / dh, rect.origin.x, rect.origin.y};
  AffineTransform toUser = image.orientationTransform().concat(toRect);
  graphics_detail::paintBitmap(cr, bitmap, toUser, m_state->quality, m_state->alpha * alpha, toCairo(mode));
}

Bitmap::Ptr BitmapContext::makeBitmap() {
  std::uint8_t* p = data();
  return Bitmap::copy(m_width, m_height, m_bytesPerRow, m_format, p, m_bytesPerRow * static_cast<std::size_t>(m_height));
}

Image::Ptr BitmapContext::makeImage(double scale, ImageOrientation orientation) {
  return Image::create(makeBitmap(), scale, orientation);
}

// ---------------------------------------------------------------------------------------------
// ImageContext

ImageContext::ImageContext(BitmapContext::Ptr context, Size size, double scale, bool opaque)
    : m_context(std::move(context)), m_size(size), m_scale(scale), m_opaque(opaque) {}

std::unique_ptr<ImageContext> ImageContext::begin(Size size, bool opaque, double scale) {
  if (!(scale > 0) || !std::isfinite(scale)) scale = device::mainScreenScale();
  if (!(scale > 0)) scale = 1;
  if (!(size.width > 0) || !(size.height > 0) || !std::isfinite(size.width) || !std::isfinite(size.height))
    return nullptr;
  // Whole pixels, rounded up; a side that is a whole number up to rounding noise stays as it is.
  double pw = std::ceil(size.width * scale - 1e-6), ph = std::ceil(size.height * scale - 1e-6);
  if (!isSupportedImageSize(static_cast<std::int64_t>(std::min(pw, 1e9)), static_cast<std::int64_t>(std::min(ph, 1e9))))
    return nullptr;
  auto ctx = BitmapContext::create(static_cast<int>(pw), static_cast<int>(ph), 0,
                                   opaque ? PixelFormat::bgrx() : PixelFormat::bgraPremultiplied());
  if (!ctx) return nullptr;
  // Top-left origin, y down, in points.
  ctx->translateCTM(0, ph);
  ctx->scaleCTM(1, -1);
  ctx->scaleCTM(scale, scale);
  std::unique_ptr<ImageContext> ic(new ImageContext(ctx, size, scale, opaque));
  pushContext(ctx.get());
  return ic;
}

ImageContext::~ImageContext() {
  // Pop this context wherever it is on the stack (an inner push left over is dropped with it).
  for (auto it = t_contextStack.rbegin(); it != t_contextStack.rend(); ++it) {
    if (*it == m_context.get()) {
      t_contextStack.erase(std::next(it).base(), t_contextStack.end());
      break;
    }
  }
}

Image::Ptr ImageContext::image() { return m_context->makeImage(m_scale, ImageOrientation::Up); }

BitmapContext* ImageContext::current() { return t_contextStack.empty() ? nullptr : t_contextStack.back(); }
void ImageContext::pushContext(BitmapContext* context) {
  if (context) t_contextStack.push_back(context);
}
void ImageContext::popContext() {
  if (!t_contextStack.empty()) t_contextStack.pop_back();
}

}  // namespace platform
