// The simple scenes of the simulated cameras: a colour and a still picture.
#include <cmath>

#include "../media/capture/FrameTransforms.h"
#include "SceneDrawing.h"
#include "platform/graphics/Image.h"
#include "platform/testing/SimulatedMedia.h"

namespace platform::testing {

namespace {

// Fills each frame with one opaque colour, packed once at construction; the time is ignored.
class SolidColorScene final : public CameraScene {
 public:
  // Blue sits in the low byte, which on a little-endian machine is BGRA order in memory. Red 255,
  // green 128, blue 0 gives 0xffff8000.
  SolidColorScene(std::uint8_t r, std::uint8_t g, std::uint8_t b)
      : m_pixel(std::uint32_t(b) | std::uint32_t(g) << 8 | std::uint32_t(r) << 16 | 0xff000000u) {}
  void renderFrame(Duration, std::uint8_t* bgra, int width, int height, std::size_t bytesPerRow) override {
    for (int y = 0; y < height; ++y) {
      // Rows are found through bytesPerRow, so padding after the last pixel is left untouched.
      auto* row = reinterpret_cast<std::uint32_t*>(bgra + std::size_t(y) * bytesPerRow);
      std::fill(row, row + width, m_pixel);
    }
  }

 private:
  std::uint32_t m_pixel;
};

// Draws a still picture that covers the frame, its centre wandering by at most m_drift frame
// pixels along each axis.
class ImageScene final : public CameraScene {
 public:
  ImageScene(std::shared_ptr<const PixelBuffer> picture, double drift) : m_picture(std::move(picture)), m_drift(drift) {}
  void renderFrame(Duration sinceStart, std::uint8_t* bgra, int width, int height, std::size_t bytesPerRow) override {
    // A slow wander, as a hand holding a phone never stays quite still.
    const double t = sinceStart.count();
    // The different rates keep the path from being a straight line. At the start with drift 10 the
    // shift is (0, 8.4), since sin(1) is about 0.84.
    const double dx = m_drift * std::sin(t * 1.3), dy = m_drift * std::sin(t * 0.9 + 1);
    detail::drawAspectFill(m_picture->baseAddress(0), m_picture->width(), m_picture->height(), m_picture->bytesPerRow(0),
                           bgra, width, height, bytesPerRow, dx, dy);
  }

 private:
  std::shared_ptr<const PixelBuffer> m_picture;
  double m_drift;
};

}  // namespace

std::shared_ptr<CameraScene> makeSolidColorScene(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  return std::make_shared<SolidColorScene>(red, green, blue);
}

std::shared_ptr<CameraScene> makeImageScene(const std::string& imageFile, double drift) {
  auto image = Image::contentsOfFile(imageFile);
  // Null tells the caller that the file could not be loaded; failures of conversion or allocation
  // below give the same.
  if (!image) return nullptr;
  auto bitmap = image->bitmap()->converted(PixelFormat::bgrx());
  if (!bitmap) return nullptr;
  auto created = PixelBuffer::create(PixelBuffer::Format::BGRA32, bitmap->width(), bitmap->height());
  if (!created.ok()) return nullptr;
  auto pixels = created.value();
  // Copied row by row because the two row strides may differ; each pixel takes 4 bytes.
  for (int y = 0; y < bitmap->height(); ++y)
    std::memcpy(pixels->mutableBaseAddress(0) + std::size_t(y) * pixels->bytesPerRow(0),
                bitmap->data() + std::size_t(y) * bitmap->bytesPerRow(), std::size_t(bitmap->width()) * 4);
  // The scene shows the picture as it is meant to stand (its EXIF orientation applied).
  return std::make_shared<ImageScene>(media_detail::orientedFrame(pixels, image->orientation()), std::max(0.0, drift));
}

#ifndef BRIVAN_HAS_GSTREAMER
// Built without GStreamer, video scenes are refused with null, whatever the file.
std::shared_ptr<CameraScene> makeVideoFileScene(const std::string&) { return nullptr; }
#endif

}  // namespace platform::testing
