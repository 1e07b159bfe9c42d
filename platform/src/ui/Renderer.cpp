/*
 * Draws a view tree with cairo into a new image, a PNG file or an existing bitmap. drawView() and
 * drawLayer() walk the tree from back to front, each in its own saved cairo state. For desktop
 * windows the walk can be cut into slices at views with a live native widget: t_pass then says
 * which slice paints, while the others are only walked. The functions near the end repeat the same
 * geometry without drawing, to find the areas touched by animations and text.
 */
#include "platform/ui/Renderer.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "../graphics/CairoGraphics.h"
#include "RendererInternal.h"
#include "UiInternal.h"
#include "platform/device/Device.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/ImageCodecs.h"
#include "platform/ui/Label.h"
#include "platform/ui/Layer.h"
#include "platform/ui/TextField.h"
#include "platform/ui/TextView.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace platform {

namespace {

void roundedRectPath(cairo_t* cr, const Rect& r, double radius) {
  // The radius is held to half the shorter side, so opposite corners never overlap. A 100 by 20
  // rectangle with radius 50 gets 10. What is left at zero or below is drawn as a plain rectangle.
  radius = std::min({radius, r.size.width / 2, r.size.height / 2});
  if (radius <= 0) {
    cairo_rectangle(cr, r.origin.x, r.origin.y, r.size.width, r.size.height);
    return;
  }
  double x0 = r.minX(), y0 = r.minY(), x1 = r.maxX(), y1 = r.maxY();
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - radius, y0 + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x1 - radius, y1 - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x0 + radius, y1 - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x0 + radius, y0 + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A slice pass for a desktop window: only the slice `target` paints; views with a live widget end
// a slice and are recorded instead of drawn.
struct SlicePass {
  // Slice 0 lies below the first widget, slice 1 between the first and the second, and so on.
  // current counts the widgets passed so far in the walk.
  int target = 0;
  int current = 0;
  bool drew = false;
  // Device pixels per point, used to turn cairo's device positions back into points.
  double scale = 1;
  // The product of the alphas of the views around the current one. Widgets are not drawn into
  // cairo groups, so their placement has to carry it.
  double alpha = 1;
  // Only part of the bitmap is redrawn (the clip): views wholly outside it skip their own drawing.
  bool partial = false;
  // Null when the caller does not want placements; widgets are then only counted.
  std::vector<ui_internal::NativeWidgetPlacement>* widgets = nullptr;
};
// Null outside a slice pass, when everything is drawn. It points to a local of the function that
// runs the pass, so it must be cleared before that function returns.
thread_local SlicePass* t_pass = nullptr;

// Whether drawing now paints (always, outside a slice pass).
bool painting() {
  if (!t_pass) return true;
  if (t_pass->current != t_pass->target) return false;
  // Asking is what counts: this is set once a drawing step in the target slice is reached, even if
  // nothing visible comes of it.
  t_pass->drew = true;
  return true;
}

Rect deviceBox(cairo_t* cr, double x0, double y0, double x1, double y1, double scale) {
  // All four corners are mapped, because under a rotation any of them can be the outermost. At
  // scale 2 a device span from 20 to 120 becomes 10 to 60.
  double xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
  double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
  for (int i = 0; i < 4; ++i) {
    cairo_user_to_device(cr, &xs[i], &ys[i]);
    minX = std::min(minX, xs[i]);
    maxX = std::max(maxX, xs[i]);
    minY = std::min(minY, ys[i]);
    maxY = std::max(maxY, ys[i]);
  }
  return Rect::make(minX / scale, minY / scale, (maxX - minX) / scale, (maxY - minY) / scale);
}

// Records a view with a live widget where it is drawn now, and moves on to the next slice.
void passWidget(cairo_t* cr, const std::shared_ptr<View>& view, const Rect& b, void* widget) {
  if (t_pass->widgets) {
    ui_internal::NativeWidgetPlacement p;
    p.view = view;
    p.widget = widget;
    p.frame = deviceBox(cr, b.minX(), b.minY(), b.maxX(), b.maxY(), t_pass->scale);
    double cx0, cy0, cx1, cy1;
    // The clip extents come in the view's own space, so they take the same path to points as the
    // frame before the two are intersected.
    cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
    Rect clip = deviceBox(cr, cx0, cy0, cx1, cy1, t_pass->scale);
    double x0 = std::max(p.frame.minX(), clip.minX()), y0 = std::max(p.frame.minY(), clip.minY());
    double x1 = std::min(p.frame.maxX(), clip.maxX()), y1 = std::min(p.frame.maxY(), clip.maxY());
    // Widths below zero become zero when the widget lies wholly outside the clip. A frame from x 0
    // to 100 with a clip from 40 to 200 is visible from 40 to 100.
    p.visible = Rect::make(x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0));
    p.alpha = t_pass->alpha;
    t_pass->widgets->push_back(p);
  }
  // What is drawn after this lies above the widget, and so belongs to the next slice. This must
  // happen even without a list, or slices would be counted differently.
  ++t_pass->current;
}

void setColor(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

// Where an image of `size` goes in `bounds` for a content mode.
Rect placeImage(Size size, const Rect& b, ContentMode mode) {
  double w = size.width, h = size.height;
  // Also keeps the aspect modes below from dividing by zero.
  if (w <= 0 || h <= 0) return b;
  switch (mode) {
    case ContentMode::ScaleToFill:
    case ContentMode::Redraw: return b;
    case ContentMode::ScaleAspectFit:
    case ContentMode::ScaleAspectFill: {
      // Fit takes the smaller ratio and fill the larger. A 200 by 100 image in a 100 by 100 box at
      // the origin fits as 100 by 50 at y 25, and fills as 200 by 100 at x -50, reaching past the
      // box.
      double s = mode == ContentMode::ScaleAspectFit ? std::min(b.size.width / w, b.size.height / h)
                                                     : std::max(b.size.width / w, b.size.height / h);
      return Rect::make(b.midX() - w * s / 2, b.midY() - h * s / 2, w * s, h * s);
    }
    case ContentMode::Center: return Rect::make(b.midX() - w / 2, b.midY() - h / 2, w, h);
    case ContentMode::Top: return Rect::make(b.midX() - w / 2, b.minY(), w, h);
    case ContentMode::Bottom: return Rect::make(b.midX() - w / 2, b.maxY() - h, w, h);
    case ContentMode::Left: return Rect::make(b.minX(), b.midY() - h / 2, w, h);
    case ContentMode::Right: return Rect::make(b.maxX() - w, b.midY() - h / 2, w, h);
  }
  return b;
}

ContentMode modeForGravity(LayerContentsGravity g) {
  switch (g) {
    case LayerContentsGravity::ResizeAspect: return ContentMode::ScaleAspectFit;
    case LayerContentsGravity::ResizeAspectFill: return ContentMode::ScaleAspectFill;
    case LayerContentsGravity::Center: return ContentMode::Center;
    // Other gravities stretch the contents to the bounds.
    default: return ContentMode::ScaleToFill;
  }
}

void drawBorder(cairo_t* cr, const Rect& b, double radius, double width, const std::optional<Color>& color) {
  if (width <= 0 || !color) return;
  cairo_save(cr);
  // A stroke is centred on its path, so the path is moved in by half the width to keep the border
  // inside the bounds. Width 4 and radius 10 give an inset of 2 and a path radius of 8, which puts
  // the outer edge back at 10.
  roundedRectPath(cr, b.insetBy(width / 2, width / 2), std::max(0.0, radius - width / 2));
  setColor(cr, *color);
  cairo_set_line_width(cr, width);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// Paints background, contents image, custom drawing, sublayers and border in that order, so the
// border ends up on top. The clip from masksToBounds holds for all of them, including the
// sublayers.
void drawLayer(BitmapContext& ctx, cairo_t* cr, const std::shared_ptr<Layer>& layer) {
  if (layer->isHidden() || layer->opacity() <= 0.001) return;
  cairo_save(cr);
  Rect f = layer->bounds();
  Rect frame = layer->frame();
  // Frame origin, then the transform about the layer's centre.
  Point c{frame.midX(), frame.midY()};
  // Moves the layer's middle to the origin, transforms it there and moves it to the middle of its
  // frame. A 100 by 40 layer whose frame is centred at (70, 50) gets its top left corner at (20,
  // 30) if it has no transform.
  AffineTransform t = AffineTransform::translation(-f.size.width / 2, -f.size.height / 2)
                          .concat(layer->transform())
                          .concat(AffineTransform::translation(c.x, c.y));
  cairo_matrix_t m = graphics_detail::toCairo(t);
  cairo_transform(cr, &m);
  bool group = layer->opacity() < 1;
  // Drawn as one group and then faded, so overlapping parts do not show through each other as they
  // would if each were faded alone.
  if (group) cairo_push_group(cr);
  if (layer->masksToBounds()) {
    roundedRectPath(cr, f, layer->cornerRadius());
    cairo_clip(cr);
  }
  if (auto bg = layer->backgroundColor(); bg && painting()) {
    roundedRectPath(cr, f, layer->cornerRadius());
    setColor(cr, *bg);
    cairo_fill(cr);
  }
  if (auto img = painting() ? layer->contentsImage() : nullptr) {
    cairo_save(cr);
    // The contents image is cut at the bounds even without masksToBounds, since fill and centre
    // placement can reach past them.
    cairo_rectangle(cr, 0, 0, f.size.width, f.size.height);
    cairo_clip(cr);
    ctx.drawImageInRect(*img, placeImage(img->size(), f, modeForGravity(layer->contentsGravity())));
    cairo_restore(cr);
  }
  if (painting()) {
    // The saved state keeps clips, transforms and colours set by the custom drawing away from the
    // sublayers and border.
    cairo_save(cr);
    layer->drawInContext(ctx);
    cairo_restore(cr);
  }
  for (auto& sub : layer->sublayers()) drawLayer(ctx, cr, sub);
  if (painting()) drawBorder(cr, f, layer->cornerRadius(), layer->borderWidth(), layer->borderColor());
  if (group) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, layer->opacity());
  }
  cairo_restore(cr);
}

void drawView(BitmapContext& ctx, cairo_t* cr, const std::shared_ptr<View>& view, bool root) {
  ViewAnimatableState st = view->presentationState();
  if (view->isHidden() || st.alpha <= 0.001) return;
  cairo_save(cr);
  Rect b = st.bounds;
  // The root ignores its centre and transform, so the picture starts at its bounds origin. For
  // other views the middle of the bounds lands on the centre. With bounds of 50 by 50 at (0, 100)
  // and the centre at (25, 25), the point (0, 100) lands on (0, 0), which is how a moved bounds
  // origin scrolls the content.
  AffineTransform t =
      root ? AffineTransform::translation(-b.origin.x, -b.origin.y)
           : AffineTransform::translation(-(b.origin.x + b.size.width / 2), -(b.origin.y + b.size.height / 2))
                 .concat(st.transform)
                 .concat(AffineTransform::translation(st.center.x, st.center.y));
  cairo_matrix_t m = graphics_detail::toCairo(t);
  cairo_transform(cr, &m);
  if (t_pass) {
    if (void* widget = view->nativeWidget()) {
      double outer = t_pass->alpha;
      // The widget gets the alphas of its ancestors times its own: a view at 0.5 inside another at
      // 0.5 is recorded with 0.25. Neither the view nor its subviews are drawn by cairo, hence the
      // early return with the outer alpha and cairo state put back.
      t_pass->alpha = outer * st.alpha;
      passWidget(cr, view, b, widget);
      t_pass->alpha = outer;
      cairo_restore(cr);
      return;
    }
  }
  double outerAlpha = t_pass ? t_pass->alpha : 1;
  if (t_pass) t_pass->alpha = outerAlpha * st.alpha;
  bool group = st.alpha < 1;
  if (group) cairo_push_group(cr);
  auto& layer = view->layer();
  double radius = layer->cornerRadius();
  // Outside a partial redraw's clip the view's own content (text shaping included) is not made.
  bool own = true;
  if (t_pass && t_pass->partial) {
    double cx0, cy0, cx1, cy1;
    cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
    // The bounds are grown by one point, so a view that just touches the clip is still drawn. The
    // children are walked either way: they may reach into the clip, and widgets among them must
    // still advance the slice.
    own = b.insetBy(-1, -1).intersects(Rect::make(cx0, cy0, cx1 - cx0, cy1 - cy0));
  }

  // The background, within the (rounded) bounds.
  if (own && st.backgroundColor && painting()) {
    cairo_save(cr);
    roundedRectPath(cr, b, radius);
    setColor(cr, *st.backgroundColor);
    cairo_fill(cr);
    cairo_restore(cr);
  }
  // A snapshot (an image view's image) may reach beyond the bounds unless the view clips.
  if (auto img = own && painting() ? view->snapshotImage() : nullptr) {
    cairo_save(cr);
    if (view->clipsToBounds()) {
      roundedRectPath(cr, b, radius);
      cairo_clip(cr);
    }
    ctx.drawImageInRect(*img, placeImage(img->size(), b, view->contentMode()));
    cairo_restore(cr);
  }
  // Custom drawing in a group of its own, so that it may clear what it drew.
  if (own && painting()) {
    cairo_save(cr);
    roundedRectPath(cr, b, radius);
    cairo_clip(cr);
    cairo_push_group(cr);
    // Undoes state changes made by drawRect before the group is closed.
    cairo_save(cr);
    view->drawRect(ctx, b);
    cairo_restore(cr);
    cairo_pop_group_to_source(cr);
    cairo_paint(cr);
    cairo_restore(cr);
  }

  cairo_save(cr);
  if (view->clipsToBounds()) {
    roundedRectPath(cr, b, radius);
    cairo_clip(cr);
  }
  auto children = view->subviews();
  auto sublayers = layer->sublayers();
  // Mixes sublayers with subviews: a layer with slot k is drawn just before child k. The extra
  // round at the end takes the slots at or past the last child. With two children, slot 1 comes
  // between them and slot 5 after both.
  for (size_t k = 0; k <= children.size(); ++k) {
    for (auto& sub : sublayers)
      if (sub->subviewSlot() == k || (k == children.size() && sub->subviewSlot() > k)) drawLayer(ctx, cr, sub);
    if (k < children.size()) drawView(ctx, cr, children[k], false);
  }
  cairo_restore(cr);
  // Drawn after the clip for the children is gone, so the border lies over them and is not cut by
  // it.
  if (own && painting()) drawBorder(cr, b, radius, layer->borderWidth(), layer->borderColor());
  if (group) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, st.alpha);
  }
  if (t_pass) t_pass->alpha = outerAlpha;
  cairo_restore(cr);
}

}  // namespace

std::shared_ptr<Image> renderView(const std::shared_ptr<View>& view, double scale) {
  if (!view) return nullptr;
  // Layout comes first, as it may change the sizes and the tree that are read below.
  view->layoutIfNeeded();
  Size size = view->bounds().size;
  if (size.width <= 0 || size.height <= 0) return nullptr;
  auto ic = ImageContext::begin(size, false, scale);
  if (!ic) return nullptr;
  auto& ctx = ic->context();
  cairo_t* cr = graphics_detail::cairoContext(ctx);
  cairo_save(cr);
  // In a slice pass painting() is true here only for slice 0, since no widget has been passed yet.
  // The later slices stay transparent, so the widgets below them show through.
  if (std::dynamic_pointer_cast<Window>(view) && painting()) {
    // An empty part of a window shows black, as a screen does.
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
  }
  drawView(ctx, cr, view, true);
  cairo_restore(cr);
  return ic->image();
}

namespace ui_internal {

SliceRender renderViewSlice(const std::shared_ptr<View>& view, double scale, int slice) {
  SliceRender out;
  if (scale <= 0) scale = device::mainScreenScale();
  SlicePass pass;
  pass.target = slice;
  pass.scale = scale;
  // The walk meets the same widgets whichever slice is painted, so the placements are collected
  // once, with slice 0.
  if (slice == 0) pass.widgets = &out.widgets;
  t_pass = &pass;
  out.image = renderView(view, scale);
  t_pass = nullptr;
  // A later slice where no drawing step was reached gives no image. Slice 0 is kept even then.
  if (slice > 0 && !pass.drew) out.image.reset();
  return out;
}

bool drawViewSlice(BitmapContext& target, const std::shared_ptr<View>& view, double scale, int slice,
                   const std::vector<Rect>& damage, std::vector<NativeWidgetPlacement>* widgets) {
  if (!view) return false;
  view->layoutIfNeeded();
  cairo_t* cr = graphics_detail::cairoContext(target);
  // Makes the target the current context, so that drawing code which asks for the current one gets
  // it. It is popped again at the end.
  ImageContext::pushContext(&target);
  target.saveGState();
  // The damage rectangles together form the clip for all that follows, the clearing included. An
  // empty list means the whole bitmap is redrawn.
  if (!damage.empty()) {
    cairo_new_path(cr);
    for (const Rect& r : damage) cairo_rectangle(cr, r.origin.x, r.origin.y, r.size.width, r.size.height);
    cairo_clip(cr);
  }
  cairo_save(cr);
  // Old pixels in the clip are set to transparent first; otherwise translucent content would pile
  // up over the last drawing.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_restore(cr);
  SlicePass pass;
  pass.target = slice;
  pass.scale = scale;
  pass.partial = !damage.empty();
  pass.widgets = widgets;
  t_pass = &pass;
  if (std::dynamic_pointer_cast<Window>(view) && painting()) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
  }
  drawView(target, cr, view, true);
  t_pass = nullptr;
  target.restoreGState();
  ImageContext::popContext();
  // Cairo may hold drawing back, so the surface is flushed before others read its pixels.
  cairo_surface_flush(graphics_detail::cairoSurface(target));
  return pass.drew;
}

namespace {

Rect unite(const std::optional<Rect>& a, const Rect& b) {
  // Lets a union start from nothing, without an empty rectangle at (0, 0) pulling the result to
  // the origin.
  if (!a) return b;
  double x0 = std::min(a->minX(), b.minX()), y0 = std::min(a->minY(), b.minY());
  return Rect::make(x0, y0, std::max(a->maxX(), b.maxX()) - x0, std::max(a->maxY(), b.maxY()) - y0);
}

// The same placement as drawView and drawLayer make, from the view's (or layer's) space to its parent's.
AffineTransform viewToParent(const ViewAnimatableState& st, bool root) {
  const Rect& b = st.bounds;
  // Must change together with drawView(), or the extents no longer match where the pixels go.
  if (root) return AffineTransform::translation(-b.origin.x, -b.origin.y);
  return AffineTransform::translation(-(b.origin.x + b.size.width / 2), -(b.origin.y + b.size.height / 2))
      .concat(st.transform)
      .concat(AffineTransform::translation(st.center.x, st.center.y));
}

// Adds the box of the layer and its sublayers, in root coordinates. Clipping by masksToBounds is
// not taken into account, so the result can be larger than what is seen.
void layerExtents(const std::shared_ptr<Layer>& layer, const AffineTransform& parentToRoot, std::optional<Rect>& out) {
  if (layer->isHidden() || layer->opacity() <= 0.001) return;
  Rect f = layer->bounds(), frame = layer->frame();
  AffineTransform t = AffineTransform::translation(-f.size.width / 2, -f.size.height / 2)
                          .concat(layer->transform())
                          .concat(AffineTransform::translation(frame.midX(), frame.midY()))
                          .concat(parentToRoot);
  out = unite(out, ui_internal::applyToRect(t, f));
  for (auto& sub : layer->sublayers()) layerExtents(sub, t, out);
}

// Grows out by all that the view and its descendants may cover. Clipping is ignored here too. For
// a hidden or fully faded view, out is left as it was.
void subtreeExtents(const std::shared_ptr<View>& view, const AffineTransform& parentToRoot, bool root,
                    std::optional<Rect>& out) {
  ViewAnimatableState st = view->presentationState();
  if (view->isHidden() || st.alpha <= 0.001) return;
  AffineTransform t = viewToParent(st, root).concat(parentToRoot);
  out = unite(out, ui_internal::applyToRect(t, st.bounds));
  for (auto& sub : view->layer()->sublayers()) layerExtents(sub, t, out);
  for (auto& child : view->subviews()) subtreeExtents(child, t, false, out);
}

void collectAnimating(const std::shared_ptr<View>& view, const AffineTransform& parentToRoot, bool root,
                      std::vector<AnimatedExtent>& out) {
  ViewAnimatableState st = view->presentationState();
  if (view->isHidden()) return;
  // The search stops at the outermost animating view, as its extent already takes in the visible
  // views below it.
  if (view->isAnimating()) {
    std::optional<Rect> e;
    subtreeExtents(view, parentToRoot, root, e);
    // A view that is animating but still fully faded is reported too, with an empty rectangle.
    // That is why the alpha is tested only after this block.
    out.push_back({view, e.value_or(Rect{})});
    return;
  }
  if (st.alpha <= 0.001) return;
  AffineTransform t = viewToParent(st, root).concat(parentToRoot);
  for (auto& child : view->subviews()) collectAnimating(child, t, false, out);
}

bool drawsText(const View& v) {
  return dynamic_cast<const Label*>(&v) || dynamic_cast<const TextField*>(&v) || dynamic_cast<const TextView*>(&v);
}

void collectText(const std::shared_ptr<View>& view, const AffineTransform& parentToRoot, bool root,
                 std::vector<Rect>& out) {
  ViewAnimatableState st = view->presentationState();
  if (view->isHidden() || st.alpha <= 0.001) return;
  AffineTransform t = viewToParent(st, root).concat(parentToRoot);
  // A text view's bounds are added whole, even where an ancestor clips them.
  if (drawsText(*view)) out.push_back(ui_internal::applyToRect(t, st.bounds));
  for (auto& child : view->subviews()) collectText(child, t, false, out);
}

}  // namespace

std::vector<Rect> widenDamageForText(const std::shared_ptr<View>& root, std::vector<Rect> damage) {
  // An empty list stays empty, since drawViewSlice() reads it as a full redraw.
  if (!root || damage.empty()) return damage;
  std::vector<Rect> texts;
  collectText(root, AffineTransform{}, true, texts);
  // Marks the texts already added, so each one goes into the list at most once.
  std::vector<bool> taken(texts.size(), false);
  // A text taken in may reach another one; a few rounds settle any real screen.
  for (int round = 0; round < 4; ++round) {
    bool grew = false;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (taken[i]) continue;
      Rect grown = texts[i].insetBy(-1, -1);
      // A text touched by any damage is added whole, with one point around it. With damage from x
      // 0 to 10, a text from 8 to 50 is added as 7 to 51, and that now touches a text from 50 to
      // 90. If the second comes earlier in the list, the next round finds it.
      if (std::any_of(damage.begin(), damage.end(), [&](const Rect& d) { return d.intersects(grown); })) {
        damage.push_back(grown);
        taken[i] = true;
        grew = true;
      }
    }
    if (!grew) break;
  }
  return damage;
}

std::vector<AnimatedExtent> animatingExtents(const std::shared_ptr<View>& root) {
  std::vector<AnimatedExtent> out;
  if (root) collectAnimating(root, AffineTransform{}, true, out);
  return out;
}

}  // namespace ui_internal

Status renderViewToPNG(const std::shared_ptr<View>& view, const std::filesystem::path& path, double scale) {
  auto image = renderView(view, scale);
  // Covers a null view, an empty size and a failed bitmap alike, as renderView() returns null for
  // each.
  if (!image) return Error::make(kCocoaErrorDomain, 0, "Nothing to render");
  auto png = encodePNG(*image);
  if (!png.ok()) return png.error();
  std::error_code ec;
  // A failure here is not reported by itself; if the directory is lacking, opening the file fails
  // just below and gives the error.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary);
  if (!out) return Error::make(kPOSIXErrorDomain, 2, "Cannot write " + path.string());
  const auto& d = png.value();
  out.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
  if (!out) return Error::make(kPOSIXErrorDomain, 5, "Cannot write " + path.string());
  return Ok{};
}

}  // namespace platform
