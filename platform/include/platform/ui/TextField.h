// A one-line text field: a text view with a placeholder whose delegate is asked in text-field
// terms (a change of characters in a range, the return key).
//
//   field->setTextFieldDelegate(self);   // textField_shouldChangeCharactersInRange_replacementString, textFieldShouldReturn
//
// A typed line break is never inserted: it asks textFieldShouldReturn instead.
// Threading: main thread only.
#pragma once

#include <optional>
#include <string>

#include "platform/ui/TextView.h"

namespace platform {

class TextField;

class TextFieldDelegate {
 public:
  virtual ~TextFieldDelegate() = default;
  virtual bool textField_shouldChangeCharactersInRange_replacementString(TextField& /*field*/, TextRange /*range*/,
                                                                         const std::string& /*text*/) {
    return true;
  }
  virtual bool textFieldShouldReturn(TextField& /*field*/) { return true; }
  virtual void textFieldDidBeginEditing(TextField& /*field*/) {}
  virtual void textFieldDidEndEditing(TextField& /*field*/) {}
};

class TextField : public TextView {
 public:
  static std::shared_ptr<TextField> create(Rect frame = {});
  std::string className() const override { return "TextField"; }

  const std::optional<std::string>& placeholder() const { return m_placeholder; }
  void setPlaceholder(std::optional<std::string> placeholder) { m_placeholder = std::move(placeholder); }
  void setTextFieldDelegate(std::weak_ptr<TextFieldDelegate> delegate);
  std::shared_ptr<TextFieldDelegate> textFieldDelegate() const { return m_fieldDelegate.lock(); }

  void drawRect(BitmapContext& context, Rect rect) override;
  bool setValueForKey(const std::string& key, const Json& value) override;

 protected:
  explicit TextField(Rect frame);

 private:
  // Translates the text view's questions into the text field's.
  struct Bridge;
  std::shared_ptr<Bridge> m_bridge;
  std::weak_ptr<TextFieldDelegate> m_fieldDelegate;
  std::optional<std::string> m_placeholder;
};

}  // namespace platform
