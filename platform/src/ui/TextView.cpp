/*
 * Holds editable text, draws it, and stands in for an on-screen keyboard by posting notifications.
 * insertText() and deleteBackward() both go through replace(), which asks the delegate before the
 * change and tells it afterwards; setText() does neither. Gaining or losing first responder moves
 * the keyboard, whose state all text views share: a will-notification goes out at once, the
 * did-notification after the animation time. Ranges count UTF-16 units, although the text is kept
 * in a byte string.
 */
#include "platform/ui/TextView.h"

#include "UiInternal.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/ui/Label.h"
#include "platform/ui/Window.h"

namespace platform {

namespace {
struct Keyboard {
  bool visible = false;
  RunLoop::CallId pending = 0;
};
Keyboard& keyboard() {
  static Keyboard k;
  return k;
}

Json keyboardInfo(const std::shared_ptr<Window>& window) {
  // Without a window a 375 by 667 area is assumed. The keyboard is a strip along the bottom, so
  // its top edge is the height less kKeyboardHeight.
  Rect b = window ? window->bounds() : Rect::make(0, 0, 375, 667);
  Json info = Json::object();
  info[kKeyboardAnimationDurationUserInfoKey] = TextView::kKeyboardAnimationDuration;
  info[kKeyboardFrameEndUserInfoKey] = Json::array(
      {0, b.size.height - TextView::kKeyboardHeight, b.size.width, TextView::kKeyboardHeight});
  return info;
}

void moveKeyboard(bool show, const std::shared_ptr<Window>& window) {
  auto& k = keyboard();
  if (k.visible == show) return;
  // Set before posting, so that an observer asking isKeyboardVisible() gets the new state and a
  // nested request for the same state returns at once.
  k.visible = show;
  auto& loop = RunLoop::main();
  // Turning round within the animation time drops the waiting did-notification; otherwise
  // observers would hear that the keyboard has shown after it began to hide.
  if (k.pending) loop.cancelCall(k.pending);
  Json info = keyboardInfo(window);
  NotificationCenter::defaultCenter().post(show ? kKeyboardWillShowNotification : kKeyboardWillHideNotification, info);
  k.pending = loop.after(seconds(TextView::kKeyboardAnimationDuration), [show, info] {
    keyboard().pending = 0;
    NotificationCenter::defaultCenter().post(show ? kKeyboardDidShowNotification : kKeyboardDidHideNotification, info);
  });
}
}  // namespace

bool TextView::isKeyboardVisible() { return keyboard().visible; }

std::shared_ptr<TextView> TextView::create(Rect frame) { return std::shared_ptr<TextView>(new TextView(frame)); }

TextView::TextView(Rect frame) : View(frame) { setBackgroundColor(Color::whiteColor()); }

void TextView::setText(std::string text) { m_text = std::move(text); }

// The caret is fixed at the end with nothing selected, so insertText() appends.
TextRange TextView::selectedRange() const { return TextRange{text::utf16Length(m_text), 0}; }

bool TextView::replace(TextRange range, const std::string& replacement) {
  if (!m_editable) return false;
  // Keeps the view alive should a delegate call drop the last other reference to it.
  auto self = std::static_pointer_cast<TextView>(shared_from_this());
  if (auto d = m_delegate.lock())
    if (!d->textView_shouldChangeTextInRange_replacementText(*this, range, replacement)) return false;
  // Measured after the delegate's answer, since the delegate may have changed the text. With
  // "abcd", range {1, 2} and "X", head is "a", tail is "d" and the result is "aXd".
  size_t total = text::utf16Length(m_text);
  std::string head = text::substringUtf16(m_text, 0, range.location);
  std::string tail = text::substringUtf16(m_text, range.location + range.length, total);
  m_text = head + replacement + tail;
  if (auto d = m_delegate.lock()) d->textViewDidChange(*this);
  return true;
}

bool TextView::insertText(const std::string& t) { return replace(selectedRange(), t); }

bool TextView::deleteBackward() {
  size_t n = text::utf16Length(m_text);
  if (n == 0) return false;
  // The last character (a surrogate pair counts as one).
  std::u16string u = text::toUtf16(m_text);
  // Removing half a pair would leave a broken character. For "a" followed by an emoji stored as a
  // pair, n is 3 and the last unit is a low surrogate, so the range is {1, 2}.
  size_t len = (u.size() >= 2 && u.back() >= 0xDC00 && u.back() <= 0xDFFF) ? 2 : 1;
  return replace(TextRange{n - len, len}, "");
}

bool TextView::becomeFirstResponder() {
  if (isFirstResponder()) return true;
  if (auto d = m_delegate.lock())
    if (!d->textViewShouldBeginEditing(*this)) return false;
  // Fails without a window, for one; the keyboard must not move and the delegate must not hear of
  // editing in that case.
  if (!View::becomeFirstResponder()) return false;
  moveKeyboard(true, window());
  if (auto d = m_delegate.lock()) d->textViewDidBeginEditing(*this);
  return true;
}

bool TextView::resignFirstResponder() {
  // Read before the base call, after which the window no longer names this view and the answer
  // would be false.
  bool was = isFirstResponder();
  auto w = window();
  View::resignFirstResponder();
  if (was) m_marked.clear();
  if (was) {
    // Another text view taking over keeps the keyboard up.
    auto next = w ? std::dynamic_pointer_cast<TextView>(w->firstResponder()) : nullptr;
    if (!next) moveKeyboard(false, w);
    if (auto d = m_delegate.lock()) d->textViewDidEndEditing(*this);
  }
  return true;
}

void TextView::touchesEnded(const std::vector<Touch>& /*touches*/) {
  // The touch ends here, editable or not; unlike the base method, this one does not pass it to the
  // superview.
  if (m_editable) becomeFirstResponder();
}

void TextView::drawRect(BitmapContext& context, Rect /*rect*/) {
  Rect b = bounds().insetBy(5, 8);
  TextAttributes a;
  a.font = m_font;
  a.color = m_textColor;
  a.alignment = m_alignment;
  a.numberOfLines = 0;
  a.lineBreakMode = LineBreakMode::WordWrapping;
  const std::string shown = m_text + m_marked;
  // Text starts at the top, as in an editor.
  Rect used = textBoundingRect(shown, a, Size{b.size.width, b.size.height});
  const Rect drawn = Rect::make(b.origin.x, b.origin.y, b.size.width, std::max(used.size.height, 1.0));
  drawText(context, shown, drawn, a);
  if (!m_marked.empty()) underlineMarkedText(context, drawn, a);
  if (isFirstResponder()) {
    // The cursor after the text.
    context.saveGState();
    context.setFillColor(m_tint.value_or(Color::rgba(0, 122.0 / 255.0, 1)));
    double x = b.origin.x + std::min(used.size.width, b.size.width) + 1;
    context.fillRect(Rect::make(x, b.origin.y, 2, m_font.lineHeight()));
    context.restoreGState();
  }
}

void TextView::underlineMarkedText(BitmapContext& context, const Rect& drawn, const TextAttributes& a) const {
  const std::string shown = m_text + m_marked;
  context.saveGState();
  context.setFillColor(a.color);
  // A line under each piece, on the piece's last pixel row.
  for (const Rect& r : textRangeRects(shown, m_text.size(), shown.size(), drawn, a))
    context.fillRect(Rect::make(r.minX(), r.maxY() - 1, r.width(), 1));
  context.restoreGState();
}

bool TextView::setValueForKey(const std::string& key, const Json& value) {
  if (key == "text" && value.is_string()) return setText(value.get<std::string>()), true;
  if (key == "font") {
    if (auto f = fontFromInterfaceValue(value)) return setFont(*f), true;
    return false;
  }
  if (key == "textColor") {
    if (auto c = ui_internal::parseColor(value)) return setTextColor(*c), true;
    return false;
  }
  if (key == "editable" && value.is_boolean()) return setEditable(value.get<bool>()), true;
  return View::setValueForKey(key, value);
}

}  // namespace platform
