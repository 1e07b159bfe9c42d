/*
 * Turns the multi-line text view into a one-line field with a placeholder. create() puts a bridge
 * in the text view's delegate slot, and the bridge passes editing events on to the field's own
 * delegate, with a newline becoming a return event. Editing, keyboard and responder handling stay
 * with TextView; drawing and one interface key are what differ here.
 */
#include "platform/ui/TextField.h"

#include "platform/graphics/BitmapContext.h"

namespace platform {

struct TextField::Bridge : TextViewDelegate {
  TextField* field = nullptr;  // the field owns the bridge, so it outlives every call
  bool textView_shouldChangeTextInRange_replacementText(TextView&, TextRange range, const std::string& text) override {
    auto d = field->m_fieldDelegate.lock();
    // Answering false makes replace() leave the text as it was, so the newline never enters it,
    // whatever the delegate says.
    if (text == "\n") {
      if (d) d->textFieldShouldReturn(*field);
      return false;
    }
    return !d || d->textField_shouldChangeCharactersInRange_replacementString(*field, range, text);
  }
  void textViewDidBeginEditing(TextView&) override {
    if (auto d = field->m_fieldDelegate.lock()) d->textFieldDidBeginEditing(*field);
  }
  void textViewDidEndEditing(TextView&) override {
    if (auto d = field->m_fieldDelegate.lock()) d->textFieldDidEndEditing(*field);
  }
};

std::shared_ptr<TextField> TextField::create(Rect frame) {
  auto f = std::shared_ptr<TextField>(new TextField(frame));
  f->m_bridge = std::make_shared<Bridge>();
  f->m_bridge->field = f.get();
  // The text view holds its delegate weakly; m_bridge is what keeps the bridge alive.
  f->setDelegate(f->m_bridge);
  return f;
}

TextField::TextField(Rect frame) : TextView(frame) {
  setBackgroundColor(std::nullopt);
  setFont(Font::systemFont(17));
}

void TextField::setTextFieldDelegate(std::weak_ptr<TextFieldDelegate> delegate) { m_fieldDelegate = std::move(delegate); }

void TextField::drawRect(BitmapContext& context, Rect /*rect*/) {
  Rect b = bounds();
  TextAttributes a;
  a.font = font();
  a.alignment = textAlignment();
  a.numberOfLines = 1;
  if (text().empty() && markedText().empty()) {
    if (!m_placeholder) return;
    a.color = Color::white(0.7);
    drawText(context, *m_placeholder, b, a);
    return;
  }
  a.color = textColor();
  drawText(context, text() + markedText(), b, a);
  // Needs the rectangle and attributes given to drawText(), or the lines would miss the glyphs.
  if (!markedText().empty()) underlineMarkedText(context, b, a);
}

bool TextField::setValueForKey(const std::string& key, const Json& value) {
  if (key == "placeholder" && value.is_string()) return setPlaceholder(value.get<std::string>()), true;
  return TextView::setValueForKey(key, value);
}

}  // namespace platform
