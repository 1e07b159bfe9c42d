// Gesture recognisers: a tap and a pinch, with state, touch locations, target blocks and a
// delegate that may refuse to begin.
//
//   auto tap = platform::TapGestureRecognizer::create([weak](platform::GestureRecognizer& g) { ... });
//   background->addGestureRecognizer(tap);
//   auto pinch = platform::PinchGestureRecognizer::create(...);
//   pinch->setDelegate(self);   // gestureRecognizerShouldBegin may refuse
//
// A window hands every touch of its views to the recognisers of the touched view and its
// ancestors before the view sees it; a recogniser that recognises cancels the view's touches
// (cancelsTouchesInView). A tap on an enabled control is the control's and never reaches the tap
// recognisers of the control's ancestors.
// Threading: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/ui/View.h"

namespace platform {

enum class GestureRecognizerState { Possible = 0, Began = 1, Changed = 2, Ended = 3, Cancelled = 4, Failed = 5 };
inline constexpr GestureRecognizerState kGestureRecognizerStateRecognized = GestureRecognizerState::Ended;

class GestureRecognizer;

class GestureRecognizerDelegate {
 public:
  virtual ~GestureRecognizerDelegate() = default;
  virtual bool gestureRecognizerShouldBegin(GestureRecognizer& /*recognizer*/) { return true; }
};

class GestureRecognizer : public std::enable_shared_from_this<GestureRecognizer> {
 public:
  using Action = std::function<void(GestureRecognizer&)>;
  virtual ~GestureRecognizer() = default;
  GestureRecognizer(const GestureRecognizer&) = delete;
  GestureRecognizer& operator=(const GestureRecognizer&) = delete;

  // A recogniser that only carries state (an edge swipe that its owner drives).
  static std::shared_ptr<GestureRecognizer> create(std::string className = "GestureRecognizer");

  virtual std::string className() const { return m_className; }
  void addTarget(Action action) { m_actions.push_back(std::move(action)); }
  GestureRecognizerState state() const { return m_state; }
  bool isEnabled() const { return m_enabled; }
  void setEnabled(bool enabled);
  bool cancelsTouchesInView() const { return m_cancelsTouchesInView; }
  void setCancelsTouchesInView(bool cancels) { m_cancelsTouchesInView = cancels; }
  std::shared_ptr<View> view() const { return m_view.lock(); }
  void setDelegate(std::weak_ptr<GestureRecognizerDelegate> delegate) { m_delegate = std::move(delegate); }
  std::shared_ptr<GestureRecognizerDelegate> delegate() const { return m_delegate.lock(); }

  size_t numberOfTouches() const { return m_touches.size(); }
  // The centroid of the touches, and one touch, in the coordinates of `view` (null: the window).
  Point locationInView(const std::shared_ptr<View>& view) const;
  Point locationOfTouch_inView(size_t index, const std::shared_ptr<View>& view) const;

  // Called by the window's touch delivery.
  virtual void touchesBegan(const std::vector<Touch>& touches);
  virtual void touchesMoved(const std::vector<Touch>& touches);
  virtual void touchesEnded(const std::vector<Touch>& touches);
  virtual void touchesCancelled(const std::vector<Touch>& touches);
  // Back to Possible once a gesture is over.
  virtual void reset();
  bool isFinished() const;

 protected:
  explicit GestureRecognizer(std::string className) : m_className(std::move(className)) {}
  // Possible → Began/Ended asks the delegate first; a refusal fails the gesture.
  void setState(GestureRecognizerState state);
  void updateTouches(const std::vector<Touch>& touches, bool removing);
  std::vector<Touch> m_touches;

 private:
  friend class View;
  std::string m_className;
  std::vector<Action> m_actions;
  GestureRecognizerState m_state = GestureRecognizerState::Possible;
  bool m_enabled = true;
  bool m_cancelsTouchesInView = true;
  std::weak_ptr<View> m_view;
  std::weak_ptr<GestureRecognizerDelegate> m_delegate;
};

class TapGestureRecognizer : public GestureRecognizer {
 public:
  static std::shared_ptr<TapGestureRecognizer> create(Action action = {});
  std::string className() const override { return "TapGestureRecognizer"; }
  int numberOfTapsRequired() const { return m_taps; }
  void setNumberOfTapsRequired(int taps) { m_taps = taps; }
  int numberOfTouchesRequired() const { return m_touchesRequired; }
  void setNumberOfTouchesRequired(int touches) { m_touchesRequired = touches; }

  void touchesBegan(const std::vector<Touch>& touches) override;
  void touchesMoved(const std::vector<Touch>& touches) override;
  void touchesEnded(const std::vector<Touch>& touches) override;
  void reset() override;

 private:
  TapGestureRecognizer() : GestureRecognizer("TapGestureRecognizer") {}
  int m_taps = 1;
  int m_touchesRequired = 1;
  int m_down = 0;
  int m_maxTouches = 0;
  std::vector<Point> m_startPoints;
};

class PinchGestureRecognizer : public GestureRecognizer {
 public:
  static std::shared_ptr<PinchGestureRecognizer> create(Action action = {});
  std::string className() const override { return "PinchGestureRecognizer"; }
  // The distance between the two touches over the distance when they began.
  double scale() const { return m_scale; }
  void setScale(double scale);

  void touchesBegan(const std::vector<Touch>& touches) override;
  void touchesMoved(const std::vector<Touch>& touches) override;
  void touchesEnded(const std::vector<Touch>& touches) override;
  void reset() override;

 private:
  PinchGestureRecognizer() : GestureRecognizer("PinchGestureRecognizer") {}
  double currentDistance() const;
  double m_scale = 1;
  double m_startDistance = 0;
  double m_scaleBase = 1;
};

}  // namespace platform
