// A ticker: single-line texts scroll horizontally through the view, one after another, endlessly.
//
//   auto band = brivan::YVRollingLabel::initWithFrame_textArray_font_textColor(frame, {notice},
//                   platform::Font::systemFont(15.5), platform::Color::hex(0xB58C10));
//   band->setSpeed(0.5); band->setOffsetX(50);
//
// The texts are measured once, at creation; a tick (every 0.02 s on the main run loop) only moves
// the two labels (view tags 1500 and 1501). A single text narrower than the view also shows a
// still centred copy (tag 1502).
// Threading: main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/BrivanKitExport.h"
#include "platform/core/Timer.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/Font.h"
#include "platform/ui/Label.h"
#include "platform/ui/View.h"

namespace brivan {

class BRIVAN_EXPORT YVRollingLabel : public platform::View {
 public:
  static std::shared_ptr<YVRollingLabel> initWithFrame_textArray(platform::Rect frame, std::vector<std::string> textArray);
  static std::shared_ptr<YVRollingLabel> initWithFrame_textArray_font_textColor(platform::Rect frame,
                                                                               std::vector<std::string> textArray,
                                                                               std::optional<platform::Font> font,
                                                                               std::optional<platform::Color> textColor);
  ~YVRollingLabel() override;
  std::string className() const override { return "YVRollingLabel"; }

  double offsetX() const { return m_offsetX; }
  void setOffsetX(double offsetX) { m_offsetX = offsetX; }
  double speed() const { return m_speed; }
  // Only a speed above zero is taken.
  void setSpeed(double speed);
  std::int64_t orientation() const { return m_orientation; }
  void setOrientation(std::int64_t orientation) { m_orientation = orientation; }

  void startTimer();
  void stopTimer();
  void timerAction();
  std::pair<std::string, std::string> GetLabelTextArrayAtIndex(size_t index) const;
  std::pair<platform::Rect, platform::Rect> GetLabelRectArrayAtIndex(size_t index) const;

  const std::vector<std::string>& textArray() const { return m_textArray; }
  const std::vector<platform::Rect>& textRectArray() const { return m_textRectArray; }
  size_t currentIndex() const { return m_currentIndex; }
  const std::shared_ptr<platform::Label>& label(int which) const { return m_labels[which ? 1 : 0]; }

 private:
  YVRollingLabel(platform::Rect frame, std::vector<std::string> textArray, std::optional<platform::Font> font,
                 std::optional<platform::Color> textColor);
  void commonInit();
  std::vector<std::string> m_textArray;
  std::optional<platform::Font> m_font;
  std::optional<platform::Color> m_textColor;
  std::vector<platform::Rect> m_textRectArray;
  std::shared_ptr<platform::Label> m_labels[2];
  size_t m_currentIndex = 0;
  double m_offsetX = 0;
  double m_speed = 0.1;
  std::int64_t m_orientation = 1;
  std::shared_ptr<platform::Timer> m_timer;
};

}  // namespace brivan
