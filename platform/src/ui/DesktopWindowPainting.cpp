// The desktop window's painting: the renderer draws each slice of the key window's tree into a bitmap
// kept from frame to frame (only where animations moved, when nothing else ran), the bitmap goes to
// the toolkit as tiles (only those whose pixels changed), and the live widgets are placed between
// the slices they sit between.
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "../graphics/CairoGraphics.h"
#include "DesktopWindowGTKInternal.h"
#include "platform/core/RunLoop.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace platform {

namespace {

// The side of a drawn tile in points: small enough that a moving control sends little to the
// display, large enough that the toolkit has few widgets to walk.
constexpr double kTilePoints = 64;

}  // namespace

// Renders the key window's slices and places the live widgets; answers whether an animation runs.
bool DesktopWindow::Impl::frame() {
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
std::vector<Rect> DesktopWindow::Impl::deviceRects(const std::vector<Rect>& rects) const {
  std::vector<Rect> out;
  for (const Rect& r : rects) {
    double x0 = std::max(0.0, std::floor((r.minX() - 1) * scale)), y0 = std::max(0.0, std::floor((r.minY() - 1) * scale));
    double x1 = std::min(std::ceil(width * scale), std::ceil((r.maxX() + 1) * scale));
    double y1 = std::min(std::ceil(height * scale), std::ceil((r.maxY() + 1) * scale));
    if (x1 > x0 && y1 > y0) out.push_back(Rect::make(x0 / scale, y0 / scale, (x1 - x0) / scale, (y1 - y0) / scale));
  }
  return out;
}

void DesktopWindow::Impl::ensureSlices(size_t n) {
  while (slices.size() < n) makeSlice(slices.size());
}

// Draws one slice (cleared when there is no window) and hands the tiles that changed to the toolkit.
bool DesktopWindow::Impl::renderSlice(Slice& s, const std::shared_ptr<Window>& w, int index,
                                      const std::vector<Rect>& damage,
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
bool DesktopWindow::Impl::updateTile(Tile& t, const unsigned char* pixels, int stride) {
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

DesktopWindow::Impl::Slice& DesktopWindow::Impl::makeSlice(size_t index) {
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

void DesktopWindow::Impl::drawTile(GtkDrawingArea* area, cairo_t* cr, int, int, gpointer ud) {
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

void DesktopWindow::Impl::releaseWidget(Holder& h) {
  if (h.widget) {
    gtk_widget_unparent(h.widget);  // the engine takes it back when it needs it
    g_object_unref(h.widget);
    h.widget = nullptr;
  }
  if (h.clip) gtk_fixed_remove(GTK_FIXED(stack), h.clip);
  h.clip = nullptr;
}

void DesktopWindow::Impl::syncHolders(const std::vector<ui_internal::NativeWidgetPlacement>& placements) {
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
}  // namespace platform
