// The screen on a desktop: a window of the toolkit (GTK 4) the size of the main screen in points,
// showing the key window's view tree as the renderer draws it, at the screen's scale. Pointer,
// touch and touchpad events become the platform's touches (a press near the left edge dragged to
// the right is the swipe back, as is the pointer's back button; a touchpad pinch, or Ctrl with the
// mouse wheel, is two fingers pinching at the pointer); the keyboard types into the first
// responder through the toolkit's input method, so Chinese can be typed. Views that show a live
// widget (the web view) get it placed and clipped at their frame, between the drawn slices of the
// tree in painter's order, and it takes its input directly.
//
//   auto screen = platform::DesktopWindow::open();          // an error without a display
//   if (!screen.ok()) { fprintf(stderr, "%s\n", screen.error().description.c_str()); return 1; }
//   screen.value()->setCloseHandler([] { platform::RunLoop::main().stop(); });
//   platform::RunLoop::main().run();
//
// It redraws when the run loop has done work since the last frame, on input, and on every frame of
// the toolkit's frame clock while an animation runs (positions read from the run loop's clock, which
// must be the real one). The same kit code runs here and on the simulated device.
// Threading: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/graphics/Geometry.h"

namespace platform {

struct DesktopWindowOptions {
  std::string title = "BrivanKit";
  // A title bar from the toolkit; tests that read pixels back turn it off.
  bool decorated = true;
};

// What the frame clock saw since the last reset.
struct DesktopFrameStats {
  std::uint64_t frames = 0;
  // Per frame: from the start of the frame's update to the end of its paint, in milliseconds.
  std::vector<double> frameMillis;
  // Per frame: the processor time the main thread spent over the same span (what the frame costs on
  // one core, however busy the machine is), in milliseconds.
  std::vector<double> frameCpuMillis;
  // From the last press to the end of the first paint after it: frames started and milliseconds.
  int pressToPaintFrames = -1;
  double pressToPaintMillis = -1;
  // Frames that redrew only where animations moved (the others redraw the whole tree), and the
  // tiles of the drawing handed to the toolkit because their pixels changed, of tilesPerSlice.
  std::uint64_t partialFrames = 0;
  std::uint64_t tilesSent = 0;
  std::uint64_t tilesPerSlice = 0;
};

class DesktopWindow {
 public:
  // Opens the one desktop window of the process (an error without a display or a toolkit, or
  // when one is open already).
  static Result<std::shared_ptr<DesktopWindow>> open(const DesktopWindowOptions& options = {});
  // The open window, if any.
  static std::shared_ptr<DesktopWindow> current();
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // Closes it: live widgets go back to their views, the toolkit's window is destroyed. Safe to
  // call again.
  void close();
  bool isOpen() const;
  // Runs when the person closes the window (after it closed).
  void setCloseHandler(std::function<void()> handler);

  // Draws at the next frame even when nothing seems to have changed.
  void setNeedsDisplay();
  // The window's size in points, and the scale it is drawn at.
  Size size() const;
  double scale() const;
  // The X11 window id of the toolkit's window (0 on other display systems), for tests that send
  // real input events to it and read its pixels back.
  unsigned long x11WindowId() const;
  // True once the toolkit has shown the window and painted a frame.
  bool hasPainted() const;

  DesktopFrameStats frameStats() const;
  void resetFrameStats();

  struct Impl;

 private:
  DesktopWindow();
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform
