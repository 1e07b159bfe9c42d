/*
 * Draws a spinner of twelve fading spokes and ties its visibility to whether it is animating. No
 * frame counter is kept: drawRect works out the leading spoke from the run loop's clock, so the
 * picture depends on the time of drawing and not on how often it is drawn. Starting shows the
 * view, and stopping hides it only while m_hidesWhenStopped is set.
 */
#include "platform/ui/ActivityIndicatorView.h"

#include <cmath>

#include "platform/core/RunLoop.h"
#include "platform/graphics/BitmapContext.h"

namespace platform {

std::shared_ptr<ActivityIndicatorView> ActivityIndicatorView::create(ActivityIndicatorViewStyle style) {
  return std::shared_ptr<ActivityIndicatorView>(new ActivityIndicatorView(style));
}

ActivityIndicatorView::ActivityIndicatorView(ActivityIndicatorViewStyle style)
    : View(Rect::make(0, 0, style == ActivityIndicatorViewStyle::WhiteLarge ? 37 : 20,
                      style == ActivityIndicatorViewStyle::WhiteLarge ? 37 : 20)),
      m_style(style),
      m_color(style == ActivityIndicatorViewStyle::Gray ? Color::white(0.4) : Color::whiteColor()) {
  // A new indicator stays hidden until startAnimating, whatever m_hidesWhenStopped says.
  setHidden(true);
  setUserInteractionEnabled(false);
}

void ActivityIndicatorView::startAnimating() {
  m_animating = true;
  setHidden(false);
}

void ActivityIndicatorView::stopAnimating() {
  m_animating = false;
  if (m_hidesWhenStopped) setHidden(true);
}

void ActivityIndicatorView::setHidesWhenStopped(bool hides) {
  m_hidesWhenStopped = hides;
  // Clearing the flag does not bring a hidden indicator back.
  if (hides && !m_animating) setHidden(true);
}

Size ActivityIndicatorView::sizeThatFits(Size) const {
  double s = m_style == ActivityIndicatorViewStyle::WhiteLarge ? 37 : 20;
  return Size{s, s};
}

void ActivityIndicatorView::drawRect(BitmapContext& ctx, Rect) {
  Rect b = bounds();
  double cx = b.midX(), cy = b.midY();
  double r = std::min(b.size.width, b.size.height) / 2;
  // The brightest spoke turns once a second on the run loop's clock.
  double t = std::chrono::duration<double>(RunLoop::main().now().time_since_epoch()).count();
  // The fraction of the current second picks the spoke: 0.5 gives 6. A stopped indicator rests on
  // spoke 0.
  int lead = m_animating ? static_cast<int>(std::fmod(t, 1.0) * 12) : 0;
  ctx.saveGState();
  ctx.setLineWidth(std::max(1.5, r * 0.18));
  ctx.setLineCap(LineCap::Round);
  for (int i = 0; i < 12; ++i) {
    double a = i * M_PI / 6;
    // Adding 12 keeps the remainder from going negative: lead 2 and spoke 5 give 9.
    int age = (lead - i + 12) % 12;
    // Dividing by 14 rather than 12 keeps the oldest spoke visible, at 3/14 of the colour's alpha.
    ctx.setStrokeColor(m_color.withAlpha(m_color.alpha * (1.0 - age / 14.0)));
    ctx.beginPath();
    ctx.moveToPoint(cx + std::cos(a) * r * 0.45, cy + std::sin(a) * r * 0.45);
    ctx.addLineToPoint(cx + std::cos(a) * r * 0.95, cy + std::sin(a) * r * 0.95);
    ctx.strokePath();
  }
  ctx.restoreGState();
}

}  // namespace platform
