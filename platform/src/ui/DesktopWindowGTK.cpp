// The desktop window on GTK 4: a GtkFixed holding, in painter's order, one drawing area per slice of
// the rendered view tree and, between them, a clipping holder for each live widget (the web view's
// engine). Input is taken in the capture phase on the toplevel: what lands on a live widget goes
// on to it, everything else becomes touches for the key window (Ctrl with the wheel, and a touchpad
// pinch, become two fingers).
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "../graphics/CairoGraphics.h"
#include "RendererInternal.h"
#include "platform/core/RunLoop.h"
#include "platform/device/Device.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Image.h"
#include "platform/ui/Application.h"
#include "platform/ui/DesktopWindow.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TextView.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace platform {

namespace {

constexpr const char* kDomain = "PlatformUIErrorDomain";
// A press this close to the left edge that moves this far to the right is the swipe back.
constexpr double kEdgeWidth = 20;
constexpr double kEdgeSwipeStart = 24;
constexpr double kEdgeSwipeDistance = 80;
// Two presses this close in time and place make a double tap.
constexpr double kMultiTapSeconds = 0.4;
constexpr double kMultiTapDistance = 12;
// Half the distance between the two fingers made up for a touchpad pinch.
constexpr double kPinchHalfSpread = 50;
// Ctrl and the mouse wheel pinch too (a mouse has no other way): each notch of the wheel scales by
// this much, and the fingers lift when the wheel has rested this long.
constexpr double kWheelPinchStep = 1.1;
constexpr guint kWheelPinchRestMillis = 300;
// The side of a drawn tile in points: small enough that a moving control sends little to the
// display, large enough that the toolkit has few widgets to walk.
constexpr double kTilePoints = 64;

std::weak_ptr<DesktopWindow>& currentWindow() {
  static std::weak_ptr<DesktopWindow> w;
  return w;
}

std::shared_ptr<ViewController> topController(const std::shared_ptr<Window>& w) {
  auto vc = w ? w->rootViewController() : nullptr;
  while (vc && vc->presentedViewController()) vc = vc->presentedViewController();
  return vc;
}

bool insideNativeWidget(std::shared_ptr<View> v) {
  for (; v; v = v->superview())
    if (v->nativeWidget()) return true;
  return false;
}

gint64 nowMicros() { return g_get_monotonic_time(); }

// The calling thread's processor time.
gint64 threadCpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<gint64>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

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
  struct ActiveTouch {
    Touch touch;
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

  // ---- life cycle ----

  ~Impl() { close(); }

  void close() {
    if (!window) return;
    if (tick) gtk_widget_remove_tick_callback(stack, tick);
    tick = 0;
    if (clock && afterPaintId) g_signal_handler_disconnect(clock, afterPaintId);
    afterPaintId = 0;
    clock = nullptr;
    if (wheelRest) g_source_remove(wheelRest);
    wheelRest = 0;
    if (watch) {
      g_source_destroy(watch);
      g_source_unref(watch);
      watch = nullptr;
    }
    for (auto& h : holders) releaseWidget(h);
    holders.clear();
    if (im) {
      gtk_im_context_set_client_widget(im, nullptr);
      g_object_unref(im);
      im = nullptr;
    }
    slices.clear();
    GtkWidget* w = window;
    window = nullptr;
    stack = nullptr;
    g_signal_handlers_disconnect_by_data(w, this);
    gtk_window_destroy(GTK_WINDOW(w));
  }

  // ---- watching the run loop's work ----

  struct WatchSource {
    GSource base;
    Impl* impl;
  };
  static gboolean watchPrepare(GSource* s, gint* timeout) {
    *timeout = -1;
    Impl* self = reinterpret_cast<WatchSource*>(s)->impl;
    return RunLoop::main().workGeneration() != self->seenGeneration;
  }
  static gboolean watchCheck(GSource* s) {
    gint t = 0;
    return watchPrepare(s, &t);
  }
  static gboolean watchDispatch(GSource* s, GSourceFunc, gpointer) {
    Impl* self = reinterpret_cast<WatchSource*>(s)->impl;
    self->seenGeneration = RunLoop::main().workGeneration();
    self->requestFrame();
    return G_SOURCE_CONTINUE;
  }

  void requestFrame() {
    if (!stack || tick) return;
    tick = gtk_widget_add_tick_callback(stack, onTick, this, nullptr);
  }

  // ---- frames ----

  static gboolean onTick(GtkWidget*, GdkFrameClock* frameClock, gpointer ud) {
    auto* self = static_cast<Impl*>(ud);
    self->connectClock(frameClock);
    bool animating = self->frame();
    if (animating) return G_SOURCE_CONTINUE;
    self->tick = 0;
    return G_SOURCE_REMOVE;
  }

  void connectClock(GdkFrameClock* frameClock) {
    if (clock == frameClock) return;
    if (clock && afterPaintId) g_signal_handler_disconnect(clock, afterPaintId);
    clock = frameClock;
    afterPaintId = g_signal_connect(clock, "after-paint", G_CALLBACK(onAfterPaint), this);
  }

  static void onAfterPaint(GdkFrameClock* frameClock, gpointer ud) {
    auto* self = static_cast<Impl*>(ud);
    if (!self->frameStart) return;
    gint64 end = nowMicros();
    self->painted = true;
    self->stats.frames++;
    self->stats.frameMillis.push_back(static_cast<double>(end - self->frameStart) / 1000.0);
    self->stats.frameCpuMillis.push_back(static_cast<double>(threadCpuMicros() - self->frameCpuStart) / 1000.0);
    self->frameStart = 0;
    if (self->pressPending && self->renderedSincePress) {
      self->pressPending = false;
      self->stats.pressToPaintFrames =
          static_cast<int>(gdk_frame_clock_get_frame_counter(frameClock) - self->pressFrame);
      self->stats.pressToPaintMillis = static_cast<double>(end - self->pressTime) / 1000.0;
    }
  }

  // Renders the key window's slices and places the live widgets; answers whether an animation runs.
  bool frame() {
    frameStart = nowMicros();
    frameCpuStart = threadCpuMicros();
    seenGeneration = RunLoop::main().workGeneration();
    if (pressPending) renderedSincePress = true;
    auto w = Application::shared().keyWindow();
    if (!w || w->isHidden()) w = nullptr;
    auto animated = w ? ui_internal::animatingExtents(w) : std::vector<ui_internal::AnimatedExtent>{};
    // Only the animations moved when nothing else ran since the last frame: redraw where their views
    // were and are. Anything else may have changed any view, and live widgets need their placements
    // from a whole pass: then everything is redrawn (the tiles still go out only where pixels changed).
    std::vector<Rect> damage;
    bool whole = needsWhole || w != drawnWindow.lock() || !holders.empty() || generationAtRender != seenGeneration;
    if (!whole) {
      for (const auto& was : lastAnimated)
        if (!std::any_of(animated.begin(), animated.end(),
                         [&](const auto& a) { return !a.view.owner_before(was.view) && !was.view.owner_before(a.view); })) {
          whole = true;  // an animation ended: its view's resting place comes from a whole pass
          break;
        }
    }
    if (!whole) {
      for (const auto& a : animated) damage.push_back(a.extent);
      for (const auto& was : lastAnimated) damage.push_back(was.extent);
      damage = deviceRects(ui_internal::widenDamageForText(w, deviceRects(damage)));
      if (damage.empty()) damage.push_back(Rect::make(0, 0, 1 / scale, 1 / scale));  // nothing moved
    }
    if (!whole) stats.partialFrames++;
    needsWhole = false;
    generationAtRender = seenGeneration;
    drawnWindow = w;
    lastAnimated = std::move(animated);

    std::vector<ui_internal::NativeWidgetPlacement> placements;
    ensureSlices(1);
    renderSlice(*slices[0], w, 0, damage, whole ? &placements : nullptr);
    ensureSlices(placements.size() + 1);
    for (size_t k = 1; k < slices.size(); ++k) {
      // Slices after the last live widget, or that draw nothing, are not shown.
      bool shown = k <= placements.size() && renderSlice(*slices[k], w, static_cast<int>(k), damage, nullptr);
      gtk_widget_set_visible(slices[k]->area, shown);
    }
    if (whole) syncHolders(placements);
    syncFocus(w);
    return w && !lastAnimated.empty();
  }

  // Rectangles in points grown to whole device pixels and cut to the screen.
  std::vector<Rect> deviceRects(const std::vector<Rect>& rects) const {
    std::vector<Rect> out;
    for (const Rect& r : rects) {
      double x0 = std::max(0.0, std::floor((r.minX() - 1) * scale)), y0 = std::max(0.0, std::floor((r.minY() - 1) * scale));
      double x1 = std::min(std::ceil(width * scale), std::ceil((r.maxX() + 1) * scale));
      double y1 = std::min(std::ceil(height * scale), std::ceil((r.maxY() + 1) * scale));
      if (x1 > x0 && y1 > y0) out.push_back(Rect::make(x0 / scale, y0 / scale, (x1 - x0) / scale, (y1 - y0) / scale));
    }
    return out;
  }

  void ensureSlices(size_t n) {
    while (slices.size() < n) makeSlice(slices.size());
  }

  // Draws one slice (cleared when there is no window) and hands the tiles that changed to the toolkit.
  bool renderSlice(Slice& s, const std::shared_ptr<Window>& w, int index, const std::vector<Rect>& damage,
                   std::vector<ui_internal::NativeWidgetPlacement>* widgets) {
    BitmapContext& target = s.target->context();
    bool drew = false;
    if (w) {
      drew = ui_internal::drawViewSlice(target, w, scale, index, damage, widgets);
    } else {
      cairo_t* cr = graphics_detail::cairoContext(target);
      cairo_save(cr);
      cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_surface_flush(graphics_detail::cairoSurface(target));
    }
    cairo_surface_t* src = graphics_detail::cairoSurface(target);
    const unsigned char* pixels = cairo_image_surface_get_data(src);
    const int stride = cairo_image_surface_get_stride(src);
    for (auto& tile : s.tiles) {
      Tile& t = *tile;
      if (!damage.empty()) {
        Rect box = Rect::make(t.x / scale, t.y / scale, t.w / scale, t.h / scale);
        if (!std::any_of(damage.begin(), damage.end(), [&](const Rect& r) { return r.intersects(box); })) continue;
      }
      if (updateTile(t, pixels, stride)) stats.tilesSent++;
    }
    return drew;
  }

  // Answers whether the tile changed.
  static bool updateTile(Tile& t, const unsigned char* pixels, int stride) {
    const size_t rowBytes = static_cast<size_t>(t.w) * 4;
    if (t.surface) {
      const unsigned char* mine = cairo_image_surface_get_data(t.surface);
      const int myStride = cairo_image_surface_get_stride(t.surface);
      bool same = true;
      for (int y = 0; y < t.h && same; ++y)
        same = std::memcmp(mine + static_cast<size_t>(y) * static_cast<size_t>(myStride),
                           pixels + static_cast<size_t>(t.y + y) * static_cast<size_t>(stride) + static_cast<size_t>(t.x) * 4,
                           rowBytes) == 0;
      if (same) return false;
    }
    // A new surface rather than new pixels in the old one: the toolkit's last frame may still hold it.
    cairo_surface_t* fresh = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, t.w, t.h);
    unsigned char* out = cairo_image_surface_get_data(fresh);
    const int outStride = cairo_image_surface_get_stride(fresh);
    for (int y = 0; y < t.h; ++y)
      std::memcpy(out + static_cast<size_t>(y) * static_cast<size_t>(outStride),
                  pixels + static_cast<size_t>(t.y + y) * static_cast<size_t>(stride) + static_cast<size_t>(t.x) * 4, rowBytes);
    cairo_surface_mark_dirty(fresh);
    if (t.surface) cairo_surface_destroy(t.surface);
    t.surface = fresh;
    gtk_widget_queue_draw(t.area);
    return true;
  }

  Slice& makeSlice(size_t index) {
    auto s = std::make_unique<Slice>();
    s->impl = this;
    s->area = gtk_fixed_new();
    gtk_widget_set_size_request(s->area, static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
    s->target = ImageContext::begin({width, height}, false, scale);
    ImageContext::popContext();  // drawn into only while a frame renders
    const int pw = s->target->context().width(), ph = s->target->context().height();
    // Tiles of kTilePoints points; the last row and column take what is left.
    const int step = static_cast<int>(std::lround(kTilePoints * scale));
    for (int y = 0; y < ph; y += step)
      for (int x = 0; x < pw; x += step) {
        auto t = std::make_unique<Tile>();
        t->slice = s.get();
        t->x = x;
        t->y = y;
        t->w = std::min(step, pw - x);
        t->h = std::min(step, ph - y);
        t->area = gtk_drawing_area_new();
        gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(t->area), static_cast<int>(std::ceil(t->w / scale)));
        gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(t->area), static_cast<int>(std::ceil(t->h / scale)));
        gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(t->area), drawTile, t.get(), nullptr);
        gtk_widget_set_can_target(t->area, FALSE);  // input is the toplevel's, decided by hit testing
        gtk_fixed_put(GTK_FIXED(s->area), t->area, x / scale, y / scale);
        s->tiles.push_back(std::move(t));
      }
    if (index > 0) gtk_widget_set_can_target(s->area, FALSE);
    gtk_fixed_put(GTK_FIXED(stack), s->area, 0, 0);
    slices.push_back(std::move(s));
    return *slices.back();
  }

  static void drawTile(GtkDrawingArea* area, cairo_t* cr, int, int, gpointer ud) {
    auto* t = static_cast<Tile*>(ud);
    if (!t->surface) return;
    double renderScale = t->slice->impl->scale;
    int deviceScale = gtk_widget_get_scale_factor(GTK_WIDGET(area));
    cairo_scale(cr, 1 / renderScale, 1 / renderScale);
    cairo_set_source_surface(cr, t->surface, 0, 0);
    // Pixel for pixel when the display's scale is the screen's; smooth otherwise.
    cairo_pattern_set_filter(cairo_get_source(cr),
                             std::fabs(deviceScale - renderScale) < 1e-9 ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
    cairo_paint(cr);
  }

  void releaseWidget(Holder& h) {
    if (h.widget) {
      gtk_widget_unparent(h.widget);  // the engine takes it back when it needs it
      g_object_unref(h.widget);
      h.widget = nullptr;
    }
    if (h.clip) gtk_fixed_remove(GTK_FIXED(stack), h.clip);
    h.clip = nullptr;
  }

  void syncHolders(const std::vector<ui_internal::NativeWidgetPlacement>& placements) {
    // Holders whose widget the engine took away (its view was destroyed) are empty now.
    for (auto& h : holders)
      if (h.widget && gtk_widget_get_parent(h.widget) != h.clip) {
        g_object_unref(h.widget);
        h.widget = nullptr;
      }
    while (holders.size() > placements.size()) {
      releaseWidget(holders.back());
      holders.pop_back();
    }
    GtkWidget* previous = slices[0]->area;
    for (size_t i = 0; i < placements.size(); ++i) {
      const auto& p = placements[i];
      if (i >= holders.size()) {
        Holder h;
        h.clip = gtk_fixed_new();
        gtk_widget_set_overflow(h.clip, GTK_OVERFLOW_HIDDEN);
        gtk_fixed_put(GTK_FIXED(stack), h.clip, 0, 0);
        holders.push_back(h);
      }
      Holder& h = holders[i];
      auto* widget = static_cast<GtkWidget*>(p.widget);
      if (h.widget != widget) {
        if (h.widget) {
          gtk_widget_unparent(h.widget);
          g_object_unref(h.widget);
        }
        g_object_ref(widget);
        GtkWidget* parent = gtk_widget_get_parent(widget);
        if (parent && GTK_IS_WINDOW(parent))
          gtk_window_set_child(GTK_WINDOW(parent), nullptr);
        else if (parent)
          gtk_widget_unparent(widget);
        gtk_fixed_put(GTK_FIXED(h.clip), widget, 0, 0);
        h.widget = widget;
      }
      h.view = p.view;
      bool shown = p.visible.size.width >= 1 && p.visible.size.height >= 1 && p.alpha > 0.001;
      gtk_widget_set_visible(h.clip, shown);
      gtk_fixed_move(GTK_FIXED(stack), h.clip, p.visible.origin.x, p.visible.origin.y);
      gtk_widget_set_size_request(h.clip, static_cast<int>(std::lround(p.visible.size.width)),
                                  static_cast<int>(std::lround(p.visible.size.height)));
      gtk_fixed_move(GTK_FIXED(h.clip), widget, p.frame.origin.x - p.visible.origin.x,
                     p.frame.origin.y - p.visible.origin.y);
      gtk_widget_set_size_request(widget, static_cast<int>(std::lround(p.frame.size.width)),
                                  static_cast<int>(std::lround(p.frame.size.height)));
      gtk_widget_set_opacity(h.clip, p.alpha);
      // Painter's order: slice i, widget i, slice i + 1.
      if (gtk_widget_get_prev_sibling(h.clip) != previous) gtk_widget_insert_after(h.clip, stack, previous);
      previous = h.clip;
      if (i + 1 < slices.size()) {
        GtkWidget* next = slices[i + 1]->area;
        if (gtk_widget_get_prev_sibling(next) != previous) gtk_widget_insert_after(next, stack, previous);
        previous = next;
      }
    }
  }

  // The input method follows the kit's first responder.
  void syncFocus(const std::shared_ptr<Window>& w) {
    auto focus = w ? std::dynamic_pointer_cast<TextView>(w->firstResponder()) : nullptr;
    if (focus && !imFocused) {
      gtk_widget_grab_focus(slices[0]->area);
      gtk_im_context_focus_in(im);
      imFocused = true;
    } else if (!focus && imFocused) {
      gtk_im_context_focus_out(im);
      gtk_im_context_reset(im);
      imFocused = false;
    }
    if (focus) {
      Rect r = focus->convertRect_toView(focus->bounds(), nullptr);
      GdkRectangle area{static_cast<int>(r.minX()), static_cast<int>(r.maxY()), 1, 1};
      gtk_im_context_set_cursor_location(im, &area);
    }
  }

  // ---- input ----

  // The event's position in the window's points.
  bool pointOf(GdkEvent* e, Point& out) {
    double x = 0, y = 0;
    if (!gdk_event_get_position(e, &x, &y)) {
      // Wheel events come without a position here: where the pointer is now.
      GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
      GdkSeat* seat = surface ? gdk_display_get_default_seat(gdk_surface_get_display(surface)) : nullptr;
      GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!device || !surface || !gdk_surface_get_device_position(surface, device, &x, &y, nullptr)) return false;
    }
    double sx = 0, sy = 0;
    gtk_native_get_surface_transform(GTK_NATIVE(window), &sx, &sy);
    double px = 0, py = 0;
    if (!gtk_widget_translate_coordinates(window, stack, x - sx, y - sy, &px, &py)) return false;
    out = {px, py};
    // Outside the screen (the title bar): the toolkit's own.
    return px >= 0 && py >= 0 && px < width && py < height;
  }

  Touch makeTouch(Point p) {
    Touch t;
    t.identifier = nextTouchId++;
    t.locationInWindow = t.previousLocationInWindow = p;
    t.timestamp = RunLoop::main().now();
    return t;
  }

  static void moveTouch(Touch& t, Point p) {
    t.previousLocationInWindow = t.locationInWindow;
    t.locationInWindow = p;
    t.timestamp = RunLoop::main().now();
  }

  // Where a press lands: the kit's (true), a live widget's (false, the event goes on to it).
  bool pressIsKits(const std::shared_ptr<Window>& w, Point p) {
    auto hit = w->hitTest(w->convertPoint_fromView(p, nullptr));
    if (hit && insideNativeWidget(hit)) {
      // The page takes the keyboard from the kit's text views.
      w->endEditing(true);
      return false;
    }
    if (slices.size() > 0) gtk_widget_grab_focus(slices[0]->area);
    return true;
  }

  void notePress() {
    pressPending = true;
    renderedSincePress = false;
    pressTime = nowMicros();
    pressFrame = clock ? gdk_frame_clock_get_frame_counter(clock) : 0;
  }

  // The kit's reaction to input ran outside the loop's queue; its posted work runs on the next turn.
  void afterInput() {
    RunLoop::main().noteExternalWork();
    requestFrame();
  }

  bool swipeBack(const std::shared_ptr<Window>& w) {
    auto nav = std::dynamic_pointer_cast<NavigationController>(topController(w));
    return nav && nav->swipeBack();
  }

  static gboolean onEvent(GtkEventControllerLegacy*, GdkEvent* e, gpointer ud) {
    return static_cast<Impl*>(ud)->handle(e) ? TRUE : FALSE;
  }

  bool handle(GdkEvent* e) {
    auto w = Application::shared().keyWindow();
    if (!w) return false;
    GdkEventType type = gdk_event_get_event_type(e);
    Point p;
    switch (type) {
      case GDK_BUTTON_PRESS: {
        guint button = gdk_button_event_get_button(e);
        if (!pointOf(e, p)) return false;
        if (button == 8) {  // the pointer's back button
          bool done = swipeBack(w);
          afterInput();
          return done;
        }
        if (wheelPinching) endPinch(w, false);
        if (button != GDK_BUTTON_PRIMARY || pointerOwned || !touches.empty()) return false;
        if (!pressIsKits(w, p)) return false;
        pointerOwned = true;
        pointerTouch = makeTouch(p);
        gint64 now = nowMicros();
        bool again = lastTapCount > 0 && now - lastTapTime < static_cast<gint64>(kMultiTapSeconds * 1e6) &&
                     std::hypot(p.x - lastTapPoint.x, p.y - lastTapPoint.y) < kMultiTapDistance;
        pointerTouch.tapCount = again ? lastTapCount + 1 : 1;
        pressPoint = p;
        edgeCandidate = p.x < kEdgeWidth;
        edgeSwiping = false;
        notePress();
        w->sendTouchesBegan({pointerTouch});
        afterInput();
        return true;
      }
      case GDK_MOTION_NOTIFY: {
        if (!pointerOwned) return false;
        if (!pointOf(e, p)) return true;
        moveTouch(pointerTouch, p);
        double dx = p.x - pressPoint.x, dy = p.y - pressPoint.y;
        if (edgeCandidate && !edgeSwiping && dx > kEdgeSwipeStart && dx > 2 * std::fabs(dy)) {
          edgeSwiping = true;
          w->sendTouchesCancelled({pointerTouch});
        } else if (!edgeSwiping) {
          w->sendTouchesMoved({pointerTouch});
        }
        afterInput();
        return true;
      }
      case GDK_BUTTON_RELEASE: {
        if (!pointerOwned || gdk_button_event_get_button(e) != GDK_BUTTON_PRIMARY) return pointerOwned;
        pointerOwned = false;
        if (pointOf(e, p)) moveTouch(pointerTouch, p);
        if (edgeSwiping) {
          if (pointerTouch.locationInWindow.x - pressPoint.x > kEdgeSwipeDistance) swipeBack(w);
        } else {
          w->sendTouchesEnded({pointerTouch});
          lastTapTime = nowMicros();
          lastTapPoint = pointerTouch.locationInWindow;
          lastTapCount = pointerTouch.tapCount;
        }
        afterInput();
        return true;
      }
      case GDK_TOUCH_BEGIN:
      case GDK_TOUCH_UPDATE:
      case GDK_TOUCH_END:
      case GDK_TOUCH_CANCEL: return handleTouch(w, e, type);
      case GDK_TOUCHPAD_PINCH: return handlePinch(w, e);
      case GDK_SCROLL:
        if (!(gdk_event_get_modifier_state(e) & GDK_CONTROL_MASK)) return false;
        return handleWheelPinch(w, e);
      default: return false;
    }
  }

  bool handleTouch(const std::shared_ptr<Window>& w, GdkEvent* e, GdkEventType type) {
    GdkEventSequence* seq = gdk_event_get_event_sequence(e);
    Point p;
    if (!pointOf(e, p)) return false;
    auto it = touches.find(seq);
    if (type == GDK_TOUCH_BEGIN) {
      if (pointerOwned) return true;
      // The first finger decides whose gesture it is; later fingers join it.
      if (touches.empty() && !pressIsKits(w, p)) return false;
      Touch t = makeTouch(p);
      touches[seq] = t;
      notePress();
      w->sendTouchesBegan({t});
      afterInput();
      return true;
    }
    if (it == touches.end()) return false;
    moveTouch(it->second, p);
    Touch t = it->second;
    if (type == GDK_TOUCH_UPDATE) {
      w->sendTouchesMoved({t});
    } else {
      touches.erase(it);
      if (type == GDK_TOUCH_END)
        w->sendTouchesEnded({t});
      else
        w->sendTouchesCancelled({t});
    }
    afterInput();
    return true;
  }

  // A pinch is two fingers either side of a centre, kPinchHalfSpread × spread from it.
  void beginPinch(const std::shared_ptr<Window>& w, Point centre) {
    pinching = true;
    pinchCentre = centre;
    pinchA = makeTouch({centre.x - kPinchHalfSpread, centre.y});
    pinchB = makeTouch({centre.x + kPinchHalfSpread, centre.y});
    w->sendTouchesBegan({pinchA, pinchB});
  }
  void movePinch(const std::shared_ptr<Window>& w, double spread) {
    moveTouch(pinchA, {pinchCentre.x - kPinchHalfSpread * spread, pinchCentre.y});
    moveTouch(pinchB, {pinchCentre.x + kPinchHalfSpread * spread, pinchCentre.y});
    w->sendTouchesMoved({pinchA, pinchB});
  }
  void endPinch(const std::shared_ptr<Window>& w, bool cancelled) {
    pinching = false;
    if (wheelPinching) {
      wheelPinching = false;
      if (wheelRest) g_source_remove(wheelRest);
      wheelRest = 0;
    }
    if (cancelled)
      w->sendTouchesCancelled({pinchA, pinchB});
    else
      w->sendTouchesEnded({pinchA, pinchB});
    afterInput();
  }
  bool canBeginPinch(GdkEvent* e, const std::shared_ptr<Window>& w, Point& p) {
    return !pinching && !pointerOwned && touches.empty() && pointOf(e, p) && pressIsKits(w, p);
  }

  // A touchpad pinch is made into two fingers that move apart or together by its scale.
  bool handlePinch(const std::shared_ptr<Window>& w, GdkEvent* e) {
    GdkTouchpadGesturePhase phase = gdk_touchpad_event_get_gesture_phase(e);
    if (phase == GDK_TOUCHPAD_GESTURE_PHASE_BEGIN) {
      Point p;
      if (!canBeginPinch(e, w, p)) return false;
      beginPinch(w, p);
    } else if (!pinching || wheelPinching) {
      return false;
    } else if (phase == GDK_TOUCHPAD_GESTURE_PHASE_UPDATE) {
      movePinch(w, gdk_touchpad_event_get_pinch_scale(e));
    } else {
      endPinch(w, phase != GDK_TOUCHPAD_GESTURE_PHASE_END);
      return true;
    }
    afterInput();
    return true;
  }

  // Ctrl and the wheel: two fingers at the pointer, apart by a step per notch up, together per notch
  // down, lifted once the wheel rests.
  bool handleWheelPinch(const std::shared_ptr<Window>& w, GdkEvent* e) {
    double notches = 0;
    switch (gdk_scroll_event_get_direction(e)) {
      case GDK_SCROLL_UP: notches = 1; break;
      case GDK_SCROLL_DOWN: notches = -1; break;
      case GDK_SCROLL_SMOOTH: {
        double dx = 0, dy = 0;
        gdk_scroll_event_get_deltas(e, &dx, &dy);
        notches = -dy;
        break;
      }
      default: return false;
    }
    if (!wheelPinching) {
      Point p;
      if (notches == 0 || !canBeginPinch(e, w, p)) return false;
      wheelPinching = true;
      wheelScale = 1;
      beginPinch(w, p);
    }
    wheelScale *= std::pow(kWheelPinchStep, notches);
    movePinch(w, wheelScale);
    if (wheelRest) g_source_remove(wheelRest);
    wheelRest = g_timeout_add(kWheelPinchRestMillis, onWheelRest, this);
    afterInput();
    return true;
  }
  static gboolean onWheelRest(gpointer ud) {
    auto* self = static_cast<Impl*>(ud);
    self->wheelRest = 0;  // this source ends with the call
    if (auto w = Application::shared().keyWindow(); w && self->wheelPinching) self->endPinch(w, false);
    self->wheelPinching = false;
    self->pinching = false;
    return G_SOURCE_REMOVE;
  }

  std::shared_ptr<TextView> focusedTextView() const {
    auto w = Application::shared().keyWindow();
    return w ? std::dynamic_pointer_cast<TextView>(w->firstResponder()) : nullptr;
  }

  // What the input method is composing is shown in the focused view until it commits or drops it.
  static void onPreeditChanged(GtkIMContext* context, gpointer ud) {
    auto* self = static_cast<Impl*>(ud);
    char* preedit = nullptr;
    gtk_im_context_get_preedit_string(context, &preedit, nullptr, nullptr);
    if (auto focus = self->focusedTextView()) focus->setMarkedText(preedit ? preedit : "");
    g_free(preedit);
    self->afterInput();
  }
  static void onPreeditEnd(GtkIMContext*, gpointer ud) {
    auto* self = static_cast<Impl*>(ud);
    if (auto focus = self->focusedTextView()) focus->setMarkedText("");
    self->afterInput();
  }

  static void onCommit(GtkIMContext*, const char* text, gpointer ud) {
    auto* self = static_cast<Impl*>(ud);
    if (!text) return;
    if (auto focus = self->focusedTextView()) focus->setMarkedText("");
    // One change per character, as text delegates written for a phone keyboard expect them; the focus
    // may move on a line break.
    const char* p = text;
    while (*p) {
      const char* next = g_utf8_next_char(p);
      auto focus = self->focusedTextView();
      if (!focus) break;
      focus->insertText(std::string(p, next));
      p = next;
    }
    self->afterInput();
  }

  static gboolean onKeyPressed(GtkEventControllerKey*, guint keyval, guint, GdkModifierType, gpointer ud) {
    auto* self = static_cast<Impl*>(ud);
    auto focus = self->focusedTextView();
    if (!focus) return FALSE;
    switch (keyval) {
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter: focus->insertText("\n"); break;
      case GDK_KEY_BackSpace: focus->deleteBackward(); break;
      default: return FALSE;
    }
    self->afterInput();
    return TRUE;
  }

  static gboolean onCloseRequest(GtkWindow*, gpointer ud) {
    auto* self = static_cast<Impl*>(ud);
    // Closed from the loop, outside the toolkit's signal.
    std::weak_ptr<DesktopWindow> weak = currentWindow();
    RunLoop::main().async([weak] {
      auto dw = weak.lock();
      if (!dw) return;
      auto handler = dw->m_impl->closeHandler;
      dw->close();
      if (handler) handler();
    });
    (void)self;
    return TRUE;
  }
};

Result<std::shared_ptr<DesktopWindow>> DesktopWindow::open(const DesktopWindowOptions& options) {
  PLATFORM_ASSERT_MAIN_THREAD();
  if (auto existing = currentWindow().lock(); existing && existing->isOpen())
    return Error::make(kDomain, 2, "a desktop window is open already");
  setenv("GTK_A11Y", "none", 0);
  if (!gtk_init_check()) return Error::make(kDomain, 1, "no display: a desktop window needs an X11 or Wayland display");

  std::shared_ptr<DesktopWindow> dw(new DesktopWindow());
  Impl& d = *dw->m_impl;
  d.owner = dw.get();
  auto bounds = device::mainScreenBounds();
  d.width = bounds.width;
  d.height = bounds.height;
  d.scale = device::mainScreenScale();

  d.window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(d.window), options.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(d.window), options.decorated);
  gtk_window_set_resizable(GTK_WINDOW(d.window), FALSE);
  d.stack = gtk_fixed_new();
  gtk_widget_set_size_request(d.stack, static_cast<int>(std::lround(d.width)), static_cast<int>(std::lround(d.height)));
  gtk_widget_set_overflow(d.stack, GTK_OVERFLOW_HIDDEN);
  gtk_window_set_child(GTK_WINDOW(d.window), d.stack);

  Impl::Slice& base = d.makeSlice(0);
  gtk_widget_set_focusable(base.area, TRUE);

  GtkEventController* legacy = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(legacy, GTK_PHASE_CAPTURE);
  g_signal_connect(legacy, "event", G_CALLBACK(Impl::onEvent), &d);
  gtk_widget_add_controller(d.window, legacy);

  d.im = gtk_im_multicontext_new();
  gtk_im_context_set_client_widget(d.im, base.area);
  g_signal_connect(d.im, "commit", G_CALLBACK(Impl::onCommit), &d);
  g_signal_connect(d.im, "preedit-changed", G_CALLBACK(Impl::onPreeditChanged), &d);
  g_signal_connect(d.im, "preedit-end", G_CALLBACK(Impl::onPreeditEnd), &d);
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_key_set_im_context(GTK_EVENT_CONTROLLER_KEY(keys), d.im);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(Impl::onKeyPressed), &d);
  gtk_widget_add_controller(base.area, keys);

  g_signal_connect(d.window, "close-request", G_CALLBACK(Impl::onCloseRequest), &d);

  static GSourceFuncs funcs = {Impl::watchPrepare, Impl::watchCheck, Impl::watchDispatch, nullptr, nullptr, nullptr};
  d.watch = g_source_new(&funcs, sizeof(Impl::WatchSource));
  reinterpret_cast<Impl::WatchSource*>(d.watch)->impl = &d;
  g_source_set_name(d.watch, "platform::DesktopWindow");
  g_source_set_priority(d.watch, G_PRIORITY_DEFAULT_IDLE);
  g_source_attach(d.watch, g_main_context_default());

  currentWindow() = dw;
  gtk_window_present(GTK_WINDOW(d.window));
  d.requestFrame();
  return dw;
}

std::shared_ptr<DesktopWindow> DesktopWindow::current() {
  auto w = currentWindow().lock();
  return w && w->isOpen() ? w : nullptr;
}

DesktopWindow::DesktopWindow() : m_impl(std::make_unique<Impl>()) {}

DesktopWindow::~DesktopWindow() { close(); }

void DesktopWindow::close() {
  PLATFORM_ASSERT_MAIN_THREAD();
  m_impl->close();
}

bool DesktopWindow::isOpen() const { return m_impl->window != nullptr; }
void DesktopWindow::setCloseHandler(std::function<void()> handler) { m_impl->closeHandler = std::move(handler); }
void DesktopWindow::setNeedsDisplay() {
  m_impl->needsWhole = true;
  m_impl->requestFrame();
}
Size DesktopWindow::size() const { return {m_impl->width, m_impl->height}; }
double DesktopWindow::scale() const { return m_impl->scale; }
bool DesktopWindow::hasPainted() const { return m_impl->painted; }
DesktopFrameStats DesktopWindow::frameStats() const {
  DesktopFrameStats s = m_impl->stats;
  s.tilesPerSlice = m_impl->slices.empty() ? 0 : m_impl->slices[0]->tiles.size();
  return s;
}
void DesktopWindow::resetFrameStats() {
  m_impl->stats = {};
  m_impl->pressPending = false;
}

}  // namespace platform

// Last: the X11 headers define macros (None, Status) that the platform's headers use as names.
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace platform {

unsigned long DesktopWindow::x11WindowId() const {
#ifdef GDK_WINDOWING_X11
  if (!m_impl->window) return 0;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(m_impl->window));
  if (surface && GDK_IS_X11_SURFACE(surface)) return gdk_x11_surface_get_xid(surface);
#endif
  return 0;
}

}  // namespace platform
