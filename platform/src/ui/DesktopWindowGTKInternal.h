// The desktop window's state on GTK 4, shared by its three parts: the window, its life cycle and the
// frame clock (DesktopWindowGTK.cpp); painting the rendered tree into tiles and placing the live widgets
// between slices (DesktopWindowPainting.cpp); and input (DesktopWindowInput.cpp).
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "RendererInternal.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/ui/DesktopWindow.h"
#include "platform/ui/TextView.h"
#include "platform/ui/Window.h"

namespace platform {

struct DesktopWindow::Impl {
  // One drawn slice of the tree: a bitmap kept from frame to frame, shown as tiles so that the
  // toolkit redraws (and sends to the display) only the tiles whose pixels changed.
  struct Slice;
  struct Tile {
    Slice* slice = nullptr;
    GtkWidget* area = nullptr;
    cairo_surface_t* surface = nullptr;  // a copy of the tile's pixels, replaced when they change
    int x = 0, y = 0, w = 0, h = 0;      // device pixels in the slice's bitmap
  };
  struct Slice {
    Impl* impl = nullptr;
    GtkWidget* area = nullptr;  // holds the tiles
    std::unique_ptr<ImageContext> target;
    std::vector<std::unique_ptr<Tile>> tiles;
    ~Slice() {
      for (auto& t : tiles)
        if (t->surface) cairo_surface_destroy(t->surface);
    }
  };
  // A live widget inside its clipping holder.
  struct Holder {
    GtkWidget* clip = nullptr;    // GtkFixed with hidden overflow, at the visible part of the view
    GtkWidget* widget = nullptr;  // a reference of ours while we hold it
    std::weak_ptr<View> view;
  };

  DesktopWindow* owner = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* stack = nullptr;
  std::vector<std::unique_ptr<Slice>> slices;
  std::vector<Holder> holders;
  GtkIMContext* im = nullptr;
  bool imFocused = false;
  GSource* watch = nullptr;
  guint tick = 0;
  GdkFrameClock* clock = nullptr;
  gulong afterPaintId = 0;
  std::uint64_t seenGeneration = 0;
  double width = 375, height = 667, scale = 2;
  // What the last frame drew from.
  std::uint64_t generationAtRender = 0;
  bool needsWhole = true;
  std::weak_ptr<Window> drawnWindow;
  std::vector<ui_internal::AnimatedExtent> lastAnimated;
  std::function<void()> closeHandler;
  bool painted = false;

  // Input state.
  int nextTouchId = 1;
  bool pointerOwned = false;  // the current press is the kit's (not a live widget's)
  Touch pointerTouch;
  Point pressPoint;
  bool edgeCandidate = false;
  bool edgeSwiping = false;
  gint64 lastTapTime = 0;
  Point lastTapPoint;
  int lastTapCount = 0;
  std::map<GdkEventSequence*, Touch> touches;
  bool pinching = false;
  bool wheelPinching = false;  // the pinch is the wheel's (not the touchpad's)
  double wheelScale = 1;
  guint wheelRest = 0;
  Touch pinchA, pinchB;
  Point pinchCentre;

  // Frame figures.
  gint64 frameStart = 0;
  gint64 frameCpuStart = 0;
  DesktopFrameStats stats;
  bool pressPending = false;
  bool renderedSincePress = false;
  gint64 pressTime = 0;
  gint64 pressFrame = 0;

  ~Impl() { close(); }

  // The monotonic clock, and the calling thread's processor time.
  static gint64 nowMicros();
  static gint64 threadCpuMicros();

  // ---- life cycle and the frame clock (DesktopWindowGTK.cpp) ----

  void close();
  static gboolean watchPrepare(GSource* s, gint* timeout);
  static gboolean watchCheck(GSource* s);
  static gboolean watchDispatch(GSource* s, GSourceFunc, gpointer);
  void requestFrame();
  static gboolean onTick(GtkWidget*, GdkFrameClock* frameClock, gpointer ud);
  void connectClock(GdkFrameClock* frameClock);
  static void onAfterPaint(GdkFrameClock* frameClock, gpointer ud);
  static gboolean onCloseRequest(GtkWindow*, gpointer ud);

  // Watches the run loop's work: a frame is asked for whenever it ran.
  struct WatchSource {
    GSource base;
    Impl* impl;
  };

  // ---- painting (DesktopWindowPainting.cpp) ----

  bool frame();
  std::vector<Rect> deviceRects(const std::vector<Rect>& rects) const;
  void ensureSlices(size_t n);
  bool renderSlice(Slice& s, const std::shared_ptr<Window>& w, int index, const std::vector<Rect>& damage,
                   std::vector<ui_internal::NativeWidgetPlacement>* widgets);
  static bool updateTile(Tile& t, const unsigned char* pixels, int stride);
  Slice& makeSlice(size_t index);
  static void drawTile(GtkDrawingArea* area, cairo_t* cr, int, int, gpointer ud);
  void releaseWidget(Holder& h);
  void syncHolders(const std::vector<ui_internal::NativeWidgetPlacement>& placements);

  // ---- input (DesktopWindowInput.cpp) ----

  void connectInput(GtkWidget* focusArea);
  void syncFocus(const std::shared_ptr<Window>& w);
  bool pointOf(GdkEvent* e, Point& out);
  Touch makeTouch(Point p);
  static void moveTouch(Touch& t, Point p);
  bool pressIsKits(const std::shared_ptr<Window>& w, Point p);
  void notePress();
  void afterInput();
  bool swipeBack(const std::shared_ptr<Window>& w);
  static gboolean onEvent(GtkEventControllerLegacy*, GdkEvent* e, gpointer ud);
  bool handle(GdkEvent* e);
  bool handleTouch(const std::shared_ptr<Window>& w, GdkEvent* e, GdkEventType type);
  void beginPinch(const std::shared_ptr<Window>& w, Point centre);
  void movePinch(const std::shared_ptr<Window>& w, double spread);
  void endPinch(const std::shared_ptr<Window>& w, bool cancelled);
  bool canBeginPinch(GdkEvent* e, const std::shared_ptr<Window>& w, Point& p);
  bool handlePinch(const std::shared_ptr<Window>& w, GdkEvent* e);
  bool handleWheelPinch(const std::shared_ptr<Window>& w, GdkEvent* e);
  static gboolean onWheelRest(gpointer ud);
  std::shared_ptr<TextView> focusedTextView() const;
  static void onPreeditChanged(GtkIMContext* context, gpointer ud);
  static void onPreeditEnd(GtkIMContext*, gpointer ud);
  static void onCommit(GtkIMContext*, const char* text, gpointer ud);
  static gboolean onKeyPressed(GtkEventControllerKey*, guint keyval, guint, GdkModifierType, gpointer ud);
};

}  // namespace platform
