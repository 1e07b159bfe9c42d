/*
 * Measures and draws text, either one string in the label's own style or a row of runs with their
 * own fonts and colours. setText and setRuns keep m_text and m_runs in step, and drawRect takes
 * the run path only when there are runs. Text, colour, font, alignment and line count can also be
 * set by key from JSON values.
 */
#include "platform/ui/Label.h"

#include <cmath>

#include "UiInternal.h"
#include "platform/graphics/BitmapContext.h"

namespace platform {

std::shared_ptr<Label> Label::create(Rect frame) { return std::shared_ptr<Label>(new Label(frame)); }

Label::Label(Rect frame) : View(frame) { setUserInteractionEnabled(false); }

// The runs must go, because drawRect prefers them and would keep showing the old text.
void Label::setText(std::optional<std::string> text) {
  m_text = std::move(text);
  m_runs.clear();
}

// The joined text is kept as well, since the measuring and drawing code treats an empty m_text as
// nothing to show. It is collected before the runs are moved away.
void Label::setRuns(std::vector<TextRun> runs) {
  std::string all;
  for (const auto& r : runs) all += r.text;
  m_runs = std::move(runs);
  m_text = all;
}

TextAttributes Label::attributes() const {
  TextAttributes a;
  a.font = m_font;
  a.color = m_textColor;
  a.alignment = m_alignment;
  a.lineBreakMode = m_lineBreak;
  a.numberOfLines = m_lines;
  return a;
}

Size Label::sizeThatFits(Size size) const {
  if (!m_text || m_text->empty()) return Size{0, 0};
  Rect r = textBoundingRect(*m_text, attributes(), Size{size.width > 0 ? size.width : 0, 0});
  // Rounded up, so that a label given this size does not lose the last fraction: 40.2 becomes 41.
  return Size{std::ceil(r.size.width), std::ceil(r.size.height)};
}

void Label::drawRect(BitmapContext& context, Rect /*rect*/) {
  if (!m_text || m_text->empty()) return;
  Rect b = bounds();
  if (m_runs.empty()) {
    TextAttributes a = attributes();
    if (m_adjusts && m_lines == 1) {
      double w = textSize(*m_text, m_font).width;
      // Shrinks the font in proportion to the overflow: text 200 wide in a label 100 wide goes
      // from 20 points to 10, but never below 1. Only the local attributes change, so a wider
      // label gets the full size back.
      if (w > b.size.width && w > 0) a.font = m_font.withSize(std::max(1.0, m_font.pointSize() * b.size.width / w));
    }
    drawText(context, *m_text, b, a);
    return;
  }
  // Runs lie on one line, placed by the label's alignment and centred vertically.
  double total = 0, height = 0;
  // The runs are measured before any is drawn, because centring and right alignment need the total
  // width to place the first one.
  std::vector<Size> sizes;
  for (const auto& r : m_runs) {
    Size s = textSize(r.text, r.font.value_or(m_font));
    sizes.push_back(s);
    total += s.width;
    height = std::max(height, s.height);
  }
  double x = b.origin.x;
  // Runs totalling 60 in a width of 100 start at 20 when centred and at 40 when right-aligned. A
  // total of 120 starts at -10 or -20, outside the label, which is why the drawing is clipped.
  if (m_alignment == TextAlignment::Center) x += (b.size.width - total) / 2;
  if (m_alignment == TextAlignment::Right) x += b.size.width - total;
  // Saved here and restored after the loop, so the clip does not affect what is drawn later in
  // this context.
  context.saveGState();
  context.clipToRect(b);
  for (size_t i = 0; i < m_runs.size(); ++i) {
    const auto& r = m_runs[i];
    // Each run is centred by its own height, so runs of different sizes share a middle line and
    // not a baseline.
    double y = b.origin.y + (b.size.height - sizes[i].height) / 2;
    drawTextAtPoint(context, r.text, Point{x, y}, r.font.value_or(m_font), r.color.value_or(m_textColor));
    x += sizes[i].width;
  }
  context.restoreGState();
}

// Takes a plain number as a system font size, or an object with "system", "bold", or "name" and
// "size". They are tried in that order, so "system" wins if several are present.
std::optional<Font> fontFromInterfaceValue(const Json& value) {
  if (value.is_number()) return Font::systemFont(value.get<double>());
  if (!value.is_object()) return std::nullopt;
  if (auto s = value.find("system"); s != value.end() && s->is_number()) return Font::systemFont(s->get<double>());
  if (auto s = value.find("bold"); s != value.end() && s->is_number()) return Font::boldSystemFont(s->get<double>());
  auto n = value.find("name");
  auto z = value.find("size");
  if (n != value.end() && n->is_string() && z != value.end() && z->is_number())
    return Font::named(n->get<std::string>(), z->get<double>());
  return std::nullopt;
}

// True means the key was handled. A colour or font that cannot be read returns false at once,
// while a wrong type for the other keys falls through to View.
bool Label::setValueForKey(const std::string& key, const Json& value) {
  if (key == "text" && value.is_string()) return setText(value.get<std::string>()), true;
  if (key == "textColor") {
    if (auto c = ui_internal::parseColor(value)) return setTextColor(*c), true;
    return false;
  }
  if (key == "font") {
    if (auto f = fontFromInterfaceValue(value)) return setFont(*f), true;
    return false;
  }
  if (key == "textAlignment" && value.is_number_integer())
    return setTextAlignment(static_cast<TextAlignment>(value.get<int>())), true;
  if (key == "numberOfLines" && value.is_number_integer()) return setNumberOfLines(value.get<int>()), true;
  return View::setValueForKey(key, value);
}

}  // namespace platform
