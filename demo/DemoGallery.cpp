// A gallery of the kit's small screens rendered to PNG: an alert, a busy HUD, a toast, a short
// notice, the rolling notice band and the image browser.
#include <cstdio>
#include <string>

#include "DemoSteps.h"
#include "card_opening/ViewControllers/BVKHUD.h"
#include "card_opening/ViewControllers/BVKViewController.h"
#include "platform/core/RunLoop.h"
#include "platform/graphics/Image.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/Window.h"
#include "verification/Tools/NIMImageBrowser.h"
#include "verification/Tools/YVBaseViewController.h"
#include "verification/VC/YVRollingLabel.h"

namespace {

using namespace platform;

// A plain screen with a bar and a few lines of text to put things over.
std::shared_ptr<brivan::BVKViewController> makeScreen(std::shared_ptr<Window>& window) {
  // Resetting first clears what the previous picture left, so each one starts from a fresh window.
  // The caller's window pointer is replaced as well.
  Application::shared().resetForTesting();
  window = Window::create();
  window->makeKeyAndVisible();
  Application::shared().setDelegateWindow(window);
  auto vc = brivan::BVKViewController::bvkVC();
  window->setRootViewController(vc);
  auto v = vc->view();
  v->setBackgroundColor(Color::rgba(240 / 255.0, 240 / 255.0, 240 / 255.0));
  // The bar's 64 points are 20 left free at the top plus 44 for the title.
  auto bar = View::create(Rect::make(0, 0, 375, 64));
  bar->setBackgroundColor(Color::whiteColor());
  auto title = Label::create(Rect::make(0, 20, 375, 44));
  title->setText("身份认证");
  title->setFont(Font::boldSystemFont(17));
  title->setTextAlignment(TextAlignment::Center);
  bar->addSubview(title);
  v->addSubview(bar);
  // Starts 5 points below the bar (64 + 5 = 69) and ends at 122; the rolling band further down
  // keeps the same gap by starting at 127.
  auto row = View::create(Rect::make(0, 69, 375, 53));
  row->setBackgroundColor(Color::whiteColor());
  auto caption = Label::create(Rect::make(19, 0, 100, 53));
  caption->setText("身份证信息:");
  caption->setFont(Font::systemFont(17));
  row->addSubview(caption);
  auto line = Label::create(Rect::make(120, 0, 225, 53));
  line->setText("点击填写姓名以及身份证号");
  line->setFont(Font::systemFont(14));
  line->setTextColor(Color::white(0.6));
  row->addSubview(line);
  v->addSubview(row);
  return vc;
}

// A failed picture is printed with its reason and returned as false, so the gallery can go on with
// the next one.
bool save(const std::shared_ptr<Window>& window, const std::string& name) {
  std::string path = demo::outputDirectory() + "/" + name;
  auto st = renderViewToPNG(window, path);
  if (!st.ok()) {
    std::printf("  %s: %s\n", name.c_str(), st.error().description.c_str());
    return false;
  }
  std::printf("  %s\n", path.c_str());
  return true;
}

// Runs the main loop rather than sleeping, since animations and timers would stand still
// otherwise.
void wait(double s) { RunLoop::main().runFor(seconds(s)); }

std::shared_ptr<Image> gradient(int w, int h) {
  // The sizes are widened before multiplying, so the product is not limited to the range of int.
  Data bytes(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Rows follow each other without padding, four bytes a pixel: with w = 480, pixel (2, 1)
      // starts at (480 + 2) * 4 = 1928.
      auto* p = &bytes[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4];
      // Whole-number division keeps this in a byte and just short of the top: with w = 480, the
      // last column gives 255 * 479 / 480 = 254.
      p[0] = static_cast<std::uint8_t>(255 * x / w);  // blue
      p[1] = static_cast<std::uint8_t>(180 * y / h);  // green
      p[2] = 200;                                     // red
      p[3] = 255;
    }
  return Image::createWithPixels(w, h, static_cast<size_t>(w) * 4, PixelFormat::bgrx(), bytes);
}

}  // namespace

BRIVAN_DEMO_STEP(70, "Screen gallery") {
  bool ok = true;
  std::shared_ptr<Window> window;

  auto vc = makeScreen(window);
  vc->showAlert_message(std::nullopt, "是否继续上次未完成的认证?");
  // Lets the alert finish appearing before the picture is taken; the HUD, toast and notice below
  // get the same time.
  wait(0.35);
  ok = save(window, "gallery-alert.png") && ok;
  platform::testing::ScriptedUser user;
  // Pressed after the picture, to close the alert; a missing button also fails the step.
  ok = user.pressAlertButton("确定") && ok;

  vc = makeScreen(window);
  vc->bv_indicatorStartAnimating("加载中");
  wait(0.35);
  ok = save(window, "gallery-hud.png") && ok;
  vc->bv_indicatorStopAnimating();

  vc = makeScreen(window);
  brivan::BVKHUD::showTint_inView(*vc, "请准备好身份证原件在光线良好的环境下按提示完成操作", nullptr);
  wait(0.35);
  ok = save(window, "gallery-toast.png") && ok;

  {
    // The returned controller is not needed here, as the window keeps it as its root and the next
    // screen is presented from there.
    makeScreen(window);
    auto screen = brivan::YVBaseViewController::create();
    window->rootViewController()->presentViewController_animated_completion(screen, false);
    screen->view()->setBackgroundColor(Color::whiteColor());
    // The notice stays for 2.0 s, so the picture at 0.35 s falls well within its time.
    screen->showShortNotice_afterDelayHide(std::string("身份证号码有误"), 2.0);
    wait(0.35);
    ok = save(window, "gallery-notice.png") && ok;
  }

  vc = makeScreen(window);
  auto band = View::create(Rect::make(0, 127, 375, 40));
  band->setBackgroundColor(Color::rgba(1, 243 / 255.0, 206 / 255.0));
  auto rolling = brivan::YVRollingLabel::initWithFrame_textArray_font_textColor(
      Rect::make(10, 0, 355, 40), {"         请准备好身份证原件在光线良好的环境下按提示完成操作            "},
      Font::systemFont(15.5), Color::rgba(181 / 255.0, 140 / 255.0, 16 / 255.0));
  // Uses the band's own colour, so the label's edges, 10 points in from each side, do not show.
  rolling->setBackgroundColor(band->backgroundColor());
  rolling->setSpeed(0.5);
  rolling->setOffsetX(50);
  band->addSubview(rolling);
  vc->view()->addSubview(band);
  // Waits longer than the others so that the text has visibly moved.
  wait(1.0);
  ok = save(window, "gallery-rolling-label.png") && ok;

  vc = makeScreen(window);
  auto thumb = ImageView::create(Rect::make(19, 180, 96, 60));
  // The picture and the thumbnail have the same proportions (480 / 300 = 96 / 60 = 1.6), so it
  // fills the thumbnail undistorted.
  thumb->setImage(gradient(480, 300));
  vc->view()->addSubview(thumb);
  brivan::NIMImageBrowser::showImage(thumb);
  // The first picture catches the browser while it opens, at 0.1 s; the second follows at 0.3 s in
  // all, when it should be open.
  wait(0.1);
  ok = save(window, "gallery-image-browser-opening.png") && ok;
  wait(0.2);
  ok = save(window, "gallery-image-browser.png") && ok;
  Application::shared().resetForTesting();
  return ok;
}
