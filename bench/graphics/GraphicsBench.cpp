// The image work done on every captured photo: JPEG decoding and encoding of a camera frame,
// turning a 12-megapixel photo upright, and the Base64 card image the web pages receive.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

#include "card_opening/Tools/UIImage+BrivanKit.h"
#include "platform/graphics/ImageCodecs.h"
#include "platform/graphics/ImageDrawing.h"

using namespace platform;

namespace {

// A photo-like picture: smooth gradients with a little noise (compresses like a camera frame,
// unlike a flat fill).
Image::Ptr photo(int w, int h, ImageOrientation orientation = ImageOrientation::Up) {
  // Four bytes a pixel, rows packed without padding; the cast makes the product size_t rather than
  // int. At 4032 x 3024 this is 48,771,072 bytes.
  Data px(std::size_t(w) * h * 4);
  // The fixed seed gives the same noise, and so the same picture, on every run, which keeps
  // timings and byte counts comparable.
  std::uint32_t seed = 2024;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (std::size_t(y) * w + x) * 4;
      // Unsigned arithmetic wraps modulo 2^32 by definition, so the overflow here is intended.
      seed = seed * 1664525u + 1013904223u;
      // The top four bits give 0 to 15, so the noise runs from -8 to 7; the low bits of such a
      // generator repeat after short periods.
      int noise = static_cast<int>(seed >> 28) - 8;
      p[0] = static_cast<std::uint8_t>(std::clamp(128 + int(100 * std::sin(x * 0.01)) + noise, 0, 255));
      // Noise can push the ends of the ramp out of range: with h = 720 the last row gives 719 *
      // 255 / 720 = 254, and 254 + 7 = 261 is clamped to 255.
      p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / h + noise, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(x * 255 / w + noise, 0, 255));
      p[3] = 255;
    }
  return Image::createWithPixels(w, h, 0, PixelFormat::bgrx(), std::move(px), 1, orientation);
}

void BM_DecodeJPEG_1280x720(benchmark::State& state) {
  // Drawing and encoding happen before the loop, so only the decoding is timed.
  Data jpeg = encodeJPEG(*photo(1280, 720), 0.8).value();
  for (auto _ : state) {
    auto image = decodeJPEG(jpeg);
    if (!image.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(image);
  }
  state.counters["bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_DecodeJPEG_1280x720)->Unit(benchmark::kMillisecond);

void BM_EncodeJPEG_1280x720(benchmark::State& state) {
  auto image = photo(1280, 720);
  // The benchmark argument is an integer, so quality travels as a percentage: 50 becomes 0.5.
  const double quality = static_cast<double>(state.range(0)) / 100;
  std::size_t size = 0;
  for (auto _ : state) {
    auto jpeg = encodeJPEG(*image, quality);
    if (!jpeg.ok()) state.SkipWithError("encode failed");
    size = jpeg->size();
    benchmark::DoNotOptimize(jpeg);
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeJPEG_1280x720)->Arg(50)->Arg(80)->Unit(benchmark::kMillisecond);

void BM_AdjustOrientation_4032x3024(benchmark::State& state) {
  // The same pixels are drawn for each orientation; only the tag handed to the image differs.
  auto image = photo(4032, 3024, static_cast<ImageOrientation>(state.range(0)));
  for (auto _ : state) {
    auto upright = platform::adjustOrientation(image);
    if (!upright) state.SkipWithError("no image");
    benchmark::DoNotOptimize(upright);
  }
}
BENCHMARK(BM_AdjustOrientation_4032x3024)
    ->Arg(static_cast<int>(ImageOrientation::Right))
    ->Arg(static_cast<int>(ImageOrientation::Down))
    ->Arg(static_cast<int>(ImageOrientation::LeftMirrored))
    ->Unit(benchmark::kMillisecond);

void BM_DefaultCardImageBase64String_4032x3024(benchmark::State& state) {
  auto image = photo(4032, 3024);
  std::size_t length = 0;
  for (auto _ : state) {
    // Starts from raw pixels, so no JPEG decoding is included in this time.
    std::string text = brivan::defaultCardImageBase64String(image);
    if (text.empty()) state.SkipWithError("no text");
    length = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["chars"] = static_cast<double>(length);
}
BENCHMARK(BM_DefaultCardImageBase64String_4032x3024)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
