// brivan-demo --window: the host application for a person, on a desktop window. The home screen
// (DemoHome) offers the kit's jobs against the reference services started on loopback: open a card
// (the service's pages in the live web view), query an order, bind a real identity through the
// verification screens, take a card photo; `--scripted` shows the scripted demo live instead. With
// the simulated camera and microphone, generated scenes stand before the cameras and a simulated
// person reads the liveness characters aloud while the microphone button is held.
#include <cstdio>
#include <functional>

#include "DemoHome.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/DesktopWindow.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/Window.h"

namespace demo {

int runInWindow(bool scripted, const std::function<int()>& runSteps) {
  platform::DesktopWindowOptions options;
  options.title = scripted ? "BrivanKit 演示（脚本）" : "BrivanKit 演示";
  auto opened = platform::DesktopWindow::open(options);
  if (!opened.ok()) {
    std::fprintf(stderr, "brivan-demo: cannot open a window: %s\n", opened.error().description.c_str());
    return 2;
  }
  auto screen = opened.value();
  if (scripted) {
    // The steps make their own windows key; the desktop window shows each as it goes.
    int rc = runSteps();
    screen->close();
    return rc;
  }
  auto window = platform::Window::create();
  window->setRootViewController(platform::NavigationController::createWithRootViewController(createHomeScreen()));
  window->makeKeyAndVisible();
  screen->setCloseHandler([] { platform::RunLoop::main().stop(); });
  std::printf("brivan-demo: the window is open; close it to quit\n");
  platform::RunLoop::main().run();
  // The home screen (and the services it started) go before the process does.
  window->setRootViewController(nullptr);
  return 0;
}

}  // namespace demo
