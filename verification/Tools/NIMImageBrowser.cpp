/*
 * Enlarges a picture by laying a black view with a second image view over the key window, then
 * animating that copy from the original's place to full width. A tap on the black view runs the
 * animation backwards and removes it. The two halves share the starting frame, kept in a
 * file-level variable, and the tag that finds the copy again.
 */
#include "verification/Tools/NIMImageBrowser.h"

#include "platform/device/Device.h"
#include "platform/graphics/Image.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace brivan {

namespace {
platform::Rect g_oldframe;
constexpr long kImageTag = 1;
constexpr double kDuration = 0.2;
}  // namespace

platform::Rect NIMImageBrowser::oldframe() { return g_oldframe; }

void NIMImageBrowser::showImage(const std::shared_ptr<platform::ImageView>& avatarImageView) {
  if (!avatarImageView) return;
  auto image = avatarImageView->image();
  auto window = platform::Application::shared().keyWindow();
  if (!window) return;
  auto screen = platform::device::mainScreenBounds();
  auto background = platform::View::create(platform::Rect::make(0, 0, screen.width, screen.height));
  background->setBackgroundColor(platform::Color::black());
  background->setAlpha(0);
  // The black view starts at the window's origin, so window coordinates also serve inside it.
  g_oldframe = avatarImageView->convertRect_toView(avatarImageView->bounds(), window);
  auto imageView = platform::ImageView::create(g_oldframe);
  imageView->setImage(image);
  imageView->setTag(kImageTag);
  background->addSubview(imageView);
  window->addSubview(background);
  background->addGestureRecognizer(
      platform::TapGestureRecognizer::create([](platform::GestureRecognizer& tap) { hideImage(tap); }));

  // Fit to the screen's width, centred vertically (an image taller than the screen overflows both ends).
  platform::Size source = image ? image->size() : platform::Size{};
  if (source.width <= 0) source = g_oldframe.size;
  // Example: a 200 × 100 image on a 400 × 800 screen becomes 400 × 200 and starts at y = 300.
  double height = source.width > 0 ? source.height * screen.width / source.width : 0;
  platform::View::animateWithDuration(kDuration, [&] {
    imageView->setFrame(platform::Rect::make(0, (screen.height - height) * 0.5, screen.width, height));
    background->setAlpha(1);
  });
}

void NIMImageBrowser::hideImage(platform::GestureRecognizer& tap) {
  auto background = tap.view();
  if (!background) return;
  auto imageView = background->viewWithTag(kImageTag);
  // The completion holds the view by value because it runs after this method has returned.
  platform::View::animateWithDuration(
      kDuration,
      [&] {
        if (imageView) imageView->setFrame(g_oldframe);
        background->setAlpha(0);
      },
      [background](bool) { background->removeFromSuperview(); });
}

}  // namespace brivan
