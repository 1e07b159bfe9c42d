// A turning activity indicator (twelve spokes), hidden when stopped unless told otherwise.
// Threading: main thread only.
#pragma once

#include "platform/graphics/Color.h"
#include "platform/ui/View.h"

namespace platform {

// Picked when the indicator is created: the view offers a getter for the style but no setter,
// while its colour can be replaced later.
enum class ActivityIndicatorViewStyle { WhiteLarge = 0, White = 1, Gray = 2 };

class ActivityIndicatorView : public View {
 public:
  static std::shared_ptr<ActivityIndicatorView> create(ActivityIndicatorViewStyle style = ActivityIndicatorViewStyle::White);
  std::string className() const override { return "ActivityIndicatorView"; }

  void startAnimating();
  void stopAnimating();
  bool isAnimating() const { return m_animating; }
  bool hidesWhenStopped() const { return m_hidesWhenStopped; }
  void setHidesWhenStopped(bool hides);
  ActivityIndicatorViewStyle style() const { return m_style; }
  const Color& color() const { return m_color; }
  // Only stores the colour; this setter does not itself request a redraw.
  void setColor(Color color) { m_color = color; }

  void drawRect(BitmapContext& context, Rect rect) override;
  Size sizeThatFits(Size size) const override;

 protected:
  // Protected so that outside code goes through create() and holds the view by shared_ptr, while
  // subclasses can still construct their base.
  explicit ActivityIndicatorView(ActivityIndicatorViewStyle style);

 private:
  ActivityIndicatorViewStyle m_style;
  Color m_color;
  // A new indicator starts out stopped, so callers must call startAnimating() themselves.
  bool m_animating = false;
  bool m_hidesWhenStopped = true;
};

}  // namespace platform
