// A toolkit process as the window and browser tests make one (a desktop window on a private X server
// with a live web view in it, the real run loop on GLib's main context), run under the sanitizer
// build's leak checker with its suppressions. Run as it is, nothing may be reported: what the toolkit,
// the GL driver and the engine keep for the life of the process is passed over. Run with
// BRIVAN_PLANT_LEAK=1, it loses three blocks of its own: one from the test's body, one from work the
// run loop runs inside GLib's dispatch (where most of the kit's code runs on a real loop) and one from
// a web view delegate called from the engine's signal (where the bridge and the flow run). The checker
// must report all three (CheckPlantedLeaks.cmake): so the suppressions cannot grow to hide our leaks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "support/PrivateDisplay.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/DesktopWindow.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/web/WebView.h"

namespace {

using namespace platform;

// Kept where the optimiser cannot see that it is lost; the sizes are what the checker's report names.
void* volatile g_sink = nullptr;

__attribute__((noinline)) void plantedLeakInTestBody() {
  g_sink = std::malloc(4321);
  std::memset(g_sink, 1, 4321);
  g_sink = nullptr;
}

__attribute__((noinline)) void plantedLeakInRunLoopWork() {
  g_sink = std::malloc(4322);
  std::memset(g_sink, 2, 4322);
  g_sink = nullptr;
}

__attribute__((noinline)) void plantedLeakInEngineCallback() {
  g_sink = std::malloc(4323);
  std::memset(g_sink, 3, 4323);
  g_sink = nullptr;
}

TEST(LeakCheckProbe, WindowWithAWebViewOnTheRealLoop) {
  if (!wintest::PrivateDisplay::ensure()) GTEST_SKIP() << "no Xvfb to start";
  RunLoop::main().setClockKind(RunLoop::ClockKind::Real);
  const bool plant = std::getenv("BRIVAN_PLANT_LEAK") != nullptr;
  {
    auto screen = ViewController::create();
    auto window = Window::create();
    window->setRootViewController(screen);
    window->makeKeyAndVisible();
    DesktopWindowOptions options;
    options.decorated = false;
    auto opened = DesktopWindow::open(options);
    ASSERT_TRUE(opened.ok()) << opened.error().description;
    auto desktop = opened.value();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return desktop->hasPainted(); }, seconds(30)));
    if (WebView::engineStatus().ok()) {
      struct Delegate : WebViewDelegate {
        bool plant = false, finished = false;
        void webViewDidFinishLoad(WebView&) override {
          if (plant) plantedLeakInEngineCallback();
          finished = true;
        }
      };
      auto delegate = std::make_shared<Delegate>();
      delegate->plant = plant;
      auto web = WebView::create(Rect::make(0, 0, 375, 300));
      web->setDelegate(delegate);
      screen->view()->addSubview(web);
      web->loadHTMLString("<html><body><p>探针</p></body></html>", "https://probe.invalid/");
      EXPECT_TRUE(RunLoop::main().runUntil([&] { return delegate->finished; }, seconds(60)));
      web->removeFromSuperview();
    }
    if (plant) {
      plantedLeakInTestBody();
      bool ran = false;
      RunLoop::main().async([&] {
        plantedLeakInRunLoopWork();
        ran = true;
      });
      ASSERT_TRUE(RunLoop::main().runUntil([&] { return ran; }, seconds(10)));
    }
    desktop->close();
    window.reset();
    screen.reset();
    Application::shared().resetForTesting();
    RunLoop::main().runFor(seconds(0.2));
  }
}

}  // namespace
