// The desktop window on GTK 4: a GtkFixed holding, in painter's order, one drawing area per slice of
// the rendered view tree and, between them, a clipping holder for each live widget (the web view's
// engine). Input is taken in the capture phase on the toplevel: what lands on a live widget goes
// on to it, everything else becomes touches for the key window (Ctrl with the wheel, and a touchpad
// pinch, become two fingers).
//
// This file holds the window, its life cycle and the frame clock; painting and input have their own.
#include <gtk/gtk.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "DesktopWindowGTKInternal.h"
#include "platform/core/RunLoop.h"
#include "platform/device/Device.h"
#include "platform/ui/Application.h"
#include "platform/ui/DesktopWindow.h"

namespace platform {

namespace {

constexpr const char* kDomain = "PlatformUIErrorDomain";

// Holds the window weakly, so the pointer returned by open() decides how long it lives.
std::weak_ptr<DesktopWindow>& currentWindow() {
  static std::weak_ptr<DesktopWindow> w;
  return w;
}

}  // namespace

gint64 DesktopWindow::Impl::nowMicros() { return g_get_monotonic_time(); }

// Whole seconds and nanoseconds are joined into microseconds: 2 s and 345678 ns give 2000345, the
// remainder below a microsecond being dropped.
gint64 DesktopWindow::Impl::threadCpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<gint64>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Runs at most once per opened window: a null `window` marks it closed, so an explicit close
// followed by the destructors does no harm. The callbacks below carry a raw `this` and have to go
// before the Impl does.
void DesktopWindow::Impl::close() {
  if (!window) return;
  if (tick) gtk_widget_remove_tick_callback(stack, tick);
  tick = 0;
  if (clock && afterPaintId) g_signal_handler_disconnect(clock, afterPaintId);
  afterPaintId = 0;
  clock = nullptr;
  if (wheelRest) g_source_remove(wheelRest);
  wheelRest = 0;
  // Destroying detaches the source from the main context; the unref then gives up the reference
  // kept since g_source_new.
  if (watch) {
    g_source_destroy(watch);
    g_source_unref(watch);
    watch = nullptr;
  }
  // Each holder has its own reference to a live widget, given up while the window still exists.
  for (auto& h : holders) releaseWidget(h);
  holders.clear();
  if (im) {
    gtk_im_context_set_client_widget(im, nullptr);
    g_object_unref(im);
    im = nullptr;
  }
  slices.clear();
  // The fields are cleared before the toolkit tears the window down, so anything that re-enters
  // meanwhile finds isOpen() false and requestFrame() doing nothing.
  GtkWidget* w = window;
  window = nullptr;
  stack = nullptr;
  g_signal_handlers_disconnect_by_data(w, this);
  gtk_window_destroy(GTK_WINDOW(w));
}

// Ready when the run loop's work generation differs from the one last seen; the timeout of -1
// means this source never wakes the loop by time.
gboolean DesktopWindow::Impl::watchPrepare(GSource* s, gint* timeout) {
  *timeout = -1;
  Impl* self = reinterpret_cast<WatchSource*>(s)->impl;
  return RunLoop::main().workGeneration() != self->seenGeneration;
}

gboolean DesktopWindow::Impl::watchCheck(GSource* s) {
  gint t = 0;
  return watchPrepare(s, &t);
}

// The generation is recorded first; otherwise the source would stay ready and be dispatched over
// and over.
gboolean DesktopWindow::Impl::watchDispatch(GSource* s, GSourceFunc, gpointer) {
  Impl* self = reinterpret_cast<WatchSource*>(s)->impl;
  self->seenGeneration = RunLoop::main().workGeneration();
  self->requestFrame();
  return G_SOURCE_CONTINUE;
}

// A nonzero `tick` means a callback is already installed, so repeated requests before the next
// frame share one.
void DesktopWindow::Impl::requestFrame() {
  if (!stack || tick) return;
  tick = gtk_widget_add_tick_callback(stack, onTick, this, nullptr);
}

// Stays installed while frame() reports animation. Otherwise it removes itself, and `tick` is
// zeroed so that the next requestFrame() can install a new one.
gboolean DesktopWindow::Impl::onTick(GtkWidget*, GdkFrameClock* frameClock, gpointer ud) {
  auto* self = static_cast<Impl*>(ud);
  self->connectClock(frameClock);
  bool animating = self->frame();
  if (animating) return G_SOURCE_CONTINUE;
  self->tick = 0;
  return G_SOURCE_REMOVE;
}

// Follows the stack's frame clock, moving the after-paint handler if a tick brings a different
// clock.
void DesktopWindow::Impl::connectClock(GdkFrameClock* frameClock) {
  if (clock == frameClock) return;
  if (clock && afterPaintId) g_signal_handler_disconnect(clock, afterPaintId);
  clock = frameClock;
  afterPaintId = g_signal_connect(clock, "after-paint", G_CALLBACK(onAfterPaint), this);
}

// A zero `frameStart` means no frame is being timed, so that paint is not counted. Times go from
// microseconds to milliseconds: 16700 becomes 16.7. A press at frame counter 120 first painted at
// 122 is recorded as 2 frames.
void DesktopWindow::Impl::onAfterPaint(GdkFrameClock* frameClock, gpointer ud) {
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

gboolean DesktopWindow::Impl::onCloseRequest(GtkWindow*, gpointer ud) {
  auto* self = static_cast<Impl*>(ud);
  // Closed from the loop, outside the toolkit's signal.
  std::weak_ptr<DesktopWindow> weak = currentWindow();
  // The weak capture lets the queued work do nothing if the window has gone by then.
  RunLoop::main().async([weak] {
    auto dw = weak.lock();
    if (!dw) return;
    // Copied so that the handler can run after the close, even if it sets another one.
    auto handler = dw->m_impl->closeHandler;
    dw->close();
    if (handler) handler();
  });
  (void)self;
  // TRUE stops GTK's default handling, which would destroy the window at once.
  return TRUE;
}

Result<std::shared_ptr<DesktopWindow>> DesktopWindow::open(const DesktopWindowOptions& options) {
  PLATFORM_ASSERT_MAIN_THREAD();
  // A closed window that somebody still holds does not block a new one.
  if (auto existing = currentWindow().lock(); existing && existing->isOpen())
    return Error::make(kDomain, 2, "a desktop window is open already");
  // The final 0 keeps a value already in the environment; this comes before GTK is initialised.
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
  // The size is in points, not device pixels: 375 by 667 at scale 2 still asks for 375 by 667.
  gtk_widget_set_size_request(d.stack, static_cast<int>(std::lround(d.width)), static_cast<int>(std::lround(d.height)));
  gtk_widget_set_overflow(d.stack, GTK_OVERFLOW_HIDDEN);
  gtk_window_set_child(GTK_WINDOW(d.window), d.stack);

  // Slice 0 exists from the start because its area takes the keyboard focus.
  Impl::Slice& base = d.makeSlice(0);
  gtk_widget_set_focusable(base.area, TRUE);

  d.connectInput(base.area);

  g_signal_connect(d.window, "close-request", G_CALLBACK(Impl::onCloseRequest), &d);

  // Static because the source keeps a pointer to this table.
  static GSourceFuncs funcs = {Impl::watchPrepare, Impl::watchCheck, Impl::watchDispatch, nullptr, nullptr, nullptr};
  d.watch = g_source_new(&funcs, sizeof(Impl::WatchSource));
  reinterpret_cast<Impl::WatchSource*>(d.watch)->impl = &d;
  g_source_set_name(d.watch, "platform::DesktopWindow");
  // At idle priority it is dispatched only when no more urgent source is ready.
  g_source_set_priority(d.watch, G_PRIORITY_DEFAULT_IDLE);
  g_source_attach(d.watch, g_main_context_default());

  currentWindow() = dw;
  gtk_window_present(GTK_WINDOW(d.window));
  // The first frame is asked for directly, without waiting for the run loop's generation to
  // change.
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
// Marks the whole tree for redrawing; on a closed window the frame request is ignored.
void DesktopWindow::setNeedsDisplay() {
  m_impl->needsWhole = true;
  m_impl->requestFrame();
}
Size DesktopWindow::size() const { return {m_impl->width, m_impl->height}; }
double DesktopWindow::scale() const { return m_impl->scale; }
bool DesktopWindow::hasPainted() const { return m_impl->painted; }
// The tile count is read from the first slice at the time of the call, and is 0 once closing has
// cleared the slices.
DesktopFrameStats DesktopWindow::frameStats() const {
  DesktopFrameStats s = m_impl->stats;
  s.tilesPerSlice = m_impl->slices.empty() ? 0 : m_impl->slices[0]->tiles.size();
  return s;
}
// Forgets a press still waiting for its paint, so it cannot show up in the new figures.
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

// Returns 0 when the window is closed, has no surface yet, is not on X11, or GTK was built without
// X11.
unsigned long DesktopWindow::x11WindowId() const {
#ifdef GDK_WINDOWING_X11
  if (!m_impl->window) return 0;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(m_impl->window));
  if (surface && GDK_IS_X11_SURFACE(surface)) return gdk_x11_surface_get_xid(surface);
#endif
  return 0;
}

}  // namespace platform
