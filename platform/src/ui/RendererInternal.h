// Rendering for a desktop window: a view tree cut into slices at the views that show a live widget
// of the toolkit (nativeWidget()), so that the widgets can be stacked between the slices in painter's
// order. Slice 0 is what lies below the first such view, slice 1 what lies between the first and
// the second, and so on. Private to the platform library.
// Threading: main thread only.
#pragma once

#include <memory>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/ui/Forward.h"

namespace platform::ui_internal {

// A view whose content is a live widget, as the renderer reached it.
struct NativeWidgetPlacement {
  std::weak_ptr<View> view;
  void* widget = nullptr;
  Rect frame;    // the view's bounds in the root's coordinates (points)
  Rect visible;  // the part left by the clips of its ancestors and the root's bounds
  double alpha = 1;
};

struct SliceRender {
  std::shared_ptr<Image> image;  // null when the slice draws nothing (slices after the first)
  std::vector<NativeWidgetPlacement> widgets;  // filled by slice 0
};

SliceRender renderViewSlice(const std::shared_ptr<View>& view, double scale, int slice);

// Draws slice `slice` of the tree into `target` (made by ImageContext::begin for the view's size at
// `scale`, and kept from frame to frame), redrawing only inside `damage` (rectangles in the root's
// points, whole device pixels) or everywhere when it is empty. Fills `widgets` when given (they are
// only right for a whole redraw). Answers whether the slice drew anything.
bool drawViewSlice(BitmapContext& target, const std::shared_ptr<View>& view, double scale, int slice,
                   const std::vector<Rect>& damage, std::vector<NativeWidgetPlacement>* widgets);

// A view in the middle of an animation and where its subtree lies now (the root's points, as drawn).
struct AnimatedExtent {
  std::weak_ptr<View> view;
  Rect extent;
};
std::vector<AnimatedExtent> animatingExtents(const std::shared_ptr<View>& root);

// The damage with the whole of every text view it touches: the text engine leaves out a glyph whose
// measured box misses the clip even where its antialiasing reaches into it, so text is redrawn
// whole or not at all.
std::vector<Rect> widenDamageForText(const std::shared_ptr<View>& root, std::vector<Rect> damage);

}  // namespace platform::ui_internal
