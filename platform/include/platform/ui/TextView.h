// A text view: editable text with a font and colour, a delegate that may refuse each change, and
// the keyboard. Becoming first responder brings the keyboard up: the will-show notification is
// posted at once and the did-show notification when its animation (0.25 s, in the user info
// under kKeyboardAnimationDurationUserInfoKey) is over; resigning does the same for hiding.
//
//   tv->setDelegate(self);                          // textView_shouldChangeTextInRange_replacementText
//   tv->insertText("张三");                          // what typing does (the scripted user types)
//
// Positions and lengths count UTF-16 code units. Typing inserts at the end of the text.
// Threading: main thread only.
#pragma once

#include <memory>
#include <string>

#include "platform/graphics/Color.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/Text.h"
#include "platform/ui/View.h"

namespace platform {

struct TextRange {
  size_t location = 0;
  size_t length = 0;
};

class TextView;

class TextViewDelegate {
 public:
  virtual ~TextViewDelegate() = default;
  virtual bool textView_shouldChangeTextInRange_replacementText(TextView& /*textView*/, TextRange /*range*/,
                                                               const std::string& /*text*/) {
    return true;
  }
  virtual void textViewDidChange(TextView& /*textView*/) {}
  virtual bool textViewShouldBeginEditing(TextView& /*textView*/) { return true; }
  virtual void textViewDidBeginEditing(TextView& /*textView*/) {}
  virtual void textViewDidEndEditing(TextView& /*textView*/) {}
};

enum class KeyboardType { Default = 0, NumberPad = 4, PhonePad = 5 };
enum class ReturnKeyType { Default = 0, Go = 1, Done = 9 };

class TextView : public View {
 public:
  static constexpr double kKeyboardAnimationDuration = 0.25;
  static constexpr double kKeyboardHeight = 216;

  static std::shared_ptr<TextView> create(Rect frame = {});
  std::string className() const override { return "TextView"; }

  const std::string& text() const { return m_text; }
  void setText(std::string text);
  const Font& font() const { return m_font; }
  void setFont(Font font) { m_font = std::move(font); }
  const Color& textColor() const { return m_textColor; }
  void setTextColor(Color color) { m_textColor = color; }
  TextAlignment textAlignment() const { return m_alignment; }
  void setTextAlignment(TextAlignment alignment) { m_alignment = alignment; }
  std::optional<Color> tintColor() const { return m_tint; }
  void setTintColor(std::optional<Color> color) { m_tint = color; }
  bool isEditable() const { return m_editable; }
  void setEditable(bool editable) { m_editable = editable; }
  KeyboardType keyboardType() const { return m_keyboardType; }
  void setKeyboardType(KeyboardType type) { m_keyboardType = type; }
  ReturnKeyType returnKeyType() const { return m_returnKeyType; }
  void setReturnKeyType(ReturnKeyType type) { m_returnKeyType = type; }
  TextRange selectedRange() const;
  void setDelegate(std::weak_ptr<TextViewDelegate> delegate) { m_delegate = std::move(delegate); }
  std::shared_ptr<TextViewDelegate> delegate() const { return m_delegate.lock(); }

  // Text the input method is composing: shown after the text, underlined, until it is committed
  // (typed with insertText) or dropped. It is no part of text() and asks the delegate nothing;
  // resigning first responder drops it.
  const std::string& markedText() const { return m_marked; }
  void setMarkedText(std::string text) { m_marked = std::move(text); }

  // Typing: each call is one change the delegate may refuse. Returns whether it was made.
  bool insertText(const std::string& text);
  bool deleteBackward();

  bool canBecomeFirstResponder() const override { return m_editable; }
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;
  void touchesEnded(const std::vector<Touch>& touches) override;
  void drawRect(BitmapContext& context, Rect rect) override;
  bool setValueForKey(const std::string& key, const Json& value) override;
  std::string displayedText() const override { return m_text; }

  // The keyboard's state, shared by all text views.
  static bool isKeyboardVisible();

 protected:
  explicit TextView(Rect frame);
  // Underlines the marked text, on every line it takes, where drawText puts text() + markedText()
  // in `drawn` with `a`.
  void underlineMarkedText(BitmapContext& context, const Rect& drawn, const TextAttributes& a) const;

 private:
  bool replace(TextRange range, const std::string& text);
  std::string m_text;
  std::string m_marked;
  Font m_font = Font::systemFont(12);
  Color m_textColor = Color::black();
  TextAlignment m_alignment = TextAlignment::Natural;
  std::optional<Color> m_tint;
  bool m_editable = true;
  KeyboardType m_keyboardType = KeyboardType::Default;
  ReturnKeyType m_returnKeyType = ReturnKeyType::Default;
  std::weak_ptr<TextViewDelegate> m_delegate;
};

}  // namespace platform
