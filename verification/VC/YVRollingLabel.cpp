/*
 * Moves two labels side by side as a pair, one for the current text and one for the text after it,
 * and advances an index when the first has left the view. The factories build the view and then
 * run the shared setup, which measures the texts, creates the labels and starts the timer. Each
 * tick shifts one offset, from which both labels are placed, so a changed speed, offset or
 * orientation shows from the next tick.
 */
#include "verification/VC/YVRollingLabel.h"

#include "platform/graphics/Text.h"

namespace brivan {

namespace {
const platform::Color kOrange = platform::Color::rgba(1, 0.5, 0);
constexpr double kTick = 0.02;
}  // namespace

std::shared_ptr<YVRollingLabel> YVRollingLabel::initWithFrame_textArray(platform::Rect frame,
                                                                        std::vector<std::string> textArray) {
  return initWithFrame_textArray_font_textColor(frame, std::move(textArray), std::nullopt, std::nullopt);
}

std::shared_ptr<YVRollingLabel> YVRollingLabel::initWithFrame_textArray_font_textColor(
    platform::Rect frame, std::vector<std::string> textArray, std::optional<platform::Font> font,
    std::optional<platform::Color> textColor) {
  auto v = std::shared_ptr<YVRollingLabel>(new YVRollingLabel(frame, std::move(textArray), std::move(font), textColor));
  // Runs after construction because startTimer calls shared_from_this, which needs a shared_ptr to
  // own the view already.
  v->commonInit();
  return v;
}

YVRollingLabel::YVRollingLabel(platform::Rect frame, std::vector<std::string> textArray,
                               std::optional<platform::Font> font, std::optional<platform::Color> textColor)
    : View(frame), m_textArray(std::move(textArray)), m_font(std::move(font)), m_textColor(textColor) {}

YVRollingLabel::~YVRollingLabel() { stopTimer(); }

void YVRollingLabel::commonInit() {
  m_currentIndex = 0;
  m_offsetX = 0;
  m_speed = 0.1;
  setClipsToBounds(true);
  platform::Font font = m_font.value_or(platform::Font::systemFont(14));
  double H = bounds().size.height, W = bounds().size.width;
  platform::TextAttributes attrs;
  attrs.font = font;
  attrs.numberOfLines = 1;
  // Keeps one rect per text in the same order, so a single index serves both arrays.
  for (const auto& t : m_textArray) m_textRectArray.push_back(platform::textBoundingRect(t, attrs, platform::Size{0, H}));

  if (m_textArray.size() == 1 && m_textRectArray[0].size.width <= W) {
    auto still = platform::Label::create();
    still->setNumberOfLines(1);
    still->setTextAlignment(platform::TextAlignment::Center);
    still->setTextColor(m_textColor.value_or(platform::Color::black()));
    still->setFont(font);
    still->setTag(1502);
    still->setText(m_textArray[0]);
    platform::Size s = m_textRectArray[0].size;
    still->setFrame(platform::Rect::make((W - s.width) / 2, (H - s.height) / 2, s.width, s.height));
    addSubview(still);
  }
  m_orientation = 1;
  for (int i = 0; i < 2; ++i) {
    auto l = platform::Label::create();
    l->setNumberOfLines(1);
    l->setTextAlignment(platform::TextAlignment::Center);
    l->setTag(1500 + i);
    l->setTextColor(m_textColor.value_or(kOrange));
    l->setFont(font);
    addSubview(l);
    m_labels[i] = l;
  }
  // Comes last because a tick uses both labels without a null check.
  startTimer();
}

// The step is per tick: 0.5 every 0.02 s makes 25 points a second. Direction comes from the
// orientation, so the speed stays positive.
void YVRollingLabel::setSpeed(double speed) {
  if (speed > 0) m_speed = speed;
}

void YVRollingLabel::startTimer() {
  // NOTE: the run loop has one mode, so the timer keeps running while other views are dragged.
  std::weak_ptr<YVRollingLabel> weak = std::static_pointer_cast<YVRollingLabel>(shared_from_this());
  // The view owns the timer, so the callback holds it weakly; a strong capture would keep the view
  // alive and its destructor would never stop the timer.
  m_timer = platform::Timer::scheduled(platform::seconds(kTick), true, [weak] {
    if (auto self = weak.lock()) self->timerAction();
  });
}

void YVRollingLabel::stopTimer() {
  if (m_timer) m_timer->invalidate();
  m_timer.reset();
}

// Wraps at the end: with three texts, index 2 gives texts 2 and 0. A single text is paired with
// itself, and an empty list gives two empty strings.
std::pair<std::string, std::string> YVRollingLabel::GetLabelTextArrayAtIndex(size_t index) const {
  size_t n = m_textArray.size();
  if (n == 0) return {};
  return {m_textArray[index % n], m_textArray[(index + 1) % n]};
}

std::pair<platform::Rect, platform::Rect> YVRollingLabel::GetLabelRectArrayAtIndex(size_t index) const {
  size_t n = m_textRectArray.size();
  if (n == 0) return {};
  return {m_textRectArray[index % n], m_textRectArray[(index + 1) % n]};
}

void YVRollingLabel::timerAction() {
  // Without texts the modulo further down would divide by zero.
  if (m_textArray.empty()) return;
  double d = m_orientation == 1 ? 1 : -1;
  double H = bounds().size.height, W = bounds().size.width;
  auto [r1, r2] = GetLabelRectArrayAtIndex(m_currentIndex);
  auto [t1, t2] = GetLabelTextArrayAtIndex(m_currentIndex);
  double w1 = r1.size.width, h1 = r1.size.height, w2 = r2.size.width, h2 = r2.size.height;
  m_offsetX -= d * m_speed;
  bool inside = (m_orientation == 1 && m_offsetX > -w1) || (m_orientation == 2 && m_offsetX < W);
  bool gone = (m_orientation == 1 && m_offsetX <= -w1) || (m_orientation == 2 && m_offsetX >= W);
  if (inside) {
    m_labels[0]->setFrame(platform::Rect::make(m_offsetX, (H - h1) / 2, w1, h1));
    m_labels[0]->setText(t1);
    // The follower touches the leading label on its trailing side. With widths 100 and 80, offset
    // -30 puts it at 70 in orientation 1, and offset 30 puts it at -50 in orientation 2.
    m_labels[1]->setFrame(
        platform::Rect::make(m_offsetX + d * (m_orientation == 1 ? w1 : w2), (H - h2) / 2, w2, h2));
    m_labels[1]->setText(t2);
  } else if (gone) {
    // The next text takes over where it stands.
    m_offsetX = m_labels[1]->frame().origin.x;
    // Only offset and index change in this tick; the labels are redrawn in the next one. With
    // width 100 and speed 0.5, the follower stood at 0.5 when the offset reached -100, so the new
    // leading text continues from 0.5 without a jump.
    m_currentIndex = (m_currentIndex + 1) % m_textArray.size();
  }
}

}  // namespace brivan
