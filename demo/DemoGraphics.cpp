// Graphics and the kit's image utilities: a phone photo held upright, turned upright, cut to the
// preview's proportions and sent as Base64 JPEG, as the card picker and the web flow do.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "DemoSteps.h"
#include "card_opening/Tools/UIImage+BrivanKit.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/ImageCodecs.h"
#include "platform/graphics/ImageDrawing.h"
#include "platform/graphics/Text.h"

namespace {

bool save(const std::string& name, const platform::Result<platform::Data>& data) {
  if (!data.ok()) return false;
  std::ofstream out(demo::outputDirectory() + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
  return out.good();
}

}  // namespace

BRIVAN_DEMO_STEP(30, "Graphics and image utilities") {
  using namespace platform;
  // A 1280 × 720 sensor picture of a card, stored sideways as a phone camera held upright stores it.
  auto ic = ImageContext::begin({720, 1280}, true, 1);
  if (!ic) return false;
  BitmapContext& ctx = ic->context();
  ctx.setFillColor(Color::hex(0x3a6ea5));
  ctx.fillRect(Rect::make(0, 0, 720, 1280));
  ctx.setFillColor(Color::hex(0xf4efe1));
  ctx.beginPath();
  ctx.addRoundedRect(Rect::make(60, 415, 600, 375), 24);
  ctx.fillPath();
  TextAttributes title;
  title.font = *Font::named("Helvetica-BoldOblique", 40);
  title.color = Color::hex(0x203040);
  title.alignment = TextAlignment::Center;
  drawText(ctx, "身份证信息", Rect::make(60, 440, 600, 60), title);
  TextAttributes body;
  body.font = Font::systemFont(28);
  body.color = Color::hex(0x203040);
  drawText(ctx, "姓 名: 示例", Rect::make(100, 540, 500, 40), body);
  drawText(ctx, "号 码: 000000000000000000", Rect::make(100, 600, 520, 40), body);
  auto upright = ic->takeImage();
  // Store it sideways, its top along the left edge, tagged "right" (turn clockwise to view).
  auto sideways = BitmapContext::create(1280, 720, 0, PixelFormat::bgrx());
  sideways->translateCTM(1280, 0);
  sideways->rotateCTM(M_PI_2);
  sideways->drawBitmap(Rect::make(0, 0, 720, 1280), *upright->bitmap());
  auto photo = sideways->takeImage(1, ImageOrientation::Right);

  auto jpeg = encodeJPEG(*photo, 0.8);
  auto decoded = jpeg.ok() ? decodeJPEG(jpeg.value()) : Result<Image::Ptr>(jpeg.error());
  if (!decoded.ok()) return false;
  std::printf("photo: %d x %d pixels, orientation %d, shown %.0f x %.0f\n", decoded.value()->pixelWidth(),
              decoded.value()->pixelHeight(), static_cast<int>(decoded.value()->orientation()),
              decoded.value()->size().width, decoded.value()->size().height);
  auto fixed = platform::adjustOrientation(decoded.value());
  auto band = brivan::clipInCenterWithRatio(*fixed, 375.0 / 600.0);
  std::string base64 = brivan::defaultCardImageBase64String(band);
  if (!fixed || !band || base64.empty()) return false;
  std::printf("upright: %.0f x %.0f; centre band for a 375 x 600 preview: %.0f x %.0f\n", fixed->size().width,
              fixed->size().height, band->size().width, band->size().height);
  std::printf("card image for the web page: %zu Base64 characters of JPEG at quality 0.5\n", base64.size());
  bool saved = save("graphics-photo-sideways.jpg", jpeg) && save("graphics-upright.png", encodePNG(*fixed)) &&
               save("graphics-band.png", encodePNG(*band));
  std::printf("written to %s: graphics-photo-sideways.jpg, graphics-upright.png, graphics-band.png\n",
              demo::outputDirectory().c_str());
  return saved && fixed->size() == Size{720, 1280};
}
