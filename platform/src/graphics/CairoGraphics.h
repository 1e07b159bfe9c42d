// Platform-internal access to the cairo machinery behind the graphics area, for other platform
// areas (the user interface renders view trees with it). Not installed, not for the kit.
// Threading: as BitmapContext (one thread at a time).
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Image.h"

namespace platform::graphics_detail {

struct CairoState {
  cairo_surface_t* surface = nullptr;  // ARGB32 or RGB24
  cairo_t* cr = nullptr;
  bool inPlace = false;          // the surface draws straight into `pixels`
  bool pixelsHandedOut = false;  // data() gave the pixels away: mark the surface dirty before drawing
  bool spent = false;            // takeBitmap() moved the pixels out: start again before drawing
  bool hasBase = false;          // a starting transform other than the bitmap space (image contexts)
  cairo_matrix_t base{};
  Data pixels;                   // the context's own layout
  Data working;                  // the surface's pixels when not in place
  Color fill = Color::black();
  Color stroke = Color::black();
  double alpha = 1;
  InterpolationQuality quality = InterpolationQuality::Default;
  // What cairo's own state does not hold.
  struct Saved {
    Color fill;
    Color stroke;
    double alpha;
    InterpolationQuality quality;
  };
  std::vector<Saved> stack;

  CairoState() = default;
  CairoState(const CairoState&) = delete;
  CairoState& operator=(const CairoState&) = delete;
  ~CairoState();
};

// Makes the surface and cairo context of a context's state: cleared pixels, the starting transform.
bool setUpSurface(CairoState& state, int width, int height, std::size_t bytesPerRow, const PixelFormat& format);

// The context's cairo context, ready for drawing (call this rather than reading the field, so
// that pixels written through data() are seen). Its matrix maps user space to cairo's y-down
// device space; cairo_save/cairo_restore pair with the context's own state.
cairo_t* cairoContext(BitmapContext& context);
cairo_surface_t* cairoSurface(BitmapContext& context);

// A cairo surface showing the bitmap's pixels: the bitmap's own bytes for bgraPremultiplied() and
// bgrx() with a stride that is a multiple of 4 (the bitmap must outlive the surface), a converted
// copy otherwise. Null for sizes cairo cannot hold. Release with cairo_surface_destroy.
cairo_surface_t* createSurfaceForBitmap(const Bitmap& bitmap);

// Paints the bitmap through `toUser` (bitmap pixel space, y down, to the current user space) onto
// the rectangle (0, 0, width, height) of bitmap space, with edge pixels extended (no soft borders),
// the filter chosen from the quality (exact pixel moves use the nearest pixel), and the alpha.
void paintBitmap(cairo_t* cr, const Bitmap& bitmap, const AffineTransform& toUser, InterpolationQuality quality,
                 double alpha, cairo_operator_t op);

cairo_matrix_t toCairo(const AffineTransform& t);
AffineTransform fromCairo(const cairo_matrix_t& m);

// Pixel conversion between a bitmap layout and cairo's native premultiplied 32-bit words.
// Rows of `width` pixels; strides in bytes.
void convertToNative(const std::uint8_t* src, std::size_t srcStride, const PixelFormat& srcFormat, std::uint8_t* dst,
                     std::size_t dstStride, int width, int height);
void convertFromNative(const std::uint8_t* src, std::size_t srcStride, std::uint8_t* dst, std::size_t dstStride,
                       const PixelFormat& dstFormat, int width, int height);
// True when the layout is one cairo draws from directly (bgraPremultiplied() or bgrx()).
bool isNativeLayout(const PixelFormat& format);

}  // namespace platform::graphics_detail
