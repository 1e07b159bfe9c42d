// A progress HUD: a view over another view that dims it (background view) and shows a rounded
// bezel with an activity indicator, a label and a details label; in text mode only the texts.
//
//   auto hud = platform::ProgressHUD::showHUDAddedTo_animated(view, true);
//   hud->setMode(platform::ProgressHUDMode::Text);
//   hud->label()->setText("已保存");
//   hud->hideAnimated_afterDelay(true, 2.0);
//
// Showing and hiding animated fade over 0.3 seconds on the run loop's clock. A HUD hidden with
// removeFromSuperViewOnHide leaves its superview when the fade is over; isShown() turns false as
// soon as the hide begins. The HUD takes every touch within its frame while it is up.
// Threading: main thread only.
#pragma once

#include <functional>
#include <memory>

#include "platform/core/RunLoop.h"
#include "platform/graphics/Color.h"
#include "platform/ui/View.h"

namespace platform {

enum class ProgressHUDMode { Indeterminate = 0, Determinate = 1, DeterminateHorizontalBar = 2, AnnularDeterminate = 3, CustomView = 4, Text = 5 };
enum class ProgressHUDBackgroundStyle { SolidColor = 0, Blur = 1 };

// The HUD's background and bezel: a style and a colour.
class ProgressHUDBackgroundView : public View {
 public:
  static std::shared_ptr<ProgressHUDBackgroundView> create(Rect frame = {});
  std::string className() const override { return "ProgressHUDBackgroundView"; }
  ProgressHUDBackgroundStyle style() const { return m_style; }
  void setStyle(ProgressHUDBackgroundStyle style) { m_style = style; }
  std::optional<Color> color() const { return backgroundColor(); }
  void setColor(std::optional<Color> color) { setBackgroundColor(color); }

 private:
  explicit ProgressHUDBackgroundView(Rect frame) : View(frame) {}
  ProgressHUDBackgroundStyle m_style = ProgressHUDBackgroundStyle::Blur;
};

class ProgressHUD : public View {
 public:
  static constexpr double kAnimationDuration = 0.3;

  // A HUD covering the view's bounds (not added to it).
  static std::shared_ptr<ProgressHUD> createWithView(const std::shared_ptr<View>& view);
  // Makes one, removes it from the view when hidden, adds it to the view and shows it.
  static std::shared_ptr<ProgressHUD> showHUDAddedTo_animated(const std::shared_ptr<View>& view, bool animated);
  // The top-most HUD among the view's subviews.
  static std::shared_ptr<ProgressHUD> HUDForView(const std::shared_ptr<View>& view);
  static bool hideHUDForView_animated(const std::shared_ptr<View>& view, bool animated);
  ~ProgressHUD() override;
  std::string className() const override { return "ProgressHUD"; }

  ProgressHUDMode mode() const { return m_mode; }
  void setMode(ProgressHUDMode mode);
  const std::shared_ptr<Label>& label() const { return m_label; }
  const std::shared_ptr<Label>& detailsLabel() const { return m_detailsLabel; }
  const std::shared_ptr<ProgressHUDBackgroundView>& bezelView() const { return m_bezel; }
  const std::shared_ptr<ProgressHUDBackgroundView>& backgroundView() const { return m_background; }
  const std::shared_ptr<View>& customView() const { return m_customView; }
  void setCustomView(std::shared_ptr<View> view);
  double margin() const { return m_margin; }
  void setMargin(double margin) { m_margin = margin; setNeedsLayout(); }
  Point offset() const { return m_offset; }
  void setOffset(Point offset) { m_offset = offset; setNeedsLayout(); }
  Size minSize() const { return m_minSize; }
  void setMinSize(Size size) { m_minSize = size; }
  Color contentColor() const { return m_contentColor; }
  void setContentColor(Color color);
  bool removeFromSuperViewOnHide() const { return m_removeOnHide; }
  void setRemoveFromSuperViewOnHide(bool remove) { m_removeOnHide = remove; }
  void setCompletionBlock(std::function<void()> block) { m_completion = std::move(block); }

  void showAnimated(bool animated);
  void hideAnimated(bool animated);
  void hideAnimated_afterDelay(bool animated, double delay);
  // Between a show and the start of the next hide.
  bool isShown() const { return m_shown; }

  void layoutSubviews() override;
  void didMoveToSuperview() override;

 private:
  explicit ProgressHUD(Rect frame);
  void setUp();
  void done();
  ProgressHUDMode m_mode = ProgressHUDMode::Indeterminate;
  std::shared_ptr<Label> m_label, m_detailsLabel;
  std::shared_ptr<ProgressHUDBackgroundView> m_bezel, m_background;
  std::shared_ptr<ActivityIndicatorView> m_indicator;
  std::shared_ptr<View> m_customView;
  double m_margin = 20;
  Point m_offset;
  Size m_minSize;
  Color m_contentColor = Color::white(0, 0.7);
  bool m_removeOnHide = false;
  bool m_shown = false;
  std::uint64_t m_generation = 0;
  RunLoop::CallId m_delayedHide = 0;
  std::function<void()> m_completion;
};

}  // namespace platform
