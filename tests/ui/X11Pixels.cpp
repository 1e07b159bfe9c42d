// Reading a window's pixels back from the X server, apart from the platform's names (Xlib's
// macros and types clash with them).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <vector>

std::vector<std::uint32_t> readWindowPixels(unsigned long window, int width, int height) {
  std::vector<std::uint32_t> out;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return out;
  XSync(dpy, False);
  XImage* img = XGetImage(dpy, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                          ZPixmap);
  if (img) {
    out.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) out.push_back(static_cast<std::uint32_t>(XGetPixel(img, x, y)));
    XDestroyImage(img);
  }
  XCloseDisplay(dpy);
  return out;
}
