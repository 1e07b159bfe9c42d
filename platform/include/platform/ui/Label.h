// A label: read-only text with a font, colour, alignment, number of lines, and optional runs of
// other colours or fonts (a caption in orange before the rest in black).
//
//   auto label = platform::Label::create(platform::Rect::make(10, 0, 200, 40));
//   label->setText("身份证信息:"); label->setFont(platform::Font::systemFont(17));
//
// Labels take no touches unless user interaction is turned on.
// Threading: main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/Color.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/Text.h"
#include "platform/ui/View.h"

namespace platform {

// A piece of text with its own colour and font (absent: the label's).
struct TextRun {
  std::string text;
  std::optional<Color> color;
  std::optional<Font> font;
};

class Label : public View {
 public:
  static std::shared_ptr<Label> create(Rect frame = {});
  std::string className() const override { return "Label"; }

  const std::optional<std::string>& text() const { return m_text; }
  void setText(std::optional<std::string> text);
  // Runs replace the text (text() reads their concatenation).
  const std::vector<TextRun>& runs() const { return m_runs; }
  void setRuns(std::vector<TextRun> runs);
  const Font& font() const { return m_font; }
  void setFont(Font font) { m_font = std::move(font); }
  const Color& textColor() const { return m_textColor; }
  void setTextColor(std::optional<Color> color) { m_textColor = color.value_or(Color::black()); }
  TextAlignment textAlignment() const { return m_alignment; }
  void setTextAlignment(TextAlignment alignment) { m_alignment = alignment; }
  int numberOfLines() const { return m_lines; }
  void setNumberOfLines(int lines) { m_lines = lines; }
  LineBreakMode lineBreakMode() const { return m_lineBreak; }
  void setLineBreakMode(LineBreakMode mode) { m_lineBreak = mode; }
  bool adjustsFontSizeToFitWidth() const { return m_adjusts; }
  void setAdjustsFontSizeToFitWidth(bool adjusts) { m_adjusts = adjusts; }

  Size sizeThatFits(Size size) const override;
  Size intrinsicContentSize() const { return sizeThatFits(Size{0, 0}); }
  void drawRect(BitmapContext& context, Rect rect) override;
  bool setValueForKey(const std::string& key, const Json& value) override;
  std::string displayedText() const override { return m_text.value_or(""); }

 protected:
  explicit Label(Rect frame);

 private:
  TextAttributes attributes() const;
  std::optional<std::string> m_text;
  std::vector<TextRun> m_runs;
  Font m_font = Font::systemFont(17);
  Color m_textColor = Color::black();
  TextAlignment m_alignment = TextAlignment::Natural;
  int m_lines = 1;
  LineBreakMode m_lineBreak = LineBreakMode::TruncatingTail;
  bool m_adjusts = false;
};

// Interface-file fonts: {"system": 15} / {"bold": 17} / {"name": "Helvetica-BoldOblique", "size": 20}.
std::optional<Font> fontFromInterfaceValue(const Json& value);

}  // namespace platform
