// Bitmap contexts (cairo): drawing into a bitmap of a given size, bytes per row and pixel layout,
// with the graphics-context operations that drawing code written for the phone calls.
//
//   auto ctx = platform::BitmapContext::create(720, 450, 720 * 4, platform::PixelFormat::bgraPremultiplied());
//   ctx->translateCTM(0, 450); ctx->scaleCTM(1, -1);          // rows stored bottom-up
//   ctx->drawBitmap(platform::Rect::make(0, 0, 720, 450), *image->bitmap());
//   const std::uint8_t* pixels = ctx->data();
//
// Coordinates: a new bitmap context has the space such drawing code assumes — origin at the bottom
// left, y upwards, one unit per pixel — so the top of user space lands in the first stored row.
// drawBitmap() draws the pixels upright in that space (the stored top row towards +y) and ignores any
// orientation. An ImageContext instead starts flipped (origin at the top left, y downwards, one unit
// per point), and drawImageInRect() draws an Image upright in such a space with its orientation
// applied.
//
// Layouts: bgraPremultiplied() and bgrx() are drawn in place; the other 32-bit RGB layouts
// (premultiplied or skipped alpha, first or last, either byte order) are drawn in a working surface
// and converted when data() or makeBitmap() is called. Unpremultiplied alpha and 24-bit layouts
// are refused, as callers written for phone bitmap contexts expect; so are grey contexts, which the
// kit never uses.
// Threading: one thread at a time; an Image made from a context is independent of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"

namespace platform {

enum class BlendMode { Normal, Copy, Clear, Multiply, SourceIn, DestinationOut };
enum class InterpolationQuality { Default, None, Low, Medium, High };
enum class LineCap { Butt, Round, Square };
enum class LineJoin { Miter, Round, Bevel };

namespace graphics_detail {
struct CairoState;
}

class BitmapContext {
 public:
  using Ptr = std::shared_ptr<BitmapContext>;

  // Null when the size is not supported (isSupportedImageSize), bytesPerRow (0 = tight) is below
  // width × 4 or not a multiple of 4, or the layout is refused (see above). The pixels start cleared
  // (transparent black).
  static Ptr create(int width, int height, std::size_t bytesPerRow, PixelFormat format);
  static Ptr create(int width, int height, int bitsPerComponent, std::size_t bytesPerRow, ColorSpace colorSpace,
                    AlphaInfo alphaInfo, ByteOrder byteOrder = ByteOrder::Default);
  ~BitmapContext();
  BitmapContext(const BitmapContext&) = delete;
  BitmapContext& operator=(const BitmapContext&) = delete;

  int width() const { return m_width; }
  int height() const { return m_height; }
  std::size_t bytesPerRow() const { return m_bytesPerRow; }
  const PixelFormat& format() const { return m_format; }
  // The pixels in the context's own layout, with every drawing so far applied (height × bytesPerRow
  // bytes). Writing through the pointer is allowed for the in-place layouts only.
  std::uint8_t* data();

  // Graphics state (transform, colours, line, clip, alpha, blend mode, interpolation).
  void saveGState();
  void restoreGState();

  // The current transform changes user space: each call applies before what is already there.
  void translateCTM(double tx, double ty);
  void scaleCTM(double sx, double sy);
  void rotateCTM(double radians);
  void concatCTM(const AffineTransform& transform);
  // User space to the bottom-left, y-up pixel space of the bitmap.
  AffineTransform ctm() const;

  void setFillColor(const Color& color);
  void setStrokeColor(const Color& color);
  void setLineWidth(double width);
  void setLineCap(LineCap cap);
  void setLineJoin(LineJoin join);
  void setLineDash(const std::vector<double>& lengths, double phase = 0);
  void setAlpha(double alpha);
  void setBlendMode(BlendMode mode);
  void setInterpolationQuality(InterpolationQuality quality);
  void setShouldAntialias(bool antialias);

  void fillRect(const Rect& rect);
  void strokeRect(const Rect& rect);
  // Makes the rectangle transparent black, whatever the blend mode.
  void clearRect(const Rect& rect);
  void clipToRect(const Rect& rect);

  // Paths in user space.
  void beginPath();
  void moveToPoint(double x, double y);
  void addLineToPoint(double x, double y);
  void addRect(const Rect& rect);
  void addRoundedRect(const Rect& rect, double cornerRadius);
  void addEllipseInRect(const Rect& rect);
  // An arc from startAngle to endAngle, clockwise or not in the mathematical sense of the current user
  // space.
  void addArc(double x, double y, double radius, double startAngle, double endAngle, bool clockwise);
  void closePath();
  void fillPath();
  void strokePath();
  void clip();

  // The bitmap's pixels stretched into the rectangle of user space, upright there (stored top row
  // towards +y), orientation ignored.
  void drawBitmap(const Rect& rect, const Bitmap& bitmap);
  // An image drawn with its orientation applied, upright in a y-down user space (an ImageContext, or a
  // context flipped by translate(0, h), scale(1, −1)), stretched to fill the rectangle, with the blend
  // mode and alpha given.
  void drawImageInRect(const Image& image, const Rect& rect, BlendMode mode = BlendMode::Normal, double alpha = 1);

  // A copy of the pixels as a bitmap in the context's layout.
  Bitmap::Ptr makeBitmap();
  Image::Ptr makeImage(double scale = 1, ImageOrientation orientation = ImageOrientation::Up);
  // The pixels handed over without a copy, for a context whose drawing is done. The context then
  // starts again: cleared pixels, its starting transform, the default graphics state.
  Bitmap::Ptr takeBitmap();
  Image::Ptr takeImage(double scale = 1, ImageOrientation orientation = ImageOrientation::Up);

  // For platform code only (see src/graphics/CairoGraphics.h).
  graphics_detail::CairoState& cairoState() { return *m_state; }

 private:
  BitmapContext(int width, int height, std::size_t bytesPerRow, PixelFormat format);
  bool setUp();
  std::size_t tightStride() const;
  int m_width;
  int m_height;
  std::size_t m_bytesPerRow;
  PixelFormat m_format;
  std::unique_ptr<graphics_detail::CairoState> m_state;
};

// An image context: a bitmap of size × scale pixels (rounded up) in bgraPremultiplied() (or bgrx()
// when opaque), whose user space is y-down in points. The context is the calling thread's current
// context from begin() until the ImageContext goes away.
//
//   auto ic = platform::ImageContext::begin({360, 640}, false, 1);
//   if (ic) { ic->context().drawImageInRect(*image, {{0, 0}, {360, 640}}); auto small = ic->image(); }
class ImageContext {
 public:
  // Null when a side is not above zero or the bitmap would be too large. A scale of 0 or below
  // means the main screen's scale.
  static std::unique_ptr<ImageContext> begin(Size size, bool opaque, double scale);
  ~ImageContext();
  ImageContext(const ImageContext&) = delete;
  ImageContext& operator=(const ImageContext&) = delete;

  BitmapContext& context() { return *m_context; }
  Size size() const { return m_size; }
  double scale() const { return m_scale; }
  bool isOpaque() const { return m_opaque; }
  // What has been drawn so far, at the context's scale, orientation up.
  Image::Ptr image();
  // The same without a copy, when the drawing is done (the context starts again cleared).
  Image::Ptr takeImage();

  // The calling thread's current context (the most recent begin() or pushContext()), or null.
  static BitmapContext* current();
  static void pushContext(BitmapContext* context);
  static void popContext();

 private:
  ImageContext(BitmapContext::Ptr context, Size size, double scale, bool opaque);
  BitmapContext::Ptr m_context;
  Size m_size;
  double m_scale;
  bool m_opaque;
};

}  // namespace platform
