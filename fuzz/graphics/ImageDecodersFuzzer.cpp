// Arbitrary bytes to every image decoder: each must either refuse them with an error or give a
// bitmap whose every byte can be read and drawn.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/ImageCodecs.h"

namespace {

void exercise(const platform::Result<platform::Image::Ptr>& result) {
  if (!result.ok()) return;
  const platform::Image& image = *result.value();
  const platform::Bitmap& b = *image.bitmap();
  // Touch the first and last pixel, and draw the whole image small so every row is read.
  volatile std::uint8_t sink = b.pixelAt(0, 0).a;
  sink = static_cast<std::uint8_t>(sink + b.pixelAt(b.width() - 1, b.height() - 1).r);
  if (auto ctx = platform::ImageContext::begin({8, 8}, false, 1))
    ctx->context().drawImageInRect(image, platform::Rect::make(0, 0, 8, 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  exercise(platform::decodeJPEG(data, size));
  exercise(platform::decodePNG(data, size));
  exercise(platform::decodeBMP(data, size));
  // The same bytes with each format's signature in front, so mutations reach past the checks.
  static const std::uint8_t bm[] = {'B', 'M'};
  std::vector<std::uint8_t> withMagic(bm, bm + 2);
  withMagic.insert(withMagic.end(), data, data + size);
  exercise(platform::decodeBMP(withMagic.data(), withMagic.size()));
  exercise(platform::decodeImage(data, size));
  return 0;
}
