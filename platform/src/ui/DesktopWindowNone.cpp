// Builds without the toolkit have no desktop window.
#include "platform/ui/DesktopWindow.h"

namespace platform {

// The nested type is completed here, ahead of the defaulted constructor and destructor.
struct DesktopWindow::Impl {};

// Fails with an error instead of handing out a null window, so a caller that checks the result
// never reaches the stubs below with a live object.
Result<std::shared_ptr<DesktopWindow>> DesktopWindow::open(const DesktopWindowOptions&) {
  return Error::make("PlatformUIErrorDomain", 3, "this build has no desktop window (no GTK 4)");
}
std::shared_ptr<DesktopWindow> DesktopWindow::current() { return nullptr; }
DesktopWindow::DesktopWindow() = default;
DesktopWindow::~DesktopWindow() = default;
void DesktopWindow::close() {}
bool DesktopWindow::isOpen() const { return false; }
void DesktopWindow::setCloseHandler(std::function<void()>) {}
void DesktopWindow::setNeedsDisplay() {}
Size DesktopWindow::size() const { return {}; }
// The neutral scale is 1, not 0, so sizes multiplied or divided by it stay unchanged.
double DesktopWindow::scale() const { return 1; }
bool DesktopWindow::hasPainted() const { return false; }
DesktopFrameStats DesktopWindow::frameStats() const { return {}; }
void DesktopWindow::resetFrameStats() {}
unsigned long DesktopWindow::x11WindowId() const { return 0; }

}  // namespace platform
