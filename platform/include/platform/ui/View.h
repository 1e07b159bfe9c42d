// A rectangle on the screen: geometry, appearance, a tree of subviews, touches and drawing.
//
//   auto v = platform::View::create(platform::Rect::make(0, 0, 100, 40));
//   v->setBackgroundColor(platform::Color::black().withAlpha(0.5));
//   parent->addSubview(v);
//   platform::View::animateWithDuration(0.2, [&] { v->setAlpha(0); }, [](bool) { ... });
//
// Views are shared (std::shared_ptr); a superview owns its subviews, a subview knows its superview
// weakly. Subclasses override the virtual hooks (layout, drawing, hit testing, moving to a window,
// touches, interface-file properties and outlets) and may contribute a ready image of their
// contents for rendering (snapshotImage(), for views whose pixels come from elsewhere, like a web
// engine or a camera). Model values change at once; an animation only changes what is rendered
// until its end, on the run loop's clock.
// Threading: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Time.h"
#include "platform/foundation/Json.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/ui/Forward.h"
#include "platform/ui/Layer.h"

namespace platform {

class ViewController;

// One finger on the screen.
struct Touch {
  int identifier = 0;
  Point locationInWindow;
  Point previousLocationInWindow;
  int tapCount = 1;
  TimePoint timestamp{};
  std::weak_ptr<View> view;    // the view the touch began in
  std::weak_ptr<Window> window;
  Point locationInView(const std::shared_ptr<View>& view) const;
};

// What an animation interpolates.
struct ViewAnimatableState {
  Point center;
  Rect bounds;
  AffineTransform transform;
  double alpha = 1;
  std::optional<Color> backgroundColor;
};

enum class ContentMode {
  ScaleToFill = 0,
  ScaleAspectFit = 1,
  ScaleAspectFill = 2,
  Redraw = 3,
  Center = 4,
  Top = 5,
  Bottom = 6,
  Left = 7,
  Right = 8,
};

class View : public std::enable_shared_from_this<View> {
 public:
  static std::shared_ptr<View> create(Rect frame = {});
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // The class name used by interface files and the scripted user's lookups.
  virtual std::string className() const { return "View"; }

  // --- Geometry. The frame is in the superview's coordinates; bounds in the view's own.
  Rect frame() const;
  void setFrame(Rect frame);
  Rect bounds() const { return m_state.bounds; }
  void setBounds(Rect bounds);
  Point center() const { return m_state.center; }
  void setCenter(Point center);
  AffineTransform transform() const { return m_state.transform; }
  void setTransform(AffineTransform transform);

  // --- Appearance.
  double alpha() const { return m_state.alpha; }
  void setAlpha(double alpha);
  bool isHidden() const { return m_hidden; }
  void setHidden(bool hidden);
  std::optional<Color> backgroundColor() const { return m_state.backgroundColor; }
  void setBackgroundColor(std::optional<Color> color);
  bool clipsToBounds() const { return m_clipsToBounds; }
  void setClipsToBounds(bool clips) { m_clipsToBounds = clips; }
  bool isUserInteractionEnabled() const { return m_userInteractionEnabled; }
  void setUserInteractionEnabled(bool enabled) { m_userInteractionEnabled = enabled; }
  ContentMode contentMode() const { return m_contentMode; }
  void setContentMode(ContentMode mode) { m_contentMode = mode; }
  long tag() const { return m_tag; }
  void setTag(long tag) { m_tag = tag; }
  const std::shared_ptr<Layer>& layer();

  // --- The tree.
  std::shared_ptr<View> superview() const { return m_superview.lock(); }
  const std::vector<std::shared_ptr<View>>& subviews() const { return m_subviews; }
  void addSubview(const std::shared_ptr<View>& view);
  void insertSubview_atIndex(const std::shared_ptr<View>& view, size_t index);
  void insertSubview_aboveSubview(const std::shared_ptr<View>& view, const std::shared_ptr<View>& sibling);
  void insertSubview_belowSubview(const std::shared_ptr<View>& view, const std::shared_ptr<View>& sibling);
  void removeFromSuperview();
  void bringSubviewToFront(const std::shared_ptr<View>& view);
  void sendSubviewToBack(const std::shared_ptr<View>& view);
  // The view itself or the first descendant (depth first) with the tag.
  std::shared_ptr<View> viewWithTag(long tag);
  bool isDescendantOfView(const std::shared_ptr<View>& view) const;
  // The window the view is in, if any.
  std::shared_ptr<Window> window() const;
  // The controller whose view this is (set by the controller).
  std::shared_ptr<ViewController> viewController() const { return m_viewController.lock(); }

  // --- Coordinates (null view: the window's coordinates).
  Point convertPoint_toView(Point point, const std::shared_ptr<View>& view) const;
  Point convertPoint_fromView(Point point, const std::shared_ptr<View>& view) const;
  Rect convertRect_toView(Rect rect, const std::shared_ptr<View>& view) const;
  Rect convertRect_fromView(Rect rect, const std::shared_ptr<View>& view) const;

  // --- Layout.
  void setNeedsLayout() { m_needsLayout = true; }
  void layoutIfNeeded();
  virtual void layoutSubviews() {}
  virtual Size sizeThatFits(Size size) const { return bounds().size.width > 0 ? bounds().size : size; }
  void sizeToFit();
  void setNeedsDisplay() {}

  // --- Hit testing, in the view's own coordinates.
  virtual std::shared_ptr<View> hitTest(Point point);
  virtual bool pointInside(Point point) const;
  // Visible to the user: in a window, not hidden, alpha above 0.01, and so every ancestor.
  bool isVisibleOnScreen() const;

  // --- Touches (after gesture recognisers have had them).
  virtual void touchesBegan(const std::vector<Touch>& touches);
  virtual void touchesMoved(const std::vector<Touch>& touches);
  virtual void touchesEnded(const std::vector<Touch>& touches);
  virtual void touchesCancelled(const std::vector<Touch>& touches);
  void addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);
  void removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);
  const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const { return m_recognizers; }

  // --- First responder (text entry).
  virtual bool canBecomeFirstResponder() const { return false; }
  virtual bool becomeFirstResponder();
  virtual bool resignFirstResponder();
  bool isFirstResponder() const;
  // Resigns the first responder among this view and its descendants.
  bool endEditing(bool force);

  // --- Drawing. drawRect() draws the view's own content into the context, in the view's coordinates,
  // after its background. snapshotImage() is a ready image of the content, drawn scaled into
  // the bounds (by contentMode) instead; views whose pixels come from elsewhere override it.
  virtual void drawRect(BitmapContext& context, Rect rect);
  virtual std::shared_ptr<Image> snapshotImage() const { return nullptr; }
  // A live widget of the desktop toolkit that shows this view's content (the web view's engine),
  // or null. A desktop window places the widget at the view's frame instead of drawing the view.
  virtual void* nativeWidget() const { return nullptr; }

  // --- Moving in the tree.
  virtual void willMoveToSuperview(const std::shared_ptr<View>& /*superview*/) {}
  virtual void didMoveToSuperview() {}
  virtual void willMoveToWindow(const std::shared_ptr<Window>& /*window*/) {}
  virtual void didMoveToWindow() {}

  // --- Interface files: properties by name, outlets, and the end of loading.
  // Returns false for an unknown key (the loader reports it).
  virtual bool setValueForKey(const std::string& key, const Json& value);
  virtual bool setOutlet(const std::string& name, const std::shared_ptr<View>& view);
  // The action of a selector name ("onDismiss:"), or empty when the view has none of that name.
  virtual std::function<void(const std::shared_ptr<View>& sender)> actionNamed(const std::string& selector);
  virtual void awakeFromNib() {}

  // --- Animation.
  static void animateWithDuration(double duration, const std::function<void()>& animations,
                                  std::function<void(bool finished)> completion = {});
  static void animateWithDuration_delay(double duration, double delay, std::function<void()> animations,
                                        std::function<void(bool finished)> completion = {});
  static void performWithoutAnimation(const std::function<void()>& changes);
  // What is rendered now: the model values, or an animation's value in flight.
  ViewAnimatableState presentationState() const;
  bool isAnimating() const;

  // A short description of the subtree (class, frame, tag, text), for test failures.
  std::string debugDescription(int depth = 0) const;
  // Text the view shows (labels, buttons, text views); empty for plain views.
  virtual std::string displayedText() const { return {}; }

 protected:
  explicit View(Rect frame);
  // Subclasses that map geometry changes (labels re-measure, HUDs re-layout).
  virtual void boundsDidChange() {}

 private:
  friend class ViewController;
  friend class Window;
  friend struct AnimationRegistry;
  void willChangeAnimatable();
  void notifyMovedToWindow(const std::shared_ptr<Window>& oldWindow, const std::shared_ptr<Window>& newWindow);
  void detachFromSuperview();
  AffineTransform transformToSuperview() const;  // own coordinates → superview's
  AffineTransform transformToWindow() const;

  ViewAnimatableState m_state;
  bool m_hidden = false;
  bool m_clipsToBounds = false;
  bool m_userInteractionEnabled = true;
  bool m_needsLayout = true;
  ContentMode m_contentMode = ContentMode::ScaleToFill;
  long m_tag = 0;
  std::shared_ptr<Layer> m_layer;
  std::weak_ptr<View> m_superview;
  std::vector<std::shared_ptr<View>> m_subviews;
  std::vector<std::shared_ptr<GestureRecognizer>> m_recognizers;
  std::weak_ptr<ViewController> m_viewController;

  struct Animation {
    ViewAnimatableState from;
    ViewAnimatableState to;
    TimePoint start{};
    Duration duration{};
  };
  std::optional<Animation> m_animation;
};

}  // namespace platform
