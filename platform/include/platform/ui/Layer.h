// The drawing layer of a view, and stand-alone layers placed in a view's layer (a camera preview,
// a named overlay): border, corner radius, masking, sublayers.
//
//   view->layer()->setCornerRadius(10);
//   view->layer()->setBorderWidth(1); view->layer()->setBorderColor(platform::Color::black());
//   auto overlay = platform::Layer::create(); overlay->setName("faceBox");
//   view->layer()->addSublayer(overlay);
//
// A view's own layer takes its geometry, opacity and background from the view. A stand-alone layer
// has its own frame, transform, opacity, background and contents image; its property changes are
// immediate (LayerTransaction sets a duration and a completion, and can turn actions off).
// Subclasses draw through drawInContext() or supply contentsImage().
// Threading: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/ui/Forward.h"

namespace platform {

enum class LayerContentsGravity { Resize, ResizeAspect, ResizeAspectFill, Center };

class Layer : public std::enable_shared_from_this<Layer> {
 public:
  static std::shared_ptr<Layer> create();
  virtual ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  virtual std::string className() const { return "Layer"; }

  // Border and corners (both kinds of layer).
  double borderWidth() const { return m_borderWidth; }
  void setBorderWidth(double width) { m_borderWidth = width; }
  std::optional<Color> borderColor() const { return m_borderColor; }
  void setBorderColor(std::optional<Color> color) { m_borderColor = color; }
  double cornerRadius() const { return m_cornerRadius; }
  void setCornerRadius(double radius) { m_cornerRadius = radius; }
  bool masksToBounds() const;
  void setMasksToBounds(bool masks);
  const std::string& name() const { return m_name; }
  void setName(std::string name) { m_name = std::move(name); }

  // Geometry and appearance (a view's layer forwards to its view).
  Rect frame() const;
  void setFrame(Rect frame);
  Rect bounds() const;
  AffineTransform transform() const;
  void setTransform(AffineTransform transform);
  double opacity() const;
  void setOpacity(double opacity);
  bool isHidden() const;
  void setHidden(bool hidden);
  std::optional<Color> backgroundColor() const;
  void setBackgroundColor(std::optional<Color> color);
  std::shared_ptr<Image> contents() const { return m_contents; }
  void setContents(std::shared_ptr<Image> image) { m_contents = std::move(image); }
  LayerContentsGravity contentsGravity() const { return m_gravity; }
  void setContentsGravity(LayerContentsGravity gravity) { m_gravity = gravity; }

  // The tree of stand-alone sublayers.
  const std::vector<std::shared_ptr<Layer>>& sublayers() const { return m_sublayers; }
  void addSublayer(const std::shared_ptr<Layer>& layer);
  void insertSublayer_atIndex(const std::shared_ptr<Layer>& layer, size_t index);
  void removeFromSuperlayer();
  std::shared_ptr<Layer> superlayer() const { return m_superlayer.lock(); }
  // The first sublayer (depth first) with the name.
  std::shared_ptr<Layer> sublayerNamed(const std::string& name) const;
  // For a sublayer of a view's layer: how many of the view's subviews are drawn below it (a layer
  // added later lies above the subviews there were; one inserted at index 0 lies below them all).
  size_t subviewSlot() const { return m_subviewSlot; }
  // The view whose own layer this is (absent for stand-alone layers).
  std::shared_ptr<View> delegateView() const { return m_view.lock(); }

  // A point in this layer's coordinates → the superlayer's (or the view's for a top sublayer).
  Point convertPoint_toSuperlayer(Point point) const;
  Point convertPoint_fromSuperlayer(Point point) const;
  bool containsPoint(Point point) const;  // in the layer's own coordinates

  // Drawing of a stand-alone layer, in its own coordinates, after its background and contents.
  virtual void drawInContext(BitmapContext& context);
  // The image drawn into the bounds by the gravity; default: contents().
  virtual std::shared_ptr<Image> contentsImage() const { return m_contents; }

 protected:
  Layer();

 private:
  friend class View;
  std::weak_ptr<View> m_view;
  double m_borderWidth = 0;
  std::optional<Color> m_borderColor = Color::black();
  double m_cornerRadius = 0;
  bool m_masksToBounds = false;
  std::string m_name;
  Rect m_frame;
  AffineTransform m_transform;
  double m_opacity = 1;
  bool m_hidden = false;
  std::optional<Color> m_backgroundColor;
  std::shared_ptr<Image> m_contents;
  LayerContentsGravity m_gravity = LayerContentsGravity::Resize;
  std::vector<std::shared_ptr<Layer>> m_sublayers;
  std::weak_ptr<Layer> m_superlayer;
  size_t m_subviewSlot = 0;
  void placeAmongSubviews(Layer& sublayer, size_t combinedIndex);
};

// Groups layer changes: a duration for implicit animations, actions off, and a completion that
// runs when the group's animations are over (at once when they are off or the duration is 0).
class LayerTransaction {
 public:
  static void begin();
  static void commit();
  static void setAnimationDuration(double seconds);
  static double animationDuration();
  static void setDisableActions(bool disable);
  static bool disableActions();
  static void setCompletionBlock(std::function<void()> block);
};

}  // namespace platform
